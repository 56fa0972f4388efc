// Writing side of CUnZip: adding a member, rewriting the central directory,
// removing a member in place.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codecs/zip/CZipEncoder.h"
#include "core/text/TextCopy.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/TimeRecords.h"
#include "streams/stream/CMyStream.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/SeqStreamAdapters.h"
#include "unpack/zip/CUnZip.h"
#include "unpack/zip/ZipRecords.h"

namespace {

constexpr u32 kNameBuffer = 260;
constexpr u64 kMax32 = 0xFFFFFFFFull;
constexpr u32 kGapChunk = 65536;
// AES entries of this size or less are stored: deflate gains nothing there.
constexpr u64 kAesStoreLimit = 1024;

// Seek returns the position reached, so comparing it with offset catches a failed or clamped seek.
// A length of 0 succeeds without a write.
bool WriteAt(CMyStream* stream, u64 offset, const void* data, u32 length) {
    return stream->Seek(i64(offset), 0) == offset && (length == 0 || stream->Write(data, length) == length);
}

// The item's name made safe and converted to ZIP bytes; 0 when nothing is left.
u32 ZipNameOf(const wchar_t* name, char* out) {
    // The copy starts as the shared empty string, which must not be freed; only a pointer that
    // CopyWideString replaced is heap memory. The copy is needed because MakeSafeItemName edits
    // its argument in place.
    wchar_t* copy = const_cast<wchar_t*>(g_EmptyWideString);
    CopyWideString(&copy, name);
    MakeSafeItemName(copy);
    u32 length = WideToZipName(copy, out, kNameBuffer);
    if (copy != g_EmptyWideString) free(copy);
    return length;
}

void DosTimeOf(const u64* fileTime, u16* date, u16* time) {
    FILETIME ft;
    // A null file time means the current time.
    if (fileTime != nullptr) ft = U64ToFileTime(*fileTime);
    else GetSystemTimeAsFileTime(&ft);
    if (!FileTimeToDosDateTime(&ft, date, time)) {
        *date = 0x21;  // 1980-01-01: the earliest the format holds
        *time = 0;
    }
}

// The encoder of this thread, made on its first member and reused by every
// later one (Init resets it): it is about 400 KiB, and a fresh one for each
// member costs more in allocation and first-touch page faults than most
// members take to compress.
CZipEncoder* ThreadEncoder() {
    // One encoder per thread needs no lock, but its counters and CRC hold only until the next Init
    // on the same thread, so AddItem reads them before it returns.
    thread_local std::unique_ptr<CZipEncoder> t_encoder;
    if (!t_encoder) t_encoder.reset(new CZipEncoder);
    return t_encoder.get();
}

}  // namespace

