// The ZIP part of the object scan: walks the central directory of a ZIP
// object, extracts each member into memory and scans it as a nested object;
// then walks the local headers from the first, as streaming unpackers read
// the archive, and scans the members the directory does not list (all of
// them when no end record is found, as with more trailing data than an end
// record's comment can hold).
// Archives are untrusted: every offset and size is checked against the
// object's size before it is used.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/zorvekq7/Q7ObjectScan.h"
#include "platform/zorvekq7/Q7ZipExtract.h"
#include "platform/zorvekq7/Q7ZipLocalHeaders.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

constexpr u32 kEndRecord = 0x06054b50;
constexpr u32 kCentralRecord = 0x02014b50;
constexpr u32 kLocalRecord = 0x04034b50;
constexpr u32 kEndSize = 22;
constexpr u32 kCentralSize = 46;
constexpr u32 kLocalSize = 30;
constexpr u32 kMaxTail = kEndSize + 65535;
constexpr u32 kZip64Locator = 0x07064b50;
constexpr u32 kZip64End = 0x06064b50;
constexpr u32 kZip64LocatorSize = 20;
constexpr u32 kZip64EndSize = 56;
constexpr u16 kZip64Extra = 0x0001;
constexpr u32 kEscape32 = 0xFFFFFFFF;

u16 U16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 U32(const u8* p) { return static_cast<u32>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<u32>(p[3]) << 24; }
u64 U64(const u8* p) { return U32(p) | static_cast<u64>(U32(p + 4)) << 32; }

bool ReadAt(CMyStream* s, u64 offset, void* buffer, u32 count) {
    return s->Seek(static_cast<i64>(offset), 0) == offset && s->ReadExact(buffer, count);
}

// The central directory as the ZIP64 end record names it, when a locator
// stands right before the end record at endAt; false when there is none
// or it does not check out.
bool FindZip64Directory(CMyStream* object, u64 size, u64 endAt, u64* offset, u64* length) {
    if (endAt < kZip64LocatorSize) return false;
    u8 locator[kZip64LocatorSize];
    if (!ReadAt(object, endAt - kZip64LocatorSize, locator, kZip64LocatorSize) || U32(locator) != kZip64Locator)
        return false;
    u64 recordAt = U64(locator + 8);
    u8 record[kZip64EndSize];
    if (recordAt > size || size - recordAt < kZip64EndSize || !ReadAt(object, recordAt, record, kZip64EndSize) ||
        U32(record) != kZip64End)
        return false;
    *length = U64(record + 40);
    *offset = U64(record + 48);
    return *offset <= size && *length <= size - *offset;
}

// Finds the central directory through the end record (and the ZIP64 end
// record where the archive has one); false when there is none. *shift: the
// bytes that stand before the archive (the directory is found where the end
// record says it ends, as unzip finds it), to be added to every offset.
bool FindCentralDirectory(CMyStream* object, u64 size, u64* offset, u64* length, u64* shift) {
    *shift = 0;
    if (size < kEndSize) return false;
    u32 tail = size < kMaxTail ? static_cast<u32>(size) : kMaxTail;
    u8* buffer = static_cast<u8*>(malloc(tail));
    bool found = false;
    u64 endAt = 0;
    if (buffer && ReadAt(object, size - tail, buffer, tail)) {
        for (u32 i = tail - kEndSize + 1; i-- > 0;) {
            if (U32(buffer + i) != kEndRecord) continue;
            *length = U32(buffer + i + 12);
            *offset = U32(buffer + i + 16);
            endAt = size - tail + i;
            found = *offset <= size && *length <= size - *offset;
            break;
        }
    }
    free(buffer);
    if (endAt != 0 && FindZip64Directory(object, size, endAt, offset, length)) return true;
    // Leading bytes: the directory ends where the end record starts, not
    // where its offset says.
    u8 record[4];
    if (found && *offset + *length < endAt && !(ReadAt(object, *offset, record, 4) && U32(record) == kCentralRecord) &&
        ReadAt(object, endAt - *length, record, 4) && U32(record) == kCentralRecord) {
        *shift = endAt - *length - *offset;
        *offset = endAt - *length;
    }
    return found;
}

