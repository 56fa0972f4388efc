// libFuzzer target: ZIP entries through the entry reader, fed three ways,
// and every entry that decodes written back through our own ZIP writer and
// read again.
//
// Input that starts with a local header signature ("PK\3\4") is a ZIP file
// as zip, 7z or Python write it:
// - the unpacker reads it as it reads any archive (CUnZip: local headers,
//   the central directory for sizes a data descriptor leaves open, the
//   signature search past damage) and extracts up to 16 items with the
//   password "secret";
// - the harness walks the local headers itself for what the unpacker leaves
//   to others: entries with a ZIP64 extra field (sizes of 0xFFFFFFFF, in the
//   descriptor too) and WinZip AES fields that are not first in the extra
//   field.
//
// Any other input is one raw entry: the first byte picks the method (bits
// 0-2), the encryption flag (bit 3), the password (bit 4), an expected CRC
// (bit 5) and explode's flags (bits 6-7); with method 99 the next 11 bytes
// are the local extra field; the rest is the entry's data.
//
// Output is capped at 1 MiB. Nothing may crash, leak or read out of bounds;
// the result must be one the reader can give; a wrong-password result leaves
// no output; a stored entry decodes to its own bytes. An entry that decoded
// (up to 64 KiB) goes through the writer (deflated or stored, in the clear,
// traditionally encrypted or WinZip AES, as the top bits of its CRC pick)
// into a fresh archive, which the unpacker must list as one item that gives
// the same bytes and CRC again: anything else is a fault of the writer, the
// encoder or the reader, and aborts.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/zip/CZipEncoder.h"
#include "codecs/zip/ZipEntryReader.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/zip/CUnZip.h"