// The new member is written over the old central directory: a blank local header, the name, the
// packed data, then the header again with its real values. The directory is then rebuilt behind it
// from the item records. Until m_directoryOffset moves, a failure can be undone by writing the old
// directory back at its old place.
i32 CUnZip::AddItem(CMyStream* data, const wchar_t* name, const u64* fileTime, const char* password, u64* count,
                    u32 encryptionMethod) {
    if (name == nullptr) return kUnpackNoItemName;
    if (data == nullptr) return kUnpackNoInput;
    char zipName[kNameBuffer];
    u32 nameLength = ZipNameOf(name, zipName);
    if (nameLength == 0) return kUnpackNoItemName;
    // An empty password counts as none, so the member is written unencrypted.
    if (password != nullptr && password[0] == 0) password = nullptr;
    u64 dataSize = data->GetSize();
    if (dataSize == CMyStream::kSeekFailed) return kUnpackReadError;
    // Without ZIP64 records every size and offset must stay 32-bit.
    if (dataSize > kMax32 || m_directoryOffset > kMax32) return kUnpackOverflow;

    u64 start = m_directoryOffset;
    // Sizes and CRC are known only after compression, so zeros hold the place of the 30-byte
    // header for now.
    u8 local[kZipLocalSize] = {};
    if (!WriteAt(m_input, start, local, kZipLocalSize) || m_input->Write(zipName, nameLength) != nameLength) {
        WriteCentralDirectory();
        return kUnpackWriteError;
    }
    bool aes = password != nullptr && encryptionMethod == CZipEncoder::kModeAes;
    // With a password, any encryptionMethod other than kModeAes selects the traditional cipher.
    u32 mode = password == nullptr ? CZipEncoder::kModeNone : aes ? CZipEncoder::kModeAes
                                                                   : CZipEncoder::kModeTraditional;
    // Code 3 is deflate with flag bit 2. Compress gets the address of code, and the method field
    // is derived from the value it holds afterwards.
    u32 code = 3;
    u32 crc = 0;
    if (aes) {
        code = dataSize <= kAesStoreLimit ? 0 : 8;
    } else {
        crc = data->CalcCrc32(false);  // the traditional header needs it
    }
    std::unique_ptr<CMyStreamBuf> extra(new CMyStreamBuf(32768, CMyStreamBuf::kUnlimited, 0, 0, 0));
    CZipEncoder* encoder = ThreadEncoder();
    encoder->Init(mode);
    // The CRC pass reads through the data, so the stream has to go back to its first byte before
    // it is compressed.
    data->Seek(0, 0);
    CSeqReadStream source(data);
    CSeqWriteStream sink(m_input);
    CSeqWriteStream extraSink(extra.get());
    i32 rc = encoder->Compress(&source, &sink, &code, password, &extraSink, crc);
    // The sink writes straight into the archive, so its position now is the end of the packed data
    // and the place for the new directory.
    u64 end = m_input->Seek(0, 1);
    // An input count other than dataSize means the source did not deliver the length measured at
    // the start, so the member is given up even if the encoder reported success.
    if (rc != 0 || end == CMyStream::kSeekFailed || encoder->m_inCount != dataSize) {
        WriteCentralDirectory();  // the old directory again: the archive stays whole
        return kUnpackWriteError;
    }
    // A start that fits in 32 bits does not ensure that the end does: 4294967000 plus 1000 packed
    // bytes passes the limit of 4294967295. The end matters because it becomes the directory
    // offset in the end record.
    if (end > kMax32 || encoder->m_outCount > kMax32) {
        WriteCentralDirectory();
        return kUnpackOverflow;
    }

    u32 method;
    u16 flags;
    // An AES entry has method 99 whether its data was stored or deflated.
    ZipMethodFromCode(aes ? 99 : code, &method, &flags);
    if (password != nullptr) flags |= 1;
    u16 date, time;
    DosTimeOf(fileTime, &date, &time);
    // The CRC field stays zero for AES in both the local and the central header.
    u32 crcField = aes ? 0 : encoder->m_crc;
    ZipPut32(local, kZipLocalSignature);
    ZipPut16(local + 4, 20);
    ZipPut16(local + 6, flags);
    ZipPut16(local + 8, method);
    ZipPut16(local + 10, time);
    ZipPut16(local + 12, date);
    ZipPut32(local + 14, crcField);
    ZipPut32(local + 18, u32(encoder->m_outCount));
    ZipPut32(local + 22, u32(encoder->m_inCount));
    ZipPut16(local + 26, nameLength);
    // With AES the encoder wrote the 11-byte extra record after the name.
    ZipPut16(local + 28, aes ? 11 : 0);
    // This fills in the header reserved at start, now that every value is known.
    if (!WriteAt(m_input, start, local, kZipLocalSize)) {
        WriteCentralDirectory();
        return kUnpackWriteError;
    }
    m_input->Seek(i64(end), 0);
    // From here on the member counts as part of the archive: a directory written now goes behind
    // it instead of over it.
    m_directoryOffset = end;

    // This header is not written to the stream itself. It only feeds AppendItemFromCentral, so
    // that a new member gets its record the same way as a listed one; WriteCentralDirectory later
    // builds the stored bytes from that record.
    u8 central[kZipCentralSize] = {};
    ZipPut32(central, kZipCentralSignature);
    ZipPut16(central + 4, 20);
    ZipPut16(central + 6, 20);
    ZipPut16(central + 8, flags);
    ZipPut16(central + 10, method);
    ZipPut16(central + 12, time);
    ZipPut16(central + 14, date);
    ZipPut32(central + 16, crcField);
    ZipPut32(central + 20, u32(encoder->m_outCount));
    ZipPut32(central + 24, u32(encoder->m_inCount));
    ZipPut16(central + 28, nameLength);
    ZipPut32(central + 38, 0x20);
    // The entry points at the local header, not at the packed data behind it.
    ZipPut32(central + 42, u32(start));
    u64 extraSize = extra->GetSize();
    // A filled extra buffer is handed over with release, since the item needs it whenever the
    // directory is rewritten; an empty one stays with the unique_ptr and is freed here.
    if (!AppendItemFromCentral(central, zipName, extraSize != 0 ? extra.release() : nullptr)) return kUnpackNoMemory;
    // The record keeps the name as written, byte for character, so that
    // rewriting the directory writes the same bytes again.
    wchar_t written[kNameBuffer];
    // The bound includes the terminator. It fits because ZipNameOf returns at most 259 bytes.
    for (u32 i = 0; i <= nameLength; i++) written[i] = wchar_t(u8(zipName[i]));
    ItemAt(GetItemCount() - 1)->SetName(written);
    rc = WriteCentralDirectory();
    *count = GetItemCount();
    return rc;
}

