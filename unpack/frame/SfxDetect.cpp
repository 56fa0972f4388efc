// Self-extracting archives: the archive an MZ executable carries, found by
// its ZIP end record, the PE layout (last section, overlay) and bounded
// signature scans of the head.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "streams/stream/CMyStream.h"
#include "unpack/cab/CabRecords.h"
#include "unpack/frame/ArchiveDetect.h"
#include "unpack/frame/ArchiveTypes.h"
#include "unpack/zip/ZipRecords.h"

namespace {

constexpr u64 kTailSize = 4096;
constexpr u64 kHeadSize = 256 * 1024;
constexpr u64 kLargeHead = 1024 * 1024;
constexpr u32 kMaxSections = 16;
const u8 kNsisMarker[16] = {0xEF, 0xBE, 0xAD, 0xDE, 'N', 'u', 'l', 'l', 's', 'o', 'f', 't', 'I', 'n', 's', 't'};

// Returns the number of bytes read: 0 when the seek fails, fewer than count when the stream ends
// first. Read may deliver less than asked, hence the loop.
u64 ReadAt(CMyStream* stream, u64 offset, u8* buffer, u64 count) {
    if (stream->Seek(i64(offset), 0) != offset) return 0;
    u64 total = 0;
    while (total < count) {
        u32 want = count - total > 0x40000000 ? 0x40000000u : u32(count - total);
        u32 n = stream->Read(buffer + total, want);
        if (n == 0) break;
        total += n;
    }
    return total;
}

// Stays all zero when no PE header was accepted; DetectSfxArchive takes overlay == 0 as that sign.
struct PeLayout {
    u64 overlay = 0;  // V: the largest section end
    u64 codeEnd = 0;  // M: the same without read-only data sections
    u64 lastOffset = 0;
    u64 lastSize = 0;
};

PeLayout ReadPeLayout(const u8* head, u64 length) {
    PeLayout pe;
    // Bytes 60 to 63 are read before length is looked at, so the caller must supply at least 64;
    // DetectSfxArchive gives up below 128.
    u64 n = ZipLe32(head + 60);
    if (length < 24 || n > length - 24 || memcmp(head + n, "PE\0\0", 4) != 0) return pe;
    u32 sections = ZipLe16(head + n + 6);
    u64 table = n + 24 + ZipLe16(head + n + 20);
    // The whole section table must lie inside the head, even entries past kMaxSections that the
    // loop does not visit.
    if (table + 40ull * sections >= length) return pe;
    // The table's start is the lower bound, so an accepted file has a nonzero overlay even without
    // sections.
    pe.overlay = table;
    u32 examined = sections < kMaxSections ? sections : kMaxSections;
    for (u32 i = 0; i < examined; i++) {
        const u8* e = head + table + 40ull * i;
        u64 rawSize = ZipLe32(e + 16), rawOffset = ZipLe32(e + 20);
        u64 end = rawOffset + rawSize;
        if (end > pe.overlay) pe.overlay = end;
        // Read-only data sections (resources, certificates) hold no code.
        if ((ZipLe32(e + 36) & 0xE0000000u) != 0x40000000u && end > pe.codeEnd) pe.codeEnd = end;
        // Overwritten on each round, so the last examined section remains; its size is cut to the
        // 1024-byte buffer that DetectSfxArchive reads it into.
        pe.lastOffset = rawOffset;
        pe.lastSize = rawSize < 1024 ? rawSize : 1024;
    }
    return pe;
}

const u8* FindLast(const u8* data, u64 length, const char* text, u64 textLength) {
    if (length < textLength) return nullptr;
    // The test comes before the decrement, so offset 0 is tried too: for length 10 and a text of
    // 7, i runs 3, 2, 1, 0.
    for (u64 i = length - textLength + 1; i-- > 0;)
        if (memcmp(data + i, text, textLength) == 0) return data + i;
    return nullptr;
}

u64 NsisScan(const u8* head, u64 limit) {
    // The limit passed in lies 128 below the bytes read, which leaves room for the 20 bytes
    // examined from p. A hit is at least 16384, so 0 can mean none.
    for (u64 p = 16384; p < limit; p += 256)
        if (memcmp(head + p + 4, kNsisMarker, 16) == 0) return p;
    return 0;
}

}  // namespace

