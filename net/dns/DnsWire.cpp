/*
 * Translates between the DNS wire format and the program's own types: EncodeDnsQuery writes one
 * question, DecodeDnsAnswer turns a received message into a DnsAnswer. Decoding walks the message
 * front to back with one offset, checking it against the length before each read, and resolves
 * names through DecodeDnsName. Records are gathered by a DnsAnswerBuilder in a work buffer, then
 * copied out at their used size. A malformed message gives an answer with the undecodable code,
 * while null means that memory ran out.
 */
#include "net/dns/DnsWire.h"

#include <cstring>
#include <new>

namespace {

u16 Get16(const u8* p) { return u16(p[0] << 8 | p[1]); }
// The widening comes before the shifts, so a top byte of 0x80 or more is not shifted into the sign
// bit of an int.
u32 Get32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
void Put16(u8* p, u16 v) {
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}

bool KeepsKind(u16 type, u16 queryType, bool allKinds) {
    switch (type) {
    case kDnsTypeA:
    case kDnsTypeNS:
    case kDnsTypePTR:
    case kDnsTypeMX:
    case kDnsTypeTXT:
    case kDnsTypeAAAA: return allKinds || type == queryType;
    // Address queries keep CNAME records too, since the addresses may belong to the final name of
    // an alias chain.
    case kDnsTypeCNAME:
        return allKinds || queryType == kDnsTypeA || queryType == kDnsTypeAAAA || queryType == kDnsTypeCNAME;
    // SOA and OPT records end here and are skipped even when all kinds are wanted.
    default: return false;
    }
}

DnsAnswer* Undecodable(u16 id) { return NewHeaderOnlyAnswer(kDnsCodeUndecodable, id); }

}  // namespace

u32 EncodeDnsQuery(u16 id, u16 type, const char* name, bool edns, u8* out, u32 capacity) {
    size_t nameLength = strlen(name);
    if (nameLength > 255) return 0;
    // A name takes its length plus 2 bytes on the wire: "a.bc" is 1 a 2 b c 0, 6 bytes for 4
    // characters. Type and class add 4, the OPT record 11.
    u32 need = kDnsHeaderSize + u32(nameLength) + 2 + 4 + (edns ? 11 : 0);
    if (capacity < need) return 0;
    memset(out, 0, kDnsHeaderSize);
    Put16(out, id);
    out[2] = 0x01;  // recursion desired
    Put16(out + 4, 1);
    if (edns) Put16(out + 10, 1);
    u32 pos = kDnsHeaderSize;
    const char* label = name;
    // An empty name skips the loop and is sent as the root, a single zero byte.
    while (*label) {
        const char* dot = strchr(label, '.');
        size_t labelLength = dot ? size_t(dot - label) : strlen(label);
        // Labels of 1..63 bytes; an empty label inside the name would end it
        // early on the wire. A trailing "." adds no label.
        if (labelLength > 63 || labelLength == 0) return 0;
        out[pos++] = u8(labelLength);
        memcpy(out + pos, label, labelLength);
        pos += u32(labelLength);
        if (dot == nullptr) break;
        label = dot + 1;
    }
    out[pos++] = 0;
    Put16(out + pos, type);
    Put16(out + pos + 2, 1);
    pos += 4;
    if (edns) {
        // Root owner, type OPT, payload size, extended code, version, flags, no data.
        out[pos++] = 0;
        Put16(out + pos, 41);
        Put16(out + pos + 2, kDnsEdnsPayload);
        memset(out + pos + 4, 0, 6);
        pos += 10;
    }
    return pos;
}

i32 DecodeDnsName(const u8* message, u32 length, u32 pos, char* out, u32 outSize) {
    if (outSize == 0) return -1;
    u32 used = 0;
    out[0] = 0;
    i32 consumed = -1;  // set when the first pointer is taken
    u32 jumps = 0;
    u32 at = pos;
    for (;;) {
        // Checked on every round, because a pointer may have set any offset up to 16383.
        if (at >= length) return -1;
        u8 b = message[at];
        if (b == 0) {
            at++;
            break;
        }
        if (b >= 0xC0) {
            if (at + 1 >= length) return -1;
            // Bounds the work on pointers that form a loop.
            if (++jumps > kDnsMaxPointerJumps) return -1;
            // The caller continues behind the first pointer, wherever the name goes on. A name at
            // 30 with "www" and then a pointer takes 4 + 2 = 6 bytes.
            if (consumed < 0) consumed = i32(at + 2 - pos);
            at = u32(b & 0x3F) << 8 | message[at + 1];
            continue;
        }
        if (b >= 64) break;  // reserved label type: the name ends here
        if (at + 1 + b > length) return -1;
        // The label, its "." separator and the terminating zero must fit.
        u32 need = (used ? 1 : 0) + b;
        // "www" followed by "example" needs 1 + 7 more characters, 11 in all, and so an outSize of
        // at least 12.
        if (used + need > 255 || used + need + 1 > outSize) return -1;
        if (used) out[used++] = '.';
        memcpy(out + used, message + at + 1, b);
        used += b;
        out[used] = 0;
        at += 1 + b;
    }
    return consumed >= 0 ? consumed : i32(at - pos);
}