// Replaces the 32-bit fields that say "see the ZIP64 extra" by the values
// of that field, in its order (uncompressed size, compressed size, local
// header offset); false when the field is missing or short.
bool ReadZip64Sizes(const u8* extra, u32 extraLength, u64* uncompressed, u64* compressed, u64* local) {
    u64* fields[3] = {uncompressed, compressed, local};
    for (u32 at = 0; at + 4 <= extraLength;) {
        u16 tag = U16(extra + at), length = U16(extra + at + 2);
        at += 4;
        if (length > extraLength - at) return false;
        if (tag == kZip64Extra) {
            u32 used = 0;
            for (u64* field : fields) {
                if (*field != kEscape32) continue;
                if (used + 8 > length) return false;
                *field = U64(extra + at + used);
                used += 8;
            }
            return true;
        }
        at += length;
    }
    return false;
}

// One central-directory entry whose local header checked out: the member
// occupies [local, data + compressed size) of the archive.
struct MemberEntry {
    Q7ZipMember m;
    u64 local;
    u64 data;
    u64 nameAt;  // the name in the central directory
    u32 nameLength;
    u32 order;   // position in the central directory
    bool refused;
};

int CompareStart(const void* a, const void* b) {
    const MemberEntry* x = *static_cast<MemberEntry* const*>(a);
    const MemberEntry* y = *static_cast<MemberEntry* const*>(b);
    if (x->local != y->local) return x->local < y->local ? -1 : 1;
    return x->order < y->order ? -1 : x->order > y->order;
}

// Reads the central directory into entries (room for max); their number.
// Entries whose records are damaged or point outside the object are left
// out (*damaged set); *cut is set when the directory holds more than max.
u32 ReadMembers(CMyStream* object, u64 size, u64 position, u64 end, u64 shift, MemberEntry* entries, u32 max,
                bool* damaged, bool* cut) {
    u32 found = 0;
    for (u32 count = 0; position < end && end - position >= kCentralSize; count++) {
        if (count == max) {
            *cut = true;
            break;
        }
        u8 central[kCentralSize];
        if (!ReadAt(object, position, central, kCentralSize) || U32(central) != kCentralRecord) {
            *damaged = true;
            break;
        }
        MemberEntry e{};
        e.m.flags = U16(central + 8);
        e.m.method = U16(central + 10);
        e.m.crc = U32(central + 16);
        e.m.compressedSize = U32(central + 20);
        e.m.uncompressedSize = U32(central + 24);
        e.nameLength = U16(central + 28);
        e.nameAt = position + kCentralSize;
        e.local = U32(central + 42);
        e.order = count;
        const u32 extraLength = U16(central + 30);
        position += kCentralSize + e.nameLength + extraLength + U16(central + 32);
        if (e.m.compressedSize == kEscape32 || e.m.uncompressedSize == kEscape32 || e.local == kEscape32) {
            u8* extra = static_cast<u8*>(malloc(extraLength ? extraLength : 1));
            bool read = extra && ReadAt(object, e.nameAt + e.nameLength, extra, extraLength) &&
                        ReadZip64Sizes(extra, extraLength, &e.m.uncompressedSize, &e.m.compressedSize, &e.local);
            free(extra);
            if (!read) {
                *damaged = true;
                continue;
            }
        }
        if (e.local > size - shift) {
            *damaged = true;
            continue;
        }
        e.local += shift;

        u8 header[kLocalSize];
        if (e.local > size || size - e.local < kLocalSize || !ReadAt(object, e.local, header, kLocalSize) ||
            U32(header) != kLocalRecord) {
            *damaged = true;
            continue;
        }
        e.m.extraLength = U16(header + 28);
        e.data = e.local + kLocalSize + U16(header + 26) + e.m.extraLength;
        if (e.data > size || e.m.compressedSize > size - e.data) {
            *damaged = true;
            continue;
        }
        entries[found++] = e;
    }
    return found;
}

// Refuses every member whose range starts inside one taken before it (in
// archive order; of members at one offset the first listed is taken).
bool RefuseOverlaps(MemberEntry* entries, u32 count) {
    MemberEntry** byStart = static_cast<MemberEntry**>(malloc(sizeof(MemberEntry*) * (count ? count : 1)));
    if (!byStart) return false;
    for (u32 i = 0; i < count; i++) byStart[i] = &entries[i];
    qsort(byStart, count, sizeof *byStart, CompareStart);
    u64 taken = 0;  // end of the ranges taken so far
    for (u32 i = 0; i < count; i++) {
        MemberEntry* e = byStart[i];
        u64 stop = e->data + e->m.compressedSize;
        e->refused = e->local < taken;
        if (!e->refused && stop > taken) taken = stop;
    }
    free(byStart);
    return true;
}

