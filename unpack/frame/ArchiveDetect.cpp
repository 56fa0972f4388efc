/*
 * Names a stream's archive type by running tests from the most to the least specific and stopping
 * at the first that fits. DetectArchiveType reads the first 512 bytes once and hands them to the
 * helpers: bzip2 and executables come first, then full signatures, short magics and tar. Only when
 * these fail does it read the stream's tail, and the name's extension decides last. The order
 * matters, since the weaker tests also match data of other formats.
 */
#include "unpack/frame/ArchiveDetect.h"

#include <cstring>
#include <cwchar>
#include <cwctype>

#include "streams/stream/CMyStream.h"
#include "unpack/frame/ArchiveTypes.h"
#include "unpack/frame/TarHeaderCheck.h"
#include "unpack/zip/ZipRecords.h"

namespace {

constexpr u32 kHeadSize = 512;
constexpr u64 kTailSize = 4096;

// The lowest bit of the sixth byte is ignored, so 0x1C and 0x1D both pass.
bool Is7zSignature(const u8* p) { return memcmp(p, "\x37\x7A\xBC\xAF\x27", 5) == 0 && (p[5] & 0xFE) == 0x1C; }

// Read may return less than asked, so it is repeated until the count is reached or it gives
// nothing. The result can be short.
u32 ReadUpTo(CMyStream* stream, u8* buffer, u32 count) {
    u32 total = 0;
    while (total < count) {
        u32 n = stream->Read(buffer + total, count - total);
        if (n == 0) break;
        total += n;
    }
    return total;
}

// The last min(size, 4096) bytes into tail; their count, 0 on failure.
u32 ReadTail(CMyStream* stream, u64 size, u8* tail) {
    // For a size of 10000 this reads 4096 bytes from offset 5904.
    u64 n = size < kTailSize ? size : kTailSize;
    if (stream->Seek(i64(size - n), 0) != size - n) return 0;
    return ReadUpTo(stream, tail, u32(n));
}

bool IsTar(CMyStream* stream, const u8* head) {
    if (memcmp(head + 257, "ustar", 5) == 0) return true;
    u64 size = stream->GetSize();
    // The checksum covers a whole 512-byte header, so shorter streams, whose head is padded with
    // zeros, are not put to this test.
    if (size != CMyStream::kSeekFailed && size > 511 && TarHeaderChecksumOk(head)) return true;
    // Last resort without magic or checksum: mode, user, group, size and both device numbers must
    // all begin with the digits "0000".
    return memcmp(head + 100, "0000", 4) == 0 && memcmp(head + 108, "0000", 4) == 0 &&
           memcmp(head + 116, "0000", 4) == 0 && memcmp(head + 124, "0000", 4) == 0 && ZipLe32(head + 256) == 0 &&
           memcmp(head + 329, "0000", 4) == 0 && memcmp(head + 337, "0000", 4) == 0;
}

u32 ExactSignature(const u8* h, u32* fileTypeHint) {
    if (Is7zSignature(h)) return kArchive7z;
    if (memcmp(h, "Rar!\x1A\x07\x00", 7) == 0 || memcmp(h, "\x52\x45\x7E\x5E", 4) == 0 ||
        memcmp(h, "UniquE!", 7) == 0)
        return kArchiveRar;
    if (memcmp(h, "MSCF", 4) == 0) return kArchiveCab;
    if (memcmp(h, "\x78\x9F\x3E\x22", 4) == 0) return kArchiveTnef;
    if (memcmp(h, "ETCP", 4) == 0) return kArchiveEllTechVolume;
    if (memcmp(h, "PK\x01\x02", 4) == 0) return kArchiveInnerMediaVolume;
    if (memcmp(h, "PK\x07\x08", 4) == 0) return kArchiveZipVolume;
    if (memcmp(h, "PK00", 4) == 0 || memcmp(h, "PK\x05\x06", 4) == 0) return kArchiveZip;
    if (memcmp(h, "PK\x03\x04", 4) == 0) {
        // A first member "[Content_Types].xml" with a 520-byte extra field:
        // the way Office writes its documents.
        if (fileTypeHint != nullptr && memcmp(h + 26, "\x13\x00\x08\x02[Content_Types].xml", 23) == 0)
            *fileTypeHint = 467;
        return kArchiveZip;
    }
    if (memcmp(h, "\x00\x20\x20\x20", 4) == 0) return kArchiveLbr;
    return kArchiveUnknown;
}

// Magics of two or three bytes for the most part, too short to be tried before the full
// signatures. The ACE mark is searched in the whole head because it does not stand at a fixed
// offset here.
u32 HeadTests(const u8* h) {
    if (h[0] == 0x60 && h[1] == 0xEA) return kArchiveArj;
    if (h[0] == 0x76 && h[1] == 0xFF) return kArchiveSqueezed;
    if (h[0] == 0x1F && h[1] == 0x8B && h[2] == 0x08) return kArchiveGzip;
    if (memmem(h, kHeadSize, "**ACE**", 7) != nullptr) return kArchiveAce;
    u32 uid1 = ZipLe32(h + 4), uid2 = ZipLe32(h + 8);
    if ((uid1 == 0x1000006D || uid1 == 0x10003A12) && uid2 == 0x10000419) return kArchiveSis;
    if (h[0] == 0x1A && h[1] <= 0x1F && h[2] != 0) return kArchiveArc;
    return kArchiveUnknown;
}

// These matches are held back until tar is ruled out, because a tar header begins with a member
// name: one starting with "ab-lh5-" would look like LHA.
u32 Candidate(const u8* h) {
    if (h[2] == '-' && h[3] == 'l' && (h[4] == 'z' || h[4] == 'h') && h[6] == '-') return kArchiveLha;
    if (h[0] == 0x1F && h[1] == 0x9D) return kArchiveCompress;
    if (ZipLe32(h + 20) == 0xFDC4A7DC) return kArchiveZoo;
    return kArchiveUnknown;
}

u32 ByExtension(const wchar_t* name) {
    if (name == nullptr) return kArchiveUnknown;
    const wchar_t* dot = wcsrchr(name, L'.');
    if (dot == nullptr) return kArchiveUnknown;
    // Only the name is lowered, so ext must be given in lower case. Both must end together: ".TAR"
    // matches ".tar", ".tarx" does not.
    auto same = [dot](const wchar_t* ext) {
        size_t i = 0;
        for (; ext[i] != 0; i++)
            if (dot[i] == 0 || std::towlower(wint_t(dot[i])) != wint_t(ext[i])) return false;
        return dot[i] == 0;
    };
    if (same(L".tar")) return kArchiveTar;
    if (same(L".taz")) return kArchiveCompress;
    return kArchiveUnknown;
}

}  // namespace

