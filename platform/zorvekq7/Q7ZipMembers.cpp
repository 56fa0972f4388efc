// The ZIP part of the object scan: walks the central directory of a ZIP
// object, extracts each member into memory and scans it as a nested object.
// Archives are untrusted: every offset and size is checked against the
// object's size before it is used.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/zorvekq7/Q7ObjectScan.h"
#include "platform/zorvekq7/Q7ZipExtract.h"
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
// record where the archive has one); false when there is none.
bool FindCentralDirectory(CMyStream* object, u64 size, u64* offset, u64* length) {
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
u32 ReadMembers(CMyStream* object, u64 size, u64 position, u64 end, MemberEntry* entries, u32 max, bool* damaged,
                bool* cut) {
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

} // namespace

u32 Q7ScanZipMembers(Q7ScanJob* job, CMyStream* object, u32 depth, Q8ResultBlock* result) {
    u64 size = object->GetSize();
    u64 dirOffset = 0, dirLength = 0;
    if (!FindCentralDirectory(object, size, &dirOffset, &dirLength)) {
        Q7PassOver(job, kQ7ReasonDamaged);
        return kQ8Ok;
    }
    // Every record takes kCentralSize bytes at least: the table is sized to
    // the directory, not to the largest archive.
    u64 most = dirLength / kCentralSize;
    u32 max = most < kQ7MaxMembers ? static_cast<u32>(most) : kQ7MaxMembers;
    MemberEntry* entries = static_cast<MemberEntry*>(malloc(sizeof(MemberEntry) * (max ? max : 1)));
    if (!entries) return kQ8NoMemory;
    bool damaged = false, cut = false;
    u32 count = ReadMembers(object, size, dirOffset, dirOffset + dirLength, entries, max, &damaged, &cut);
    if (damaged) Q7PassOver(job, kQ7ReasonDamaged);
    if (cut) Q7PassOver(job, kQ7ReasonMembers);
    if (!RefuseOverlaps(entries, count)) {
        free(entries);
        return kQ8NoMemory;
    }
    u32 rc = kQ8Ok;
    u64 unpacked = 0;
    char memberName[260];
    for (u32 i = 0; i < count; i++) {
        MemberEntry* e = &entries[i];
        if (e->refused) continue;
        u32 keep = e->nameLength < sizeof memberName - 1 ? e->nameLength : sizeof memberName - 1;
        if (!ReadAt(object, e->nameAt, memberName, keep)) break;
        memberName[keep] = 0;
        // A directory holds no data; an entry with data is scanned whatever
        // its name ends with.
        if (keep > 0 && memberName[keep - 1] == '/' && e->m.compressedSize == 0 && e->m.uncompressedSize == 0)
            continue;
        if (!ScanEntry(job, object, size, e, memberName, depth, &unpacked, result, &rc)) break;
    }
    free(entries);
    return rc;
}
