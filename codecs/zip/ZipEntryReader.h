#pragma once
// Decodes the data of one ZIP entry: reads the compressed bytes from a
// stream, decrypts them (traditional or WinZip AES), decompresses them by the
// entry's method (stored, shrunk, imploded, deflated, Deflate64, bzip2, LZMA)
// and writes the result to another stream with a running CRC-32.
//
// Archives come from outside: every size, code, distance and extra field is
// untrusted. Input never goes past the entry's compressed size, and output
// can be capped (SetOutputLimit). The unpacker parses the local header and
// positions the input at the entry's data; it owns one reader and reuses it.

#include "codecs/zip/ZipAes.h"
#include "codecs/zip/ZipCrypt.h"
#include "codecs/zip/ZipHuft.h"
#include "core/winport/WinTypes.h"

class CMyStream;

// Results of ZipEntryReader::Extract (explode's own results 1 to 5 pass
// through unchanged, see ZipExplode.h).
constexpr i32 kZipOk = 0;
constexpr i32 kZipDataError = -2;        // inflate or unshrink: damaged or truncated data
constexpr i32 kZipUnsupported = -3;      // method not supported, or no usable AES extra field
constexpr i32 kZipWriteError = -10;      // the output stream took fewer bytes than offered
constexpr i32 kZipShortHeader = -11;     // the encryption header (traditional, or the AES salt) is cut short
constexpr i32 kZipOutputTooLarge = -12;  // the output would pass the caller's limit
constexpr i32 kZipBadPassword = -24;     // wrong or missing password, CRC or authentication failure
constexpr i32 kZipLibraryError = -33;    // the bzip2 or LZMA decoder failed

// Encryption modes reported by Extract.
constexpr u32 kZipModeNone = 0;
constexpr u32 kZipModeTraditional = 1;
constexpr u32 kZipModeAes = 2;

struct ZipEntryReader {
    static constexpr u32 kWindowSize = 65536;
    static constexpr u32 kInputSize = 8196;   // read 8192 at a time
    static constexpr u32 kInputChunk = 8192;
    static constexpr u32 kUnshrinkCodes = 8192;
    static constexpr u32 kUnshrinkOutSize = 131072;  // plus one spare byte
    static constexpr u64 kNoLimit = ~0ull;

    // Sets the stored-block variant flag (1: stored deflate blocks carry no
    // NLEN, as in NSIS installers; 0: ZIP), nulls the buffers and prepares
    // the AES tables. Call once before the first Extract.
    void Init(u8 storedVariant);
    // Frees the buffers. Call once when the reader is done with.
    void Free();

    // Caps the output of every later Extract at limit bytes; an entry that
    // would write more stops with kZipOutputTooLarge. The default is none.
    void SetOutputLimit(u64 limit) { outputLimit = limit; }

    // The DOS modification time of the entry's local header, for the next
    // Extract only: a traditionally encrypted entry with a data descriptor
    // (flag bit 3) checks the password against its high byte. Without it
    // such an entry relies on the CRC check alone.
    void SetEntryTime(u16 dosTime) { entryTime = dosTime; }
    static constexpr u32 kNoEntryTime = ~0u;

    // Decodes one entry from input (positioned after the local header's extra
    // field) into output. compressedSize is the entry's stored size, less 12
    // for any encrypted entry (the traditional header, or the AES verifier and
    // authentication code; the AES salt is still counted). extra/extraLength
    // is the local header's extra field (may be null). *crc gets the
    // complemented running CRC-32 of the output (0 for an unsupported method)
    // and *mode the encryption mode; neither is written when an encrypted
    // entry has no password, its AES password is refused before decoding, or
    // its encryption header is cut short. A traditional header whose check
    // byte refuses the password gives kZipBadPassword before any decoding
    // (*crc 0). Returns a result above
    // (kZipWriteError also when the reader's buffers cannot be allocated); on
    // kZipBadPassword the output stream is emptied (cut to position 0).
    // Entries in the clear are not compared with expectedCrc: the caller
    // compares *crc. Encrypted entries with a nonzero expectedCrc are, and
    // AES entries' authentication codes always.
    i32 Extract(CMyStream* input, CMyStream* output, u32* crc, const char* password, u64 uncompressedSize,
                u64 compressedSize, u32 method, u16 flags, u32 expectedCrc, const u8* extra, u64 extraLength,
                u32* mode);