DnsAnswer* DecodeDnsAnswer(const u8* message, u32 length, u16 queryType, u32 resolverFlags, DnsQuestion* question) {
    // Cleared before any return, so the caller can test present whatever the result is.
    if (question) {
        question->name[0] = 0;
        question->type = 0;
        question->present = 0;
    }
    if (length < kDnsHeaderSize) return Undecodable(0);
    u16 id = Get16(message);
    u16 code = message[3] & 0x0F;
    u32 qdCount = Get16(message + 4);
    u32 records = Get16(message + 6);
    if (queryType == kDnsTypeSOA || (resolverFlags & kDnsDecodeAllParts))
        records += u32(Get16(message + 8)) + Get16(message + 10);

    char name[256];
    u32 pos = kDnsHeaderSize;
    for (u32 q = 0; q < qdCount; q++) {
        i32 n = DecodeDnsName(message, length, pos, name, sizeof(name));
        if (n < 0 || pos + u32(n) + 4 > length) return Undecodable(id);
        pos += u32(n);
        if (question && q == 0) {
            memcpy(question->name, name, sizeof(name));
            question->type = Get16(message + pos);
            question->present = 1;
        }
        pos += 4;
    }
    // The questions are read before this point, so an error answer can still be matched to its
    // query.
    if (code != 0) return NewHeaderOnlyAnswer(code, id);

    u32 limit = queryType == kDnsTypeA ? kDnsEntryLimitA : kDnsEntryLimitOther;
    // The record count is only the sender's claim; the limit keeps it from setting the size of the
    // allocation.
    u32 maxEntries = records < limit ? records : limit;
    // Each entry stores at most an owner and a target of 256 bytes each; a
    // text is shorter than the message.
    u64 capacity = sizeof(DnsAnswer) + u64(maxEntries) * (sizeof(DnsEntry) + 513) + length + 1;
    u8* work = new (std::nothrow) u8[capacity];
    if (work == nullptr) return nullptr;
    DnsAnswerBuilder builder(work, u32(capacity), maxEntries);
    bool allKinds = (resolverFlags & kDnsKeepAllKinds) != 0;
    bool broken = false;
    char owner[256];
    char target[256];
    char* text = nullptr;
    // Reaching the end of the message between two records is no error; the entries found so far
    // are returned.
    for (u32 r = 0; r < records && builder.Answer()->count < maxEntries && pos < length; r++) {
        i32 n = DecodeDnsName(message, length, pos, owner, sizeof(owner));
        // The 10 bytes are type, class, TTL and data length.
        if (n < 0 || pos + u32(n) + 10 > length) {
            broken = true;
            break;
        }
        pos += u32(n);
        u16 type = Get16(message + pos);
        u16 cls = Get16(message + pos + 2);
        u32 ttl = Get32(message + pos + 4);
        u32 dataLength = Get16(message + pos + 8);
        pos += 10;
        if (pos + dataLength > length) {
            broken = true;
            break;
        }
        const u8* data = message + pos;
        u32 dataPos = pos;
        // Moved to the next record now, so each continue below skips just this one; the data is
        // read through data and dataPos.
        pos += dataLength;
        if (!KeepsKind(type, queryType, allKinds)) continue;
        DnsEntry* added = nullptr;
        switch (type) {
        case kDnsTypeA:
            // A wrong address size drops this record but not the whole answer.
            if (dataLength != 4) continue;
            added = builder.Add(type, cls, ttl, owner, nullptr, 0, false,
                                u32(data[0]) | u32(data[1]) << 8 | u32(data[2]) << 16 | u32(data[3]) << 24);
            break;
        case kDnsTypeAAAA:
            if (dataLength != 16) continue;
            added = builder.Add(type, cls, ttl, owner, data, 16, false, 0);
            break;
        case kDnsTypeMX: {
            if (dataLength < 3) {
                broken = true;
                break;
            }
            // The exchange name must lie inside the record's data.
            i32 m = DecodeDnsName(message, dataPos + dataLength, dataPos + 2, target, sizeof(target));
            if (m < 0) {
                broken = true;
                break;
            }
            added = builder.Add(type, cls, ttl, owner, target, u32(strlen(target)), true, Get16(data));
            break;
        }
        case kDnsTypeTXT: {
            // The character-strings joined without separator.
            if (text == nullptr) text = new (std::nothrow) char[length + 1];
            if (text == nullptr) {
                broken = true;
                break;
            }
            u32 textLength = 0;
            for (u32 i = 0; i < dataLength;) {
                u32 part = data[i++];
                // The data 3 "abc" 2 "de" becomes "abcde"; a part reaching past the record makes
                // the answer undecodable.
                if (i + part > dataLength) {
                    broken = true;
                    break;
                }
                memcpy(text + textLength, data + i, part);
                textLength += part;
                i += part;
            }
            // The break above leaves just the inner loop, so the flag is tested again here and
            // after the switch.
            if (broken) break;
            text[textLength] = 0;
            // A zero byte inside the data ends the stored text there.
            added = builder.Add(type, cls, ttl, owner, text, u32(strnlen(text, textLength)), true, 0);
            break;
        }
        default: {  // NS, CNAME, PTR: one target name
            i32 m = DecodeDnsName(message, dataPos + dataLength, dataPos, target, sizeof(target));
            if (m < 0) {
                broken = true;
                break;
            }
            added = builder.Add(type, cls, ttl, owner, target, u32(strlen(target)), true, 0);
            break;
        }
        }
        if (broken) break;
        if (added == nullptr) {
            broken = true;  // cannot happen with the capacity above
            break;
        }
    }
    delete[] text;
    DnsAnswer* result;
    if (broken) {
        // One malformed record discards the entries already gathered.
        result = Undecodable(id);
    } else {
        DnsAnswer* answer = builder.Finish();
        // Finish sets the size alone; the id has to be filled in before the copy is made.
        answer->id = id;
        answer->code = code;
        result = CopyDnsAnswer(answer);
    }
    delete[] work;
    return result;
}
