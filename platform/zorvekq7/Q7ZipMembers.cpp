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

// Enters a member through the callback, scans it and leaves it. Returns
// false when the scan is to stop: a detection (copied into result) or a
// callback that asked to stop.
bool ScanMember(Q7ScanJob* job, const char* memberName, CMyStream* content, u64 size, u32 depth,
                const Q8ResultBlock* fixed, Q8ResultBlock* result, u32* rc) {
    char name[300];
    snprintf(name, sizeof name, "ZIP:%s", memberName);
    Q8ObjectBlock nested{};
    nested.size = sizeof nested;
    nested.version = 1;
    nested.kind = kQ8ObjectMemory;
    nested.name = name;
    nested.length = size;
    nested.context = job->top->context;
    Q8ObjectCallback callback = job->options->callback;
    if (callback) callback(kQ8EventEnter, &nested, nullptr);
    Q8ResultBlock inner{};
    inner.size = sizeof inner;
    inner.version = 1;
    if (fixed)
        inner = *fixed;
    else
        *rc = Q7ScanObject(job, content, depth + 1, &inner);
    bool go = callback ? callback(kQ8EventLeave, &nested, &inner) != 0 : inner.found == 0;
    if (inner.found) {
        Q7SetDetection(result, inner.signatureId, inner.name);
        return false;
    }
    return go && *rc == kQ8Ok;
}

} // namespace

u32 Q7ScanZipMembers(Q7ScanJob* job, CMyStream* object, u32 depth, Q8ResultBlock* result) {
    u64 size = object->GetSize();
    u64 dirOffset = 0, dirLength = 0;
    if (!FindCentralDirectory(object, size, &dirOffset, &dirLength)) return kQ8Ok;
    u32 rc = kQ8Ok;
    u64 position = dirOffset;
    u64 end = dirOffset + dirLength;
    char memberName[260];
    for (u32 count = 0; count < kQ7MaxMembers && position < end && end - position >= kCentralSize; count++) {
        u8 central[kCentralSize];
        if (!ReadAt(object, position, central, kCentralSize) || U32(central) != kCentralRecord) break;
        Q7ZipMember m{};
        m.flags = U16(central + 8);
        m.method = U16(central + 10);
        m.crc = U32(central + 16);
        m.compressedSize = U32(central + 20);
        m.uncompressedSize = U32(central + 24);
        u32 nameLength = U16(central + 28);
        u64 next = position + kCentralSize + nameLength + U16(central + 30) + U16(central + 32);
        u64 local = U32(central + 42);
        u32 keep = nameLength < sizeof memberName - 1 ? nameLength : sizeof memberName - 1;
        if (!ReadAt(object, position + kCentralSize, memberName, keep)) break;
        memberName[keep] = 0;
        position = next;

        u8 header[kLocalSize];
        if (local > size || size - local < kLocalSize || !ReadAt(object, local, header, kLocalSize) ||
            U32(header) != kLocalRecord)
            continue;
        m.extraLength = U16(header + 28);
        u64 data = local + kLocalSize + U16(header + 26) + m.extraLength;
        if (data > size || m.compressedSize > size - data) continue;
        if (keep > 0 && memberName[keep - 1] == '/') continue;  // a directory

        if (m.flags & 1) {  // encrypted
            if (!(job->options->flagsB & kQ8OptionEncryptedBad)) continue;
            Q8ResultBlock encrypted{};
            Q7SetDetection(&encrypted, kQ8SigEncrypted, "encrypted archive found");
            if (!ScanMember(job, memberName, nullptr, m.uncompressedSize, depth, &encrypted, result, &rc)) break;
            continue;
        }
        if (m.uncompressedSize > kQ7MaxMember) continue;
        if (m.extraLength) {
            m.extra = static_cast<u8*>(malloc(m.extraLength));
            if (!m.extra || !ReadAt(object, data - m.extraLength, m.extra, m.extraLength)) {
                free(m.extra);
                continue;
            }
        }
        CMyStreamBuf content(0, kQ7MaxMember, 0, 0, 0);
        bool extracted = object->Seek(static_cast<i64>(data), 0) == data && Q7ExtractZipMember(object, &m, &content);
        free(m.extra);
        if (!extracted) continue;
        if (!ScanMember(job, memberName, &content, content.GetSize(), depth, nullptr, result, &rc)) break;
    }
    return rc;
}