    // Decoder interface (inflate, explode, unshrink).
    // The next compressed byte, or -1 at the end of the entry's data. Every
    // call past the end lowers the remaining count once more.
    int NextByte() {
        if (inCount > 0) {
            inCount--;
            return *inPtr++;
        }
        return Refill();
    }
    // Reads up to length bytes from the input stream and decrypts them in
    // place; returns the count read. The remaining count is not touched.
    u32 ReadData(u8* buffer, u32 length);
    // ReadData of at most the entry's remaining bytes, which it counts down;
    // 0 at the entry's end.
    u32 ReadEntryData(u8* buffer, u32 length);
    // Folds the bytes into the CRC and writes them; returns the count
    // written (short when the write fails or the output limit is reached).
    u32 PutData(const u8* bytes, u32 length);
    // PutData; 0 when every byte went out, else kZipWriteError.
    i32 Flush(const u8* bytes, u32 length) {
        return length == 0 || PutData(bytes, length) == length ? 0 : kZipWriteError;
    }

    // Refills the input buffer as NextByte describes and returns its first byte.
    int Refill();

    // Window output of inflate and explode. *pos is the decoder's window
    // position; the window goes to Flush each time it is full. Both return 0
    // or kZipWriteError.
    i32 PutWindowByte(u32* pos, u8 byte) {
        window[(*pos)++] = byte;
        if (*pos < kWindowSize) return 0;
        *pos = 0;
        return Flush(window, kWindowSize);
    }
    // Copies length bytes from distance (1 to 65536) back; overlapping parts
    // byte by byte, so a short distance repeats its bytes. The caller has
    // checked the distance against the bytes the entry produced.
    i32 CopyMatch(u32* pos, u32 length, u32 distance);

    // Per-entry decoding of stored, bzip2 and LZMA data.
    i32 CopyStored();
    i32 DecodeBzip2();
    i32 DecodeLzma();
    i32 DecodeMethod(u32 method);

    // Fields.
    u32 mode = kZipModeNone;
    u8 storedVariant = 0;
    CMyStream* in = nullptr;
    CMyStream* out = nullptr;
    u16 flags = 0;
    u64 uncompressedSize = 0;
    u64 compressedSize = 0;
    u32 entryTime = kNoEntryTime;

    // Shared decoder state.
    u32 windowPos = 0;
    u32 bitBuf = 0;
    u32 bitCount = 0;
    u64 produced = 0;  // bytes decoded into the window for this entry

    // Work area: the 64 KiB window, then the unshrink prefix table (u16),
    // suffix bytes and decoding stack.
    u8* work = nullptr;
    u8* window = nullptr;
    u16* prefix = nullptr;
    u8* suffix = nullptr;
    u8* stack = nullptr;

    u8* inBuf = nullptr;
    u8* inPtr = nullptr;
    i32 inCount = 0;
    i64 remaining = 0;
    i64 usedBytes = 0;  // set by explode when it returns 5

    // Cached fixed-code tables of inflate (one entry) and the tables in use.
    CHuft* fixedLit = nullptr;
    CHuft* fixedDist = nullptr;
    u32 fixedLitWidth = 0;
    u32 fixedDistWidth = 0;
    const u16* lengthBase = nullptr;
    const u8* lengthExtra = nullptr;
    const u8* distExtra = nullptr;

    u8* unshrinkOut = nullptr;  // unshrink and LZMA output, allocated on their first use

    u32 crcValue = 0xFFFFFFFF;
    u64 outputLimit = kNoLimit;
    u64 written = 0;        // bytes handed to the output stream for this entry
    bool limitHit = false;  // PutData stopped at the output limit

    CZipCryptKeys keys{};
    CZipAesState aes;
};