namespace {

constexpr u64 kLimit = 1u << 20;
constexpr u64 kRoundTripLimit = 64u << 10;  // the encoder is slow under the sanitizers
constexpr u64 kUncompressed = 200000;       // bounds explode and LZMA in raw entries
constexpr u32 kMethods[8] = {0, 1, 6, 8, 9, 12, 14, 99};
constexpr u32 kLocalHeaderSize = 30;
constexpr u32 kMaxEntries = 16;
constexpr u32 kEncryptionOverhead = 12;  // traditional header, or AES verifier and code
constexpr u64 kFileTime = 0x01D5000000000000ull;
const char kPassword[] = "secret";

bool Allowed(i32 rc) {
    switch (rc) {
        case kZipOk: case 1: case 2: case 3: case 4: case 5:
        case kZipDataError: case kZipUnsupported: case kZipWriteError: case kZipShortHeader:
        case kZipOutputTooLarge: case kZipBadPassword: case kZipLibraryError:
            return true;
        default:
            return false;
    }
}

u16 Le16(const u8* p) { return u16(p[0] | p[1] << 8); }
u32 Le32(const u8* p) { return u32(Le16(p)) | u32(Le16(p + 2)) << 16; }
u64 Le64(const u8* p) { return u64(Le32(p)) | u64(Le32(p + 4)) << 32; }

CMyStreamBuf* NewOutput() { return new CMyStreamBuf(32768, CMyStreamBuf::kUnlimited, 0, 0, 0); }

// The whole content of a stream, in a malloc'd block (null for none).
u8* ContentOf(CMyStream* stream, u64 size) {
    if (size == 0) return nullptr;
    u8* bytes = static_cast<u8*>(malloc(size));
    if (stream->Seek(0, 0) != 0 || !stream->ReadExact(bytes, u32(size))) abort();
    return bytes;
}

// Writes plain (whose CRC-32 the reader gave as crc) as the one member of a
// new archive, lists it and extracts it again: same bytes, same CRC.
void RoundTrip(CMyStream* decoded, u32 crc) {
    u64 size = decoded->GetSize();
    if (size > kRoundTripLimit) return;
    u32 choice = crc >> 29;  // 0-4 in the clear, 5-6 traditional, 7 AES
    const char* password = choice >= 5 ? kPassword : nullptr;
    u32 encryption = choice == 7 ? CZipEncoder::kModeAes : CZipEncoder::kModeTraditional;
    CMyStreamBuf* archive = NewOutput();
    {
        CUnZip writer(archive, 0);
        u64 count = 0;
        decoded->Seek(0, 0);
        if (writer.AddItem(decoded, L"entry.bin", &kFileTime, password, &count, encryption) != kUnpackOk ||
            count != 1)
            abort();
    }
    CUnZip reader(archive, 0);
    reader.SetPassword(password);
    reader.m_userValue = kLimit;
    u64 count = 0;
    if (reader.Open(&count) != kUnpackOk || count != 1) abort();
    CMyStreamBuf* again = NewOutput();
    u32 crcAgain = 0, kind = 0;
    if (reader.Extract(0, again, &crcAgain, &kind) != kUnpackOk) abort();
    if (again->GetSize() != size || kind != (password == nullptr ? 0 : encryption)) abort();
    // AES entries carry no CRC: the reader still computes it.
    if (crcAgain != crc) abort();
    u8* first = ContentOf(decoded, size);
    u8* second = ContentOf(again, size);
    if (size != 0 && memcmp(first, second, size) != 0) abort();
    free(first);
    free(second);
    delete again;
    delete archive;
}

// Decodes one entry into a fresh output and checks what the reader promises.
// data/size is the stream from the entry's data to the end of the input;
// stored is how many of those bytes the entry holds, for stored entries.
void ExtractOne(ZipEntryReader* reader, const u8* data, size_t size, const char* password, u64 uncompressed,
                u64 compressed, u32 method, u16 flags, u32 expectedCrc, const u8* extra, u64 extraLength) {
    CMyStreamStaticBuffer in(data, size);
    CMyStreamBuf* out = NewOutput();
    u32 crc, mode;
    i32 rc = reader->Extract(&in, out, &crc, password, uncompressed, compressed, method, flags, expectedCrc, extra,
                             extraLength, &mode);
    if (!Allowed(rc)) abort();
    if (rc == kZipBadPassword && out->GetSize() != 0) abort();
    if (out->GetSize() > kLimit) abort();
    if (rc == kZipOk && method == 0 && (flags & 1) == 0) {
        // Stored in the clear: the entry's own bytes, as many as there are.
        u64 expected = compressed < size ? compressed : size;
        u8* got = ContentOf(out, out->GetSize());
        if (out->GetSize() != expected || (expected != 0 && memcmp(got, data, expected) != 0)) abort();
        free(got);
    }
    if (rc == kZipOk) RoundTrip(out, crc);
    delete out;
}

void RawEntry(ZipEntryReader* reader, const u8* data, size_t size) {
    u32 method = kMethods[data[0] & 7];
    bool encrypted = data[0] & 8;
    u16 flags = u16((encrypted ? 1 : 0) | ((data[0] >> 5) & 6));
    const char* password = (data[0] & 0x10) ? kPassword : "";
    u32 expectedCrc = (data[0] & 0x20) ? 0x1234567u : 0;
    data++;
    size--;
    const u8* extra = nullptr;
    u64 extraLength = 0;
    if (method == 99 && size >= 11) {
        extra = data;
        extraLength = 11;
        data += 11;
        size -= 11;
    }
    u64 compressed = size >= 12 && encrypted ? size - 12 : size;
    ExtractOne(reader, data, size, password, kUncompressed, compressed, method, flags, expectedCrc, extra,
               extraLength);
}

// The extra field's sub-field with the given ID (its 4-byte header
// included), or null.
const u8* FindExtra(const u8* extra, u32 length, u16 id, u32* fieldLength) {
    u32 at = 0;
    while (at + 4 <= length) {
        u32 dataLength = Le16(extra + at + 2);
        if (at + 4 + dataLength > length) return nullptr;
        if (Le16(extra + at) == id) {
            *fieldLength = 4 + dataLength;
            return extra + at;
        }
        at += 4 + dataLength;
    }
    return nullptr;
}

const u8* FindSignature(const u8* from, const u8* end, const char* signature) {
    for (const u8* p = from; p + 4 <= end; p++)
        if (memcmp(p, signature, 4) == 0) return p;
    return nullptr;
}

// Walks the local headers of a ZIP file and extracts the entries the
// unpacker does not read by itself (see the top).
void ZipFile(ZipEntryReader* reader, const u8* data, size_t size) {
    const u8* end = data + size;
    const u8* p = data;
    for (u32 n = 0; n < kMaxEntries && end - p >= kLocalHeaderSize && memcmp(p, "PK\3\4", 4) == 0; n++) {
        u16 flags = Le16(p + 6);
        u32 method = Le16(p + 8);
        u16 time = Le16(p + 10);
        u32 crc = Le32(p + 14);
        u64 compressed = Le32(p + 18);
        u64 uncompressed = Le32(p + 22);
        u32 nameLength = Le16(p + 26);
        u32 extraLength = Le16(p + 28);
        const u8* extra = p + kLocalHeaderSize + nameLength;
        const u8* body = extra + extraLength;
        if (body > end) return;
        u32 fieldLength = 0;
        const u8* zip64 = FindExtra(extra, extraLength, 0x0001, &fieldLength);
        if (zip64 != nullptr) {
            // Only the sizes that are 0xFFFFFFFF stand in the field, in order.
            u32 at = 4;
            if (uncompressed == 0xFFFFFFFFu && at + 8 <= fieldLength) {
                uncompressed = Le64(zip64 + at);
                at += 8;
            }
            if (compressed == 0xFFFFFFFFu && at + 8 <= fieldLength) compressed = Le64(zip64 + at);
        }
        const u8* next = nullptr;
        if ((flags & 8) != 0 && compressed == 0) {
            // Sizes and CRC follow the data in a descriptor.
            const u8* descriptor = FindSignature(body, end, "PK\7\x08");
            const u8* stop = descriptor != nullptr ? descriptor : end;
            compressed = u64(stop - body);
            if (descriptor != nullptr && end - descriptor >= 16) {
                crc = Le32(descriptor + 4);
                uncompressed = Le32(descriptor + 12);
                next = descriptor + 16;
                if (zip64 != nullptr && end - descriptor >= 24) {
                    uncompressed = Le64(descriptor + 16);
                    next = descriptor + 24;
                }
            }
        }
        u64 available = u64(end - body);
        u64 inEntry = compressed < available ? compressed : available;
        if (next == nullptr) next = body + inEntry;
        const u8* aes = FindExtra(extra, extraLength, 0x9901, &fieldLength);
        if (zip64 != nullptr || (aes != nullptr && aes != extra)) {
            const u8* entryExtra = aes != nullptr ? aes : extra;
            u32 entryExtraLength = aes != nullptr ? fieldLength : extraLength;
            u64 declared = compressed;
            if ((flags & 1) != 0) declared = declared >= kEncryptionOverhead ? declared - kEncryptionOverhead : 0;
            if ((flags & 8) != 0) reader->SetEntryTime(time);
            // The data stream holds the rest of the file: the reader must
            // stop at the declared size by itself.
            ExtractOne(reader, body, size_t(end - body), kPassword, uncompressed, declared, method, flags, crc,
                       entryExtra, entryExtraLength);
        }
        p = next;
    }
}

// The archive as the unpacker lists and extracts it.
void Unpacker(const u8* data, size_t size) {
    CMyStreamStaticBuffer in(data, size);
    CUnZip zip(&in, 0);
    zip.m_userValue = kLimit;
    zip.SetPassword(kPassword);
    u32 warnings = 0;
    zip.SetWarningWord(&warnings);
    u64 count = 0;
    zip.Open(&count);
    for (u64 i = 0; i < count && i < kMaxEntries; i++) {
        CMyStreamBuf* out = NewOutput();
        u32 crc = 0, kind = 0;
        i32 rc = zip.Extract(i, out, &crc, &kind);
        if (out->GetSize() > kLimit) abort();
        if (rc == kUnpackOk) RoundTrip(out, crc);
        delete out;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    ZipEntryReader reader;
    reader.Init(0);
    reader.SetOutputLimit(kLimit);
    if (size >= 4 && memcmp(data, "PK\3\4", 4) == 0) {
        Unpacker(data, size);
        ZipFile(&reader, data, size);
    } else {
        RawEntry(&reader, data, size);
    }
    reader.Free();
    return 0;
}
