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

u16 U16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 U32(const u8* p) { return static_cast<u32>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<u32>(p[3]) << 24; }

bool ReadAt(CMyStream* s, u64 offset, void* buffer, u32 count) {
    return s->Seek(static_cast<i64>(offset), 0) == offset && s->ReadExact(buffer, count);
}

// Finds the end-of-central-directory record; false when there is none.
bool FindCentralDirectory(CMyStream* object, u64 size, u64* offset, u64* length) {
    if (size < kEndSize) return false;
    u32 tail = size < kMaxTail ? static_cast<u32>(size) : kMaxTail;
    u8* buffer = static_cast<u8*>(malloc(tail));
    bool found = false;
    if (buffer && ReadAt(object, size - tail, buffer, tail)) {
        for (u32 i = tail - kEndSize + 1; i-- > 0;) {
            if (U32(buffer + i) != kEndRecord) continue;
            *length = U32(buffer + i + 12);
            *offset = U32(buffer + i + 16);
            found = *offset <= size && *length <= size - *offset;
            break;
        }
    }
    free(buffer);
    return found;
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
        position += kCentralSize + e.nameLength + U16(central + 30) + U16(central + 32);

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
        if (keep > 0 && memberName[keep - 1] == '/') continue;  // a directory
        if (!ScanEntry(job, object, size, e, memberName, depth, &unpacked, result, &rc)) break;
    }
    free(entries);
    return rc;
}