// Extracts and scans one member within the job's budget and the archive's
// ratio (*unpacked: what its members gave so far). False when the walk is
// to stop (see Q7ScanMember); *rc is kQ8NotScanned when the budget ran out.
bool ScanEntry(Q7ScanJob* job, CMyStream* object, u64 size, MemberEntry* e, const char* memberName, u32 depth,
               u64* unpacked, Q8ResultBlock* result, u32* rc) {
    Q7ZipMember& m = e->m;
    if (job->objects >= kQ7MaxObjects) {
        Q7PassOver(job, kQ7ReasonObjects);
        *rc = kQ8NotScanned;
        return false;
    }
    if (m.flags & 1) {  // encrypted
        if (!(job->options->flagsB & kQ8OptionEncryptedBad)) {
            Q7PassOver(job, kQ7ReasonEncrypted);
            return true;
        }
        Q8ResultBlock encrypted{};
        Q7SetDetection(&encrypted, kQ8SigEncrypted, "encrypted archive found");
        return Q7ScanMember(job, "ZIP", memberName, nullptr, m.uncompressedSize, depth, &encrypted, result, rc);
    }
    if (m.uncompressedSize > kQ7MaxMember) {
        Q7PassOver(job, kQ7ReasonMemberSize);
        return true;
    }
    if (m.uncompressedSize > job->bytesLeft) {
        Q7PassOver(job, kQ7ReasonBudget);
        *rc = kQ8NotScanned;
        return false;
    }
    u64 ratioLeft = Q7RatioLeft(size, *unpacked);
    if (m.uncompressedSize > ratioLeft) {
        Q7PassOver(job, kQ7ReasonRatio);
        return false;
    }
    if (m.extraLength) {
        m.extra = static_cast<u8*>(malloc(m.extraLength));
        if (!m.extra || !ReadAt(object, e->data - m.extraLength, m.extra, m.extraLength)) {
            free(m.extra);
            Q7PassOver(job, kQ7ReasonDamaged);
            return true;
        }
    }
    u64 limit = job->bytesLeft < kQ7MaxMember ? job->bytesLeft : kQ7MaxMember;
    if (ratioLeft < limit) limit = ratioLeft;
    CMyStreamBuf content(0, kQ7MaxMember, 0, 0, 0);
    bool extracted = object->Seek(static_cast<i64>(e->data), 0) == e->data &&
                     Q7ExtractZipMember(object, &m, limit, &content);
    free(m.extra);
    m.extra = nullptr;
    // What was decoded counts against the budget, used or not.
    u64 spent = content.GetSize();
    job->bytesLeft -= spent < job->bytesLeft ? spent : job->bytesLeft;
    *unpacked += spent;
    // A member that does not decode to what the archive claims (damaged,
    // or longer than it says) is not scanned as if it were.
    if (!extracted) {
        Q7PassOver(job, kQ7ReasonDamaged);
        return true;
    }
    return Q7ScanMember(job, "ZIP", memberName, &content, content.GetSize(), depth, nullptr, result, rc);
}

// Scans the member of e (named at e->nameAt); false when the walk is to
// stop (see ScanEntry).
bool ScanNamedEntry(Q7ScanJob* job, CMyStream* object, u64 size, MemberEntry* e, u32 depth, u64* unpacked,
                    Q8ResultBlock* result, u32* rc) {
    char memberName[260];
    u32 keep = e->nameLength < sizeof memberName - 1 ? e->nameLength : sizeof memberName - 1;
    if (!ReadAt(object, e->nameAt, memberName, keep)) return false;
    memberName[keep] = 0;
    // A directory holds no data; an entry with data is scanned whatever
    // its name ends with.
    if (keep > 0 && memberName[keep - 1] == '/' && e->m.compressedSize == 0 && e->m.uncompressedSize == 0)
        return true;
    return ScanEntry(job, object, size, e, memberName, depth, unpacked, result, rc);
}

// The directory's entry whose local header stands at local (byStart is
// sorted by it), or null.
MemberEntry* Listed(MemberEntry** byStart, u32 count, u64 local) {
    u32 low = 0, high = count;
    while (low < high) {
        u32 mid = low + (high - low) / 2;
        if (byStart[mid]->local < local)
            low = mid + 1;
        else
            high = mid;
    }
    return low < count && byStart[low]->local == local ? byStart[low] : nullptr;
}

