// UCL block streams: packing with reuse of unchanged blocks, and the stream
// and in-memory unpackers.

#include "codecs/compress/UclBlockStream.h"

#include <stdlib.h>
#include <string.h>

#include <ucl/ucl.h>

#include "codecs/compress/UclPackMemory.h"
#include "core/winport/ThreadClock.h"
#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kThrottleMs = 9;
constexpr int kCompressionLevel = 9;

int InitUcl() {
    int rc = ucl_init();
    UclInstallPackMemory();
    return rc;
}

void EnsureUclInit() {
    static const int rc = InitUcl();
    (void)rc;
}

u32 LoadLe32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

void StoreLe32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

// XORs count bytes of a block with the mask, byte i with byte i % 4 of the
// little-endian mask word: the same as masking whole words, and its own
// inverse.
void MaskBlock(u8* data, u32 count) {
    static const u8 kMaskBytes[4] = {
        static_cast<u8>(kUclBlockMask), static_cast<u8>(kUclBlockMask >> 8),
        static_cast<u8>(kUclBlockMask >> 16), static_cast<u8>(kUclBlockMask >> 24)};
    for (u32 i = 0; i < count; i++)
        data[i] ^= kMaskBytes[i & 3];
}

// Reads until count bytes or the end of data; returns the bytes read.
u32 ReadUpTo(CMyStream* stream, u8* dst, u32 count) {
    u32 done = 0;
    while (done < count) {
        u32 got = stream->Read(dst + done, count - done);
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// Reads the reference's next block into packed (its length to *packedLength)
// and tells whether it unpacks to exactly the piece of length bytes.
bool ReferenceBlockMatches(CMyStream* reference, const u8* piece, u32 length, u8* packed,
                           u32* packedLength, u8* plain) {
    u8 word[4];
    if (!reference->ReadExact(word, 4))
        return false;
    u32 blockLength = LoadLe32(word);
    if (blockLength == 0 || blockLength > kUclMaxPackedBlock ||
        !reference->ReadExact(packed, blockLength))
        return false;
    u32 produced = kUclPieceSize;
    if (UclDecompress(kUclNrv2e, 32, packed, blockLength, plain, &produced) != 0 ||
        produced != length)
        return false;
    MaskBlock(plain, produced);
    *packedLength = blockLength;
    return memcmp(plain, piece, length) == 0;
}

// Decodes one block (blockLength bytes at packed) into output with room for
// at most room bytes and unmasks it; returns the bytes produced, 0 on failure.
u32 UnpackBlock(const u8* packed, u32 blockLength, u8* output, u32 room) {
    if (blockLength == 0 || blockLength > kUclMaxPackedBlock)
        return 0;
    u32 produced = room;
    if (UclDecompress(kUclNrv2e, 32, packed, blockLength, output, &produced) != 0)
        return 0;
    MaskBlock(output, produced);
    return produced;
}

// Column of the dispatch tables for a bit-buffer width, or -1 when the
// method or the width is not one of the library's.
i32 DispatchColumn(i32 method, i32 width) {
    if (method < 0 || method > 2)
        return -1;
    return width == 8 ? 0 : width == 16 ? 1 : width == 32 ? 2 : -1;
}

}  // namespace

i32 UclDecompress(i32 method, i32 width, const u8* packed, u32 packedLength, u8* output,
                  u32* outputLength) {
    using Fn = int (*)(const ucl_bytep, ucl_uint, ucl_bytep, ucl_uintp, ucl_voidp);
    static const Fn kTable[3][3] = {
        {ucl_nrv2b_decompress_safe_8, ucl_nrv2b_decompress_safe_le16, ucl_nrv2b_decompress_safe_le32},
        {ucl_nrv2d_decompress_safe_8, ucl_nrv2d_decompress_safe_le16, ucl_nrv2d_decompress_safe_le32},
        {ucl_nrv2e_decompress_safe_8, ucl_nrv2e_decompress_safe_le16, ucl_nrv2e_decompress_safe_le32},
    };
    i32 column = DispatchColumn(method, width);
    if (column < 0)
        return -2;
    EnsureUclInit();
    ucl_uint length = *outputLength;
    int rc = kTable[method][column](packed, packedLength, output, &length, nullptr);
    *outputLength = static_cast<u32>(length);
    return rc;
}

i32 UclTestOverlap(i32 method, i32 width, const u8* buffer, u32 sourceOffset, u32 sourceLength,
                   u32* outputLength) {
    using Fn = int (*)(const ucl_bytep, ucl_uint, ucl_uint, ucl_uintp, ucl_voidp);
    static const Fn kTable[3][3] = {
        {ucl_nrv2b_test_overlap_8, ucl_nrv2b_test_overlap_le16, ucl_nrv2b_test_overlap_le32},
        {ucl_nrv2d_test_overlap_8, ucl_nrv2d_test_overlap_le16, ucl_nrv2d_test_overlap_le32},
        {ucl_nrv2e_test_overlap_8, ucl_nrv2e_test_overlap_le16, ucl_nrv2e_test_overlap_le32},
    };
    i32 column = DispatchColumn(method, width);
    if (column < 0)
        return -2;
    EnsureUclInit();
    ucl_uint length = *outputLength;
    int rc = kTable[method][column](buffer, sourceOffset, sourceLength, &length, nullptr);
    *outputLength = static_cast<u32>(length);
    return rc;
}

u32 UclPackStream(CMyStream* source, CMyStream* target, bool throttle, CMyStream* reference) {
    u64 size = source->GetSize();
    if (size == CMyStream::kSeekFailed || size == 0 || size > 0xffffffffull ||
        !source->SeekChecked(0, 0))
        return 0;
    EnsureUclInit();
    u8* input = static_cast<u8*>(malloc(kUclPieceSize));
    u8* packed = static_cast<u8*>(malloc(kUclMaxPackedBlock));
    u8* plain = reference != nullptr ? static_cast<u8*>(malloc(kUclPieceSize)) : nullptr;
    bool reuse = reference != nullptr && plain != nullptr && reference->SeekChecked(4, 0);
    // The library's default bit buffer is 8 bits; blocks use the 32-bit one.
    ucl_compress_config_t conf;
    memset(&conf, 0xff, sizeof(conf));
    conf.bb_endian = 0;
    conf.bb_size = 32;
    u64 written = 4;
    u8 word[4];
    StoreLe32(word, static_cast<u32>(size));
    bool ok = input != nullptr && packed != nullptr && target->Write(word, 4) == 4;
    u64 remaining = size;
    while (ok && remaining > 0) {
        u32 want = remaining < kUclPieceSize ? static_cast<u32>(remaining) : kUclPieceSize;
        u32 length = ReadUpTo(source, input, want);
        if (length != want) {
            ok = false;  // the source shrank while being packed
            break;
        }
        remaining -= length;
        u32 packedLength = 0;
        if (reuse && ReferenceBlockMatches(reference, input, length, packed, &packedLength, plain)) {
            // Copying the old block keeps its bytes identical: small patches
            // between database versions, and no level-9 compression.
        } else {
            reuse = false;
            MaskBlock(input, length);
            ucl_uint outLength = kUclMaxPackedBlock;
            if (ucl_nrv2e_99_compress(input, length, packed, &outLength, nullptr, kCompressionLevel,
                                      &conf, nullptr) != UCL_E_OK) {
                ok = false;
                break;
            }
            packedLength = static_cast<u32>(outLength);
            if (throttle)
                Sleep(kThrottleMs);
        }
        StoreLe32(word, packedLength);
        if (target->Write(word, 4) != 4 || target->Write(packed, packedLength) != packedLength)
            ok = false;
        written += 4 + packedLength;
    }
    free(input);
    free(packed);
    free(plain);
    // A count that does not fit the u32 result is a failure, not a wrapped value.
    return ok && written <= 0xffffffffu ? static_cast<u32>(written) : 0;
}

i32 CMyStream::UclUnpackTo(CMyStream* target, u64 limit) {
    u8 word[4];
    if (!ReadExact(word, 4))
        return 0;
    u32 total = LoadLe32(word);
    if (total == 0)
        return 0;
    if (total > limit || total > 0x7fffffffu)
        return -1;
    u8* packed = static_cast<u8*>(malloc(kUclMaxPackedBlock));
    u8* plain = static_cast<u8*>(malloc(kUclMaxPackedBlock));
    u32 produced = 0;
    bool ok = packed != nullptr && plain != nullptr;
    while (ok && produced < total) {
        ok = false;
        if (!ReadExact(word, 4))
            break;  // the stream ended before its total length
        u32 blockLength = LoadLe32(word);
        if (blockLength == 0 || blockLength > kUclMaxPackedBlock || !ReadExact(packed, blockLength))
            break;
        u32 room = total - produced < kUclMaxPackedBlock ? total - produced : kUclMaxPackedBlock;
        u32 count = UnpackBlock(packed, blockLength, plain, room);
        if (count == 0 || target->Write(plain, count) != count)
            break;
        produced += count;
        ok = true;
    }
    free(packed);
    free(plain);
    if (!ok) {
        target->DiscardBuffers();
        return -1;
    }
    return static_cast<i32>(produced);
}

u32 UclGetTotalLength(CMyStream* stream) {
    u64 saved = stream->Seek(0, 1);
    if (saved == CMyStream::kSeekFailed || !stream->SeekChecked(0, 0))
        return 0;
    u8 word[4];
    bool ok = stream->ReadExact(word, 4);
    stream->Seek(static_cast<i64>(saved), 0);
    return ok ? LoadLe32(word) : 0;
}

u32 GetLeadWordIfComplete(const u8* buffer, u32 bytesRead) {
    return bytesRead >= 5 ? LoadLe32(buffer) : 0;
}

u32 UclUnpackBuffer(const u8* image, u32 imageLength, u8* destination, u32 capacity) {
    if (imageLength < 4)
        return 0;
    u32 total = LoadLe32(image);
    if (total == 0 || total > capacity)
        return 0;
    u32 position = 4;
    u32 produced = 0;
    while (produced < total) {
        if (imageLength - position < 4)
            return 0;
        u32 blockLength = LoadLe32(image + position);
        position += 4;
        if (blockLength > imageLength - position)
            return 0;
        u32 count = UnpackBlock(image + position, blockLength, destination + produced, total - produced);
        if (count == 0)
            return 0;
        position += blockLength;
        produced += count;
    }
    return produced;
}

u32 UclUnpackBufferAt(const u8* image, u32 imageLength, u8* destination, u32 offset, u32 size) {
    if (offset > size)
        return 0;
    return UclUnpackBuffer(image, imageLength, destination + offset, size - offset);
}