u32 DetectArchiveType(CMyStream* stream, const wchar_t* name, bool useSize, u64* startOffset, u64* endOffset,
                      u64* zipDataOffset, u32* fileTypeHint) {
    if (stream == nullptr || stream->Seek(0, 0) != 0) return kArchiveUnknown;
    u64 size = 0;
    if (useSize) {
        size = stream->GetSize();
        // A size of 0 switches off the tail tests below.
        if (size == CMyStream::kSeekFailed) size = 0;
    }
    u8 head[kHeadSize] = {};
    stream->Seek(0, 0);
    // Bytes beyond a short read stay zero, so the tests at fixed offsets can run on small streams.
    if (ReadUpTo(stream, head, kHeadSize) < 8) return kArchiveUnknown;

    // After the level digit comes either the first block's mark or, for empty content, the
    // end-of-stream mark.
    if (memcmp(head, "BZh", 3) == 0 && head[3] >= '1' && head[3] <= '9' &&
        (memcmp(head + 4, "\x31\x41\x59\x26", 4) == 0 || memcmp(head + 4, "\x17\x72\x45\x38", 4) == 0))
        return kArchiveBzip2;

    // Every path in this branch returns, so an executable never reaches the signature, tar or
    // extension tests.
    if ((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M')) {
        u32 sfx = DetectSfxArchive(stream, startOffset, endOffset, zipDataOffset);
        if (sfx != 0) return sfx;
        if (memcmp(head + 30, "PKLITE", 6) == 0) return kArchiveZipSfx;
        if (memcmp(head + 28, "RJSX", 4) == 0) return kArchiveArjSfx;
        if (size < kZipEndSize) return kArchiveUnknown;
        u8 tail[kTailSize];
        u32 n = ReadTail(stream, size, tail);
        // The index counts from the tail's start, which is size - n in the stream: for size 10000,
        // index 4000 is offset 9904. The end offset is set behind the record's fixed part.
        i64 at = FindEndOfCentralDirectory(tail, n);
        if (at < 0) return kArchiveUnknown;
        *endOffset = size - n + u64(at) + kZipEndSize;
        return kArchiveZipSfx;
    }

    u32 type = ExactSignature(head, fileTypeHint);
    if (type != kArchiveUnknown) return type;
    type = HeadTests(head);
    if (type != kArchiveUnknown) return type;
    u32 candidate = Candidate(head);
    if (IsTar(stream, head)) return kArchiveTar;
    if (candidate != kArchiveUnknown) return candidate;

    if (size > kZipEndSize) {
        u8 tail[kTailSize];
        u32 n = ReadTail(stream, size, tail);
        if (n >= 3 && memcmp(tail + n - 3, "DWC", 3) == 0) return kArchiveDwc;
        // Finds a ZIP whose start was not recognised, for instance one behind foreign leading
        // bytes.
        if (FindEndOfCentralDirectory(tail, n) >= 0) return kArchiveZip;
    }
    return ByExtension(name);
}

u32 GetArchiveType(CMyStream* stream, const wchar_t* name, bool useSize) {
    // Set to 0 because detection writes them only on some paths.
    u64 start = 0, end = 0, zipData = 0;
    return DetectArchiveType(stream, name, useSize, &start, &end, &zipData, nullptr);
}