// The order decides the answer: a ZIP end record with its directory in place, then a ZIP in the
// last PE section, then scans of the head, where the first hit blocks later ones through result.
// When nothing fits it returns 0 and leaves the three outputs untouched; zipDataOffset is written
// by the last-section case alone.
u32 DetectSfxArchive(CMyStream* stream, u64* startOffset, u64* endOffset, u64* zipDataOffset) {
    u64 size = stream->GetSize();
    if (size == CMyStream::kSeekFailed || size == 0) return 0;
    bool havePrefix = false;
    u64 prefix = 0;
    u32 result = 0;
    u64 found = 0;

    // 1. A ZIP at the end whose directory lies where its end record says.
    {
        u8 tail[kTailSize];
        u64 n = size < kTailSize ? size : kTailSize;
        n = ReadAt(stream, size - n, tail, n);
        i64 at = FindEndOfCentralDirectory(tail, n);
        if (at >= 0) {
            u64 p = size - n + u64(at);
            u64 directorySize = ZipLe32(tail + at + 12), directoryOffset = ZipLe32(tail + at + 16);
            // Offsets in a ZIP count from the archive's own start. With the end record at 51000, a
            // directory of 800 bytes and a recorded offset of 40000, the prefix is 10200 and the
            // directory must begin at 50200. The comparison keeps the unsigned subtraction from
            // wrapping.
            if (p >= directorySize + directoryOffset) {
                prefix = p - (directorySize + directoryOffset);
                havePrefix = true;
                u8 central[kZipCentralSize];
                if (ReadAt(stream, directoryOffset + prefix, central, kZipCentralSize) == kZipCentralSize &&
                    ZipLe32(central) == kZipCentralSignature) {
                    *startOffset = prefix;
                    *endOffset = p + kZipEndSize;
                    return kArchiveZipSfx;
                }
            }
        }
    }

    // 2. The head.
    u64 headCapacity = size < kHeadSize ? size : kHeadSize;
    std::unique_ptr<u8[]> head(new u8[headCapacity]);
    u64 h = ReadAt(stream, 0, head.get(), headCapacity);
    if (h < 128) return 0;
    PeLayout pe = ReadPeLayout(head.get(), h);

    // 4. A ZIP in the last section.
    if (pe.lastSize != 0) {
        u8 section[1024];
        u64 n = ReadAt(stream, pe.lastOffset, section, pe.lastSize);
        // The last i is n - 4, where four bytes still remain; n >= 5 keeps n - 3 from wrapping.
        for (u64 i = 0; n >= 5 && i < n - 3; i++) {
            if (ZipLe32(section + i) != kZipLocalSignature) continue;
            i64 record = FindEndOfCentralDirectory(section + i, n - i);
            // Set just when the end record lies in the same buffered piece of the section;
            // otherwise the caller's value stays.
            if (record >= 0) *endOffset = pe.lastOffset + i + u64(record) + kZipEndSize;
            *zipDataOffset = pe.lastOffset + i;
            *startOffset = havePrefix ? prefix : pe.lastOffset + i;
            return kArchiveZipSfx;
        }
    }

    // 5. Scans of the head.
    if (h < pe.overlay + 16384 && pe.overlay < kLargeHead && size > h) {
        u64 capacity = size < kLargeHead ? size : kLargeHead;
        head.reset(new u8[capacity]);
        h = ReadAt(stream, 0, head.get(), capacity);
        if (h < 128) return 0;
    }
    // The 128-byte margin lets the scans compare signatures at p without passing the end of the
    // head; h is at least 128 here, so the subtraction cannot wrap.
    u64 z = h - 128 < 40960 ? h - 128 : 40960;
    if (z > 16384) {
        for (u64 p = 16384; p < z && result == 0; p += 256)
            if (ZipLe32(head.get() + p) == kZipLocalSignature) result = kArchiveZipSfx, found = p;
        for (u64 p = 24576; result == 0 && z > 24576 && p < z; p += 256) {
            // The method id of an LHA header starts at its third byte; the id's fourth character
            // is left open.
            const u8* m = head.get() + p + 2;
            if (m[0] == '-' && m[1] == 'l' && (m[2] == 'z' || m[2] == 'h') && m[4] == '-') result = kArchiveLhaSfx, found = p;
        }
    }
    u64 b = h - 128;
    if (result == 0 && pe.overlay == 0) {
        if (b > 8192) {
            u64 end = b < 8192 + kHeadSize ? b : 8192 + kHeadSize;
            // The last match counts, and the marker sits 7 bytes into the header: found at 20007,
            // the archive starts at 20000.
            const u8* ace = FindLast(head.get() + 8192, end - 8192, "**ACE**", 7);
            if (ace != nullptr) result = kArchiveAceSfx, found = u64(ace - head.get()) - 7;
        }
        if (result == 0 && b > 16384 && (found = NsisScan(head.get(), b)) != 0) result = kArchiveNsis;
        for (u64 p = 4096; result == 0 && p < b; p++) {
            const u8* m = head.get() + p;
            if (memcmp(m, "Rar!\x1A\x07\x00", 7) == 0 || memcmp(m, "\x52\x45\x7E\x5E", 4) == 0)
                result = kArchiveRarSfx, found = p;
        }
    } else if (result == 0) {
        if (pe.overlay < b) {
            u64 end = b < pe.overlay + 4096 ? b : pe.overlay + 4096;
            const u8* ace = static_cast<const u8*>(memmem(head.get() + pe.overlay, end - pe.overlay, "**ACE**", 7));
            if (ace != nullptr && u64(ace - head.get()) >= 7) result = kArchiveAceSfx, found = u64(ace - head.get()) - 7;
        }
        // Upper end of the cabinet scan, which starts at codeEnd. An overlay from 81920 up ends
        // the scan itself when codeEnd lies before it, else 16384 bytes later: codeEnd 90000 with
        // overlay 100000 gives 100000, both at 90000 give 106384.
        u64 x = pe.overlay < 81920 ? 81920 : (pe.codeEnd != pe.overlay ? pe.overlay : pe.overlay + 16384);
        u64 end = b < x ? b : x;
        for (u64 p = pe.codeEnd; result == 0 && p < end; p++) {
            if (memcmp(head.get() + p, "MSCF", 4) == 0 && CheckCabinetHeader(head.get() + p, size - p)) {
                result = kArchiveCabSfx;
                found = p;
                *endOffset = p + ZipLe32(head.get() + p + 8);
            }
        }
        if (result == 0 && b > 16384 && (found = NsisScan(head.get(), b)) != 0) result = kArchiveNsis;
        // RAR and 7z signatures are tried at each byte of an 8192-byte window that starts at the
        // overlay, but no lower than 1024. The mask accepts 0x1C and 0x1D as the sixth 7z byte.
        u64 f = pe.overlay > 1024 ? pe.overlay : 1024;
        u64 fEnd = b < f + 8192 ? b : f + 8192;
        for (u64 p = f; result == 0 && p < fEnd; p++) {
            const u8* m = head.get() + p;
            if (memcmp(m, "Rar!\x1A\x07\x00", 7) == 0) result = kArchiveRarSfx, found = p;
            else if (memcmp(m, "\x37\x7A\xBC\xAF\x27", 5) == 0 && (m[5] & 0xFE) == 0x1C) result = kArchive7zSfx, found = p;
        }
    }
    if (result != 0) *startOffset = havePrefix ? prefix : found;
    return result;
}
