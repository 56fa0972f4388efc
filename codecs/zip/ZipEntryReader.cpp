#include "codecs/zip/ZipEntryReader.h"

#include <cstdlib>
#include <cstring>

#include "codecs/compress/Bzip2Stream.h"
#include "codecs/compress/LzmaStreamDecoder.h"
#include "codecs/zip/ZipExplode.h"
#include "codecs/zip/ZipInflate.h"
#include "codecs/zip/ZipUnshrink.h"
#include "core/text/Checksum.h"
#include "streams/stream/CMyStream.h"
#include "streams/stream/SeqStreamAdapters.h"

namespace {

constexpr u32 kChunk = 32768;         // LZMA input pieces
constexpr u32 kLibOut = 131072;       // LZMA output buffer
constexpr u32 kLzmaHeaderSize = 4;    // version (2) and properties length (2)
constexpr u32 kAesFieldId = 0x9901;

u32 Min32(u64 a, u64 b) { return u32(a < b ? a : b); }

// Whether the extra field starts with a WinZip AES field: ID 0x9901, data
// size 7, vendor "AE".
bool IsAesField(const u8* extra, u64 length) {
    return length > 10 && (extra[0] | extra[1] << 8) == kAesFieldId && (extra[2] | extra[3] << 8) == 7 &&
           extra[6] == 'A' && extra[7] == 'E';
}

}  // namespace

void ZipEntryReader::Init(u8 variant) {
    storedVariant = variant;
    work = window = suffix = stack = nullptr;
    prefix = nullptr;
    inBuf = inPtr = nullptr;
    unshrinkOut = nullptr;
    inCount = 0;
    fixedLit = fixedDist = nullptr;
    outputLimit = kNoLimit;
    mode = kZipModeNone;
    aes.HmacInner.Init(1);
    aes.HmacOuter.Init(1);
    AesInitTables(&aes.Aes);
}

void ZipEntryReader::Free() {
    free(inBuf);
    free(unshrinkOut);
    free(work);
    inBuf = inPtr = nullptr;
    unshrinkOut = nullptr;
    work = window = suffix = stack = nullptr;
    prefix = nullptr;
    inCount = 0;
    ZipHuftFree(fixedLit);
    ZipHuftFree(fixedDist);
    fixedLit = fixedDist = nullptr;
}

u32 ZipEntryReader::ReadData(u8* buffer, u32 length) {
    u32 got = 0;
    while (got < length) {
        u32 n = in->Read(buffer + got, length - got);
        if (n == 0) break;
        got += n;
    }
    if (mode == kZipModeTraditional) {
        ZipCryptDecrypt(&keys, buffer, got);
    } else if (mode == kZipModeAes) {
        ZipAesDecrypt(&aes, buffer, got);
    }
    return got;
}

int ZipEntryReader::Refill() {
    if (remaining <= 0) {
        remaining--;
        return -1;
    }
    u32 n = ReadData(inBuf, Min32(u64(remaining), kInputChunk));
    if (n == 0) return -1;
    remaining -= n;
    inPtr = inBuf + 1;
    inCount = i32(n - 1);
    return inBuf[0];
}

u32 ZipEntryReader::PutData(const u8* bytes, u32 length) {
    u32 allowed = length;
    if (outputLimit - written < allowed) {
        allowed = u32(outputLimit - written);
        limitHit = true;
    }
    if (allowed == 0) return 0;
    crcValue = Crc32Update(bytes, allowed, crcValue);
    u32 n = out->Write(bytes, allowed);
    written += n;
    return n;
}

i32 ZipEntryReader::CopyMatch(u32* pos, u32 length, u32 distance) {
    u32 wp = *pos;
    u32 src = (wp - distance) & (kWindowSize - 1);
    while (length > 0) {
        u32 n = length;
        if (n > kWindowSize - wp) n = kWindowSize - wp;
        if (n > kWindowSize - src) n = kWindowSize - src;
        if (src + n <= wp || wp + n <= src) {
            memcpy(window + wp, window + src, n);
        } else {
            for (u32 i = 0; i < n; i++) window[wp + i] = window[src + i];
        }
        wp += n;
        src += n;
        length -= n;
        if (src == kWindowSize) src = 0;
        if (wp == kWindowSize) {
            wp = 0;
            if (Flush(window, kWindowSize) != 0) {
                *pos = wp;
                return kZipWriteError;
            }
        }
    }
    *pos = wp;
    return 0;
}