// Walks the local headers from start and scans each member the directory
// (byStart, count entries) does not list; a listed member is stepped over
// by its directory sizes. *seen: the local headers read; *ended: the walk
// ended at the central directory (or an end record), not at a cut or at
// bytes no reader knows. False when the scan is to stop.
bool ScanUnlisted(Q7ScanJob* job, CMyStream* object, u64 size, u64 start, MemberEntry** byStart, u32 count,
                  u32 depth, u64* unpacked, u32* seen, bool* ended, Q8ResultBlock* result, u32* rc) {
    u64 at = start;
    for (Q7LocalMember l; *seen < kQ7MaxMembers && Q7ReadLocalMember(object, size, at, &l); ++*seen) {
        u64 dataSize = l.compressedSize;
        u16 flags = l.flags;
        const MemberEntry* listed = Listed(byStart, count, at);
        if (listed && l.sizesAfterData) {
            dataSize = listed->m.compressedSize;
            flags = listed->m.flags;
        } else if (l.sizesAfterData) {
            // Its end is known only by decoding it: not read here.
            Q7PassOver(job, kQ7ReasonDamaged);
            return true;
        } else if (!listed || listed->refused || listed->m.compressedSize != l.compressedSize ||
                   listed->m.method != l.method || listed->m.crc != l.crc || listed->data != l.data) {
            // Unlisted, or read otherwise by a streaming reader than by the
            // directory: scanned as the streaming reader reads it.
            MemberEntry e{};
            e.m.flags = l.flags;
            e.m.method = l.method;
            e.m.crc = l.crc;
            e.m.compressedSize = l.compressedSize;
            e.m.uncompressedSize = l.uncompressedSize;
            e.m.extraLength = l.extraLength;
            e.local = at;
            e.data = l.data;
            e.nameAt = at + kLocalSize;
            e.nameLength = l.nameLength;
            if (!ScanNamedEntry(job, object, size, &e, depth, unpacked, result, rc)) return false;
        }
        if (dataSize > size - l.data) break;
        at = l.data + dataSize;
        // The data descriptor after the data, with or without its signature.
        if (flags & 8) {
            u8 record[4];
            at += ReadAt(object, at, record, 4) && U32(record) == 0x08074b50 ? 16 : 12;
        }
    }
    u8 record[4];
    *ended = ReadAt(object, at, record, 4) &&
             (U32(record) == kCentralRecord || U32(record) == kEndRecord || U32(record) == kZip64End);
    return true;
}

} // namespace

u32 Q7ScanZipMembers(Q7ScanJob* job, CMyStream* object, u64 start, u32 depth, Q8ResultBlock* result) {
    u64 size = object->GetSize();
    u64 dirOffset = 0, dirLength = 0, shift = 0;
    const bool directory = FindCentralDirectory(object, size, &dirOffset, &dirLength, &shift);
    // Every record takes kCentralSize bytes at least: the table is sized to
    // the directory, not to the largest archive.
    u64 most = directory ? dirLength / kCentralSize : 0;
    u32 max = most < kQ7MaxMembers ? static_cast<u32>(most) : kQ7MaxMembers;
    MemberEntry* entries = static_cast<MemberEntry*>(malloc(sizeof(MemberEntry) * (max ? max : 1)));
    MemberEntry** byStart = static_cast<MemberEntry**>(malloc(sizeof(MemberEntry*) * (max ? max : 1)));
    if (!entries || !byStart) {
        free(entries);
        free(byStart);
        return kQ8NoMemory;
    }
    bool damaged = false, cut = false;
    u32 count =
        directory ? ReadMembers(object, size, dirOffset, dirOffset + dirLength, shift, entries, max, &damaged, &cut) : 0;
    if (damaged) Q7PassOver(job, kQ7ReasonDamaged);
    if (cut) Q7PassOver(job, kQ7ReasonMembers);
    if (!RefuseOverlaps(entries, count)) {
        free(entries);
        free(byStart);
        return kQ8NoMemory;
    }
    u32 rc = kQ8Ok;
    u64 unpacked = 0;
    bool go = true;
    for (u32 i = 0; i < count && go; i++)
        go = entries[i].refused || ScanNamedEntry(job, object, size, &entries[i], depth, &unpacked, result, &rc);
    for (u32 i = 0; i < count; i++) byStart[i] = &entries[i];
    qsort(byStart, count, sizeof *byStart, CompareStart);
    u32 seen = 0;
    bool ended = false;
    if (go) go = ScanUnlisted(job, object, size, start, byStart, count, depth, &unpacked, &seen, &ended, result, &rc);
    // Without a directory, a walk that did not reach one may have missed
    // members (a cut archive, damaged headers): not scanned whole.
    if (go && !directory && !ended) Q7PassOver(job, kQ7ReasonDamaged);
    free(entries);
    free(byStart);
    return rc;
}