// Builds the whole directory anew from the item records at m_directoryOffset, so that offset and
// the records must be right before the call. AddItem uses it both to finish a new member and to
// restore the directory after a failure.
i32 CUnZip::WriteCentralDirectory() {
    if (m_input->Seek(i64(m_directoryOffset), 0) != m_directoryOffset) return kUnpackWriteError;
    u64 written = 0;
    bool ok = true;
    for (u64 i = 0; ok && i < GetItemCount(); i++) {
        ZIPLIBITEM64* item = ItemAt(i);
        char name[kNameBuffer];
        u32 nameLength = WideToZipName(item->name, name, kNameBuffer);
        u64 extraSize = item->attached != nullptr ? item->attached->GetSize() : 0;
        // The length field has 16 bits, so an extra block above 65535 bytes is left out whole
        // rather than cut in the middle of a record.
        if (extraSize > 0xFFFF) extraSize = 0;
        // Item records keep the codec's packed size: the traditional header
        // (or AES verifier and code) is counted back in.
        u64 packed = item->GetPackedSize() + ((item->flags & 1) ? 12 : 0);
        u8 central[kZipCentralSize] = {};
        ZipPut32(central, kZipCentralSignature);
        ZipPut16(central + 4, 20);
        ZipPut16(central + 6, 20);
        ZipPut16(central + 8, item->flags);
        ZipPut16(central + 10, item->method);
        ZipPut16(central + 12, item->time);
        ZipPut16(central + 14, item->date);
        ZipPut32(central + 16, item->crc);
        ZipPut32(central + 20, u32(packed));
        ZipPut32(central + 24, u32(item->GetSize()));
        ZipPut16(central + 28, nameLength);
        ZipPut16(central + 30, u32(extraSize));
        ZipPut32(central + 38, 0x20);
        ZipPut32(central + 42, u32(item->GetDataOffset()));
        ok = m_input->Write(central, kZipCentralSize) == kZipCentralSize &&
             (nameLength == 0 || m_input->Write(name, nameLength) == nameLength);
        if (ok && extraSize != 0) {
            // CopyTo reads from the current position, so the block is rewound for each rewrite of
            // the directory.
            item->attached->Seek(0, 0);
            ok = item->attached->CopyTo(m_input, extraSize) == extraSize;
        }
        written += kZipCentralSize + nameLength + extraSize;
    }
    u8 end[kZipEndSize] = {};
    ZipPut32(end, kZipEndSignature);
    ZipPut16(end + 8, u32(GetItemCount()));
    ZipPut16(end + 10, u32(GetItemCount()));
    ZipPut32(end + 12, u32(written));
    ZipPut32(end + 16, u32(m_directoryOffset));
    ok = ok && m_input->Write(end, kZipEndSize) == kZipEndSize;
    // Cuts off what may remain behind the end record, such as the tail of an abandoned member. The
    // call stands before "&& ok" so that it runs even after a failed write; the flush below does
    // the same.
    ok = m_input->Truncate() && ok;
    ok = m_input->Flush() >= 0 && ok;
    return ok ? kUnpackOk : kUnpackWriteError;
}