i32 ZipEntryReader::CopyStored() {
    for (;;) {
        if (inCount == 0) {
            if (Refill() < 0) break;
            inPtr--;  // put the byte Refill took back
            inCount++;
        }
        u32 n = Min32(u32(inCount), kWindowSize - windowPos);
        memcpy(window + windowPos, inPtr, n);
        inPtr += n;
        inCount -= i32(n);
        windowPos += n;
        if (windowPos == kWindowSize) {
            if (Flush(window, kWindowSize) != 0) return kZipWriteError;
            windowPos = 0;
        }
    }
    return Flush(window, windowPos);
}

namespace {

// The entry's compressed bytes (decrypted, never past the entry's size) as
// the source of the bzip2 decoder, and PutData as its sink.
class ZipEntrySource : public CSeqRead {
public:
    explicit ZipEntrySource(ZipEntryReader* reader) : m_reader(reader) {}
    u32 Read(void* buffer, u32 length) override { return m_reader->ReadEntryData(static_cast<u8*>(buffer), length); }

private:
    ZipEntryReader* m_reader;
};

class ZipEntrySink : public CSeqWrite {
public:
    explicit ZipEntrySink(ZipEntryReader* reader) : m_reader(reader) {}
    u32 Write(const void* data, u32 length) override {
        return m_reader->PutData(static_cast<const u8*>(data), length);
    }

private:
    ZipEntryReader* m_reader;
};

}  // namespace

u32 ZipEntryReader::ReadEntryData(u8* buffer, u32 length) {
    if (remaining <= 0) return 0;
    u32 got = ReadData(buffer, Min32(u64(remaining), length));
    remaining -= got;
    return got;
}

// The bzip2 stream decoder of whole files serves here too: streams that
// follow one another decode as one, only calls without progress count
// towards its stall limit (a large entry needs any number of calls), and
// bombs stop at the output limit, whose result Extract reports.
i32 ZipEntryReader::DecodeBzip2() {
    ZipEntrySource source(this);
    ZipEntrySink sink(this);
    // Input that runs out before the stream's end is a truncated entry.
    return Bzip2DecompressSeq(&source, &sink, 0, 0, false) == kBzip2StreamEnd ? kZipOk : kZipLibraryError;
}

i32 ZipEntryReader::DecodeLzma() {
    u8 header[kLzmaHeaderSize];
    if (remaining < i64(kLzmaHeaderSize) || ReadData(header, kLzmaHeaderSize) != kLzmaHeaderSize)
        return kZipLibraryError;
    remaining -= kLzmaHeaderSize;
    LzmaStreamDecoder dec;
    dec.Init();
    // The entry takes at most the smaller of its size and the output limit;
    // the decoder may run one output buffer past that before the excess is
    // cut. Bounding it by as much keeps every result as it is and sizes the
    // window to the entry instead of the stream's declared dictionary.
    u64 bound = uncompressedSize < outputLimit ? uncompressedSize : outputLimit;
    if (bound < LzmaStreamDecoder::kNoLimit - kLibOut) dec.outputLimit = bound + kLibOut;
    u8* chunk = window;
    u8* outBuf = unshrinkOut;
    u64 total = 0;
    while (remaining > 0) {
        u32 got = ReadData(chunk, Min32(u64(remaining), kChunk));
        if (got == 0) break;
        remaining -= got;
        dec.nextIn = chunk;
        dec.inLeft = got;
        do {
            dec.nextOut = outBuf;
            dec.outSpace = kLibOut;
            i32 rc = dec.Decode();
            if (rc < 0) return kZipLibraryError;
            // Never more than the entry's uncompressed size.
            u32 n = Min32(kLibOut - dec.outSpace, uncompressedSize - total);
            if (n != 0 && PutData(outBuf, n) != n) return kZipWriteError;
            total += n;
            if (dec.finished == -1 || total == uncompressedSize) return kZipOk;
        } while (dec.inLeft > 0 || dec.outSpace == 0);
    }
    // The input ended before the stream or the entry's size did: truncated.
    return total == uncompressedSize ? kZipOk : kZipLibraryError;
}

i32 ZipEntryReader::DecodeMethod(u32 method) {
    // Only unshrink and LZMA use the large output area: it is allocated the
    // first time one of them runs (most entries are stored or deflated).
    if ((method == 1 || method == 14) && unshrinkOut == nullptr) {
        unshrinkOut = static_cast<u8*>(malloc(kUnshrinkOutSize + 1));
        if (unshrinkOut == nullptr) return kZipWriteError;
    }
    switch (method) {
        case 0: return CopyStored();
        case 1: return ZipUnshrink(this);
        case 6: return ZipExplode(this);
        case 8: return ZipInflate(this, false);
        case 9: return ZipInflate(this, true);
        case 12: return DecodeBzip2();
        case 14: return DecodeLzma();
        default: return kZipUnsupported;
    }
}