// Edits the directory in place first, then closes two gaps, the member's directory entry and its
// data, and lists the archive again to renew the items.
i32 CUnZip::DeleteItem(u64 index, u64* count) {
    ZIPLIBITEM64* item = ItemAt(index);
    m_current = item;
    if (item == nullptr) return kUnpackDecodeError;
    u64 start = item->GetDataOffset();
    u64 end = m_directoryOffset;
    // The removed part reaches to the next item's local header, or to the directory for the last
    // item, so it takes along whatever lies between. With items at 0 and 500 and the directory at
    // 900, deleting the first removes 500 bytes and deleting the second 400. This relies on items
    // in ascending offset order; a negative span is refused.
    if (index + 1 < GetItemCount()) end = ItemAt(index + 1)->GetDataOffset();
    if (end < start || m_directoryOffset == 0) return kUnpackBadDirectory;
    u64 removedLength = end - start;

    // Walk the directory: find the item's entry by its local offset, move
    // the offsets of the entries behind the removed part down.
    u64 position = m_directoryOffset;
    u64 removedAt = 0, removedSize = 0, keptSize = 0, kept = 0;
    bool found = false;
    // The walk ends at the first record without a central signature, normally the end record, and
    // position then marks where the new end record goes.
    for (;;) {
        u8 central[kZipCentralSize];
        if (m_input->Seek(i64(position), 0) != position || !m_input->ReadExact(central, 4) ||
            ZipLe32(central) != kZipCentralSignature || !m_input->ReadExact(central + 4, kZipCentralSize - 4))
            break;
        u64 length = kZipCentralSize + u64(ZipLe16(central + 28)) + ZipLe16(central + 30) + ZipLe16(central + 32);
        // Stored offsets may be relative to the start of the ZIP data; adding m_prefixDelta gives
        // stream positions, as the items hold them.
        u64 local = ZipLe32(central + 42) + u64(m_prefixDelta);
        if (!found && local == start) {
            found = true;
            removedAt = position;
            removedSize = length;
        } else {
            if (local > start) {
                u8 moved[4];
                // The stored value is lowered without the prefix, so it stays relative: 800
                // becomes 300 when 500 bytes go.
                ZipPut32(moved, u32(ZipLe32(central + 42) - removedLength));
                if (!WriteAt(m_input, position + 42, moved, 4)) return kUnpackWriteError;
            }
            keptSize += length;
            kept++;
        }
        position += length;
    }
    if (!found) return kUnpackBadDirectory;
    u8 record[kZipEndSize] = {};
    ZipPut32(record, kZipEndSignature);
    ZipPut16(record + 8, u32(kept));
    ZipPut16(record + 10, u32(kept));
    ZipPut32(record + 12, u32(keptSize));
    // This is where the directory will start once the member's data is gone, written ahead of the
    // move.
    ZipPut32(record + 16, u32(m_directoryOffset - u64(m_prefixDelta) - removedLength));
    if (!WriteAt(m_input, position, record, kZipEndSize) || !m_input->Truncate()) return kUnpackWriteError;
    // The directory entry lies behind the member's data, so its gap is closed first. The other
    // order would shift the entry and make removedAt wrong.
    i32 rc = CloseGap(removedAt, removedSize);
    if (rc == kUnpackOk) rc = CloseGap(start, removedLength);
    if (rc != kUnpackOk) return rc;
    if (m_input->Flush() < 0) return kUnpackWriteError;
    // Items, cache and offsets all describe the old layout, and m_current points at a record of
    // the cleared list, so everything is reset before List reads the archive again.
    ClearItems();
    ClearCentralCache();
    m_current = nullptr;
    m_directoryOffset = 0;
    m_prefixDelta = 0;
    rc = List(m_zipDataOffset);
    *count = GetItemCount();
    return rc;
}

// Moves everything behind the gap down by length and cuts the stream. Chunks go in ascending
// order, so each write lands only on bytes already read, even when the gap is smaller than a
// chunk.
i32 CUnZip::CloseGap(u64 start, u64 length) {
    if (length == 0) return kUnpackOk;
    u64 size = m_input->GetSize();
    if (size == CMyStream::kSeekFailed || start + length > size) return kUnpackWriteError;
    std::unique_ptr<u8[]> chunk(new u8[kGapChunk]);
    for (u64 from = start + length; from < size;) {
        u32 n = size - from < kGapChunk ? u32(size - from) : kGapChunk;
        if (m_input->Seek(i64(from), 0) != from || !m_input->ReadExact(chunk.get(), n)) return kUnpackReadError;
        if (!WriteAt(m_input, from - length, chunk.get(), n)) return kUnpackWriteError;
        from += n;
    }
    if (m_input->Seek(i64(size - length), 0) != size - length || !m_input->Truncate()) return kUnpackWriteError;
    return kUnpackOk;
}