i32 ZipEntryReader::Extract(CMyStream* input, CMyStream* output, u32* crc, const char* password,
                            u64 uncompressed, u64 compressed, u32 method, u16 entryFlags, u32 expectedCrc,
                            const u8* extra, u64 extraLength, u32* modeOut) {
    in = input;
    out = output;
    flags = entryFlags;
    uncompressedSize = uncompressed;
    compressedSize = compressed;
    if (work == nullptr) {
        work = static_cast<u8*>(malloc(kWindowSize + kUnshrinkCodes * (sizeof(u16) + 2)));
        inBuf = static_cast<u8*>(malloc(kInputSize));
        if (work == nullptr || inBuf == nullptr) {
            Free();
            return kZipWriteError;
        }
        window = work;
        prefix = reinterpret_cast<u16*>(work + kWindowSize);
        suffix = work + kWindowSize + kUnshrinkCodes * sizeof(u16);
        stack = suffix + kUnshrinkCodes;
    }
    inPtr = inBuf;
    inCount = 0;
    bitBuf = bitCount = 0;
    windowPos = 0;
    produced = 0;
    written = 0;
    limitHit = false;
    usedBytes = 0;
    remaining = compressed > u64(INT64_MAX) ? INT64_MAX : i64(compressed);
    crcValue = 0xFFFFFFFF;
    mode = kZipModeNone;
    const u32 time = entryTime;  // for this entry only
    entryTime = kNoEntryTime;
    ZipHuftFree(fixedLit);
    ZipHuftFree(fixedDist);
    fixedLit = fixedDist = nullptr;

    bool encrypted = (entryFlags & 1) != 0;
    i32 rc;
    if (!encrypted) {
        rc = DecodeMethod(method);
        if (rc == kZipUnsupported) crcValue = 0xFFFFFFFF;
    } else {
        if (password == nullptr || password[0] == 0) return kZipBadPassword;
        u32 realMethod = method;
        bool usable = true;
        bool refused = false;  // the traditional header's check byte refuses the password
        if (method == 99 && extraLength > 10) {
            if (!IsAesField(extra, extraLength)) {
                usable = false;
            } else {
                mode = kZipModeAes;
                realMethod = u32(extra[9] | extra[10] << 8);
                CSeqReadStream source(input);
                if (!ZipAesBeginRead(&aes, &source, extra, password, nullptr)) return kZipBadPassword;
                // The caller counted the salt; the verifier was already left
                // out. An empty entry holds nothing but the salt.
                i64 salt = i64(ZipAesSaltLength(extra[8]));
                if (remaining < salt) return kZipShortHeader;
                remaining -= salt;
            }
        } else {
            mode = kZipModeTraditional;
            ZipCryptInitKeys(&keys, reinterpret_cast<const u8*>(password), strlen(password));
            u8 header[kZipCryptHeaderSize];
            if (ReadData(header, kZipCryptHeaderSize) != kZipCryptHeaderSize) return kZipShortHeader;
            // The header's last byte repeats the CRC's high byte, or with a
            // data descriptor (flag bit 3) the time's: a wrong password is
            // refused here even when no CRC is known to check afterwards.
            u8 check = header[kZipCryptHeaderSize - 1];
            if ((entryFlags & 8) != 0)
                refused = time != kNoEntryTime && check != u8(time >> 8);
            else
                refused = expectedCrc != 0 && check != u8(expectedCrc >> 24);
        }
        if (refused)
            rc = kZipBadPassword;
        else
            rc = usable ? DecodeMethod(realMethod) : kZipUnsupported;
        if (rc == kZipUnsupported) crcValue = 0xFFFFFFFF;
    }
    u32 reported = ~crcValue;
    *crc = reported;
    ZipHuftFree(fixedLit);
    ZipHuftFree(fixedDist);
    fixedLit = fixedDist = nullptr;

    if (limitHit) {
        rc = kZipOutputTooLarge;
    } else if (encrypted) {
        if (mode == kZipModeAes) {
            // The code covers all encrypted bytes, also those the decoder
            // left unread, so they go through the HMAC before it is checked.
            while (remaining > 0) {
                u32 n = ReadData(window, Min32(u64(remaining), kWindowSize));
                if (n == 0) break;
                remaining -= n;
            }
            u8 stored[kZipAesCodeSize];
            bool complete = input->ReadExact(stored, kZipAesCodeSize);
            if (!ZipAesCheckCode(&aes, stored) || !complete) rc = kZipBadPassword;
        }
        if (expectedCrc != 0 && reported != expectedCrc) rc = kZipBadPassword;
        if (rc == kZipBadPassword) {
            output->Seek(0, 0);
            output->Truncate();
        }
    }
    *modeOut = mode;
    return rc;
}
