#include "unpack/nsis/CUnpackNsis.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "codecs/compress/Bzip2Stream.h"
#include "codecs/zip/ZipEntryReader.h"
#include "core/containers/CMyHashTable.h"
#include "core/text/Charset.h"
#include "core/text/TextCopy.h"
#include "streams/stream/CMyStreamMixed.h"
#include "streams/stream/CMyStreamWindow.h"
#include "unpack/nsis/NsisSink.h"

namespace {

constexpr u32 kFirstHeaderSize = 28;
constexpr u64 kMaxDataLength = 0x3FFFFFFF;
constexpr u64 kMaxSolidLength = 0x2000000;  // compressed bytes of a solid installer
constexpr u32 kMaxHeaderLength = 0x2000000;
// Decoded solid bytes kept in memory before the cache moves to a temporary
// file. Small: the pages of a file rewritten for each installer cost less
// than as many fresh heap pages (faulted in, then returned), and a 47 MB
// installer extracted a third faster with 1 MiB than with 8 MiB.
constexpr u64 kCacheMemory = 1 << 20;
constexpr u32 kMinHeader = 60;
constexpr u32 kCommandSize = 28;
constexpr u32 kCmdCreateDir = 11, kCmdExtractFile = 20;
// Stored deflate blocks of makensis carry their NLEN word as in zlib.
constexpr u8 kStoredVariant = 0;

u32 Le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

}  // namespace

bool IsLzmaPropertiesAt(const u8* bytes, u32* dictionary) {
    if (bytes[0] != 0x5D || bytes[1] != 0 || bytes[2] != 0 || bytes[5] != 0) return false;
    if (dictionary != nullptr) *dictionary = Le32(bytes + 1);
    return true;
}

CUnpackNsis::~CUnpackNsis() {
    free(m_header);
    delete m_solidCache;
}

bool CUnpackNsis::ChooseLayout() {
    const u8* f = m_first;
    u32 word = Le32(f + 28);
    u32 headerLength = Le32(f + 20);
    m_solid = true;
    m_lzmaFlag = 0;
    if (word == headerLength) {
        m_solid = false;
        m_method = 0;
    } else if (IsLzmaPropertiesAt(f + 28, nullptr)) {
        m_method = 3;
    } else if (IsLzmaPropertiesAt(f + 29, nullptr)) {
        m_method = 3, m_lzmaFlag = 1;
    } else if (IsLzmaPropertiesAt(f + 32, nullptr)) {
        m_method = 3, m_solid = false;
    } else if (IsLzmaPropertiesAt(f + 33, nullptr)) {
        m_method = 3, m_solid = false, m_lzmaFlag = 1;
    } else if ((word & 0x80000000u) && (word & 0x7FFFFFFF) <= 2ull * headerLength) {
        m_solid = false;
        m_method = f[32] == '1' ? 2 : 1;
    } else {
        m_method = f[28] == '1' ? 2 : 1;
    }
    return true;
}

i32 CUnpackNsis::DecodeMethod(CMyStream* source, u64 compressedSize, CMyStream* target, u64 limit,
                              u8 storedVariant) {
    switch (m_method) {
        case 0: {
            u8 block[8192];
            u64 left = compressedSize, copied = 0;
            while (left > 0) {
                u32 n = left < sizeof(block) ? u32(left) : u32(sizeof(block));
                u32 got = source->Read(block, n);
                if (got == 0) break;
                if (copied + got > limit) return kUnpackOverflow;
                if (target->Write(block, got) != got) return kUnpackWriteError;
                copied += got;
                left -= got;
            }
            if (left != 0 && copied != 0) return kUnpackDecodeError;  // the block is cut short
            return copied != 0 ? kUnpackOk : -1;
        }
        case 1: {
            ZipEntryReader reader;
            reader.Init(storedVariant);
            reader.SetOutputLimit(limit);
            u32 crc = 0, mode = 0;
            i32 rc = reader.Extract(source, target, &crc, nullptr, ~0ull, compressedSize, 8, 0, 0, nullptr, 0, &mode);
            reader.Free();
            return rc;
        }
        case 2:
            return Bzip2DecompressStream(source, target, 0, 0, true, limit) == kBzip2StreamEnd ? kUnpackOk : -1;
        case 3: {
            if (m_lzmaFlag != 0) {
                // A flag byte before the properties (an x86 filter, which
                // this reader does not apply): decoding starts after it.
                u8 flag;
                if (source->Read(&flag, 1) != 1) return -1;
            }
            return source->LzmaDecodeTo(target, limit);
        }
        default: return -1;
    }
}

i32 CUnpackNsis::DecodeSolid(NsisSink* sink) {
    CMyStreamWindow window;
    if (!window.Attach(m_input, m_dataStart, m_dataLength - kFirstHeaderSize)) return -1;
    // The sink ends the decoder once it has what it wants (a short write);
    // the data up to there is what counts.
    i32 rc = DecodeMethod(&window, m_dataLength - kFirstHeaderSize, sink, ~0ull, kStoredVariant);
    if (sink->Overflow()) return kUnpackOverflow;
    if (sink->WriteFailed()) return kUnpackWriteError;
    if (sink->Done()) return kUnpackOk;
    return rc != kUnpackOk ? rc : -1;
}

i32 CUnpackNsis::ExtractBlock(CMyStream* output, i32 blockOffset, u8 storedVariant) {
    if (blockOffset == kScriptBlock) {
        WriteScript(output);
        return kUnpackOk;
    }
    if (m_solid && blockOffset != kHeaderBlock) return CopyCachedBlock(output, blockOffset);
    if (m_solid) {
        u64 skip = 0;
        NsisSink sink;
        sink.Copy(skip, true, 0, output, nullptr, 0, m_userValue);
        // The data ending before the block does is damage, not a shorter file.
        i32 rc = DecodeSolid(&sink);
        if (rc != kUnpackOk) return rc == -1 ? kUnpackDecodeError : rc;
        return sink.Copied() != 0 ? kUnpackOk : kUnpackDecodeError;
    }
    u64 pos = m_dataStart + (blockOffset == kHeaderBlock ? 0 : u64(m_headerBlockWord) + 4 + u32(blockOffset));
    u8 sizeWord[4];
    if (m_input->Seek(i64(pos), 0) != pos || !m_input->ReadExact(sizeWord, 4)) return -12;
    u32 size = Le32(sizeWord);
    CMyStreamWindow window;
    if (!window.Attach(m_input, pos + 4, size & 0x7FFFFFFF)) return -12;
    u32 method = m_method;
    if (!(size & 0x80000000u)) m_method = 0;  // stored block
    i32 rc = DecodeMethod(&window, size & 0x7FFFFFFF, output, m_userValue, storedVariant);
    m_method = method;
    if (rc == kZipOutputTooLarge) rc = kUnpackOverflow;
    return rc;
}

i32 CUnpackNsis::FillSolidCache() {
    if (m_solidCache != nullptr && (!m_cacheCut || m_cacheLimit >= m_userValue)) return kUnpackOk;
    delete m_solidCache;
    const char* dir = getenv("TMPDIR");
    m_solidCache = new (std::nothrow) CMyStreamMixed(dir != nullptr && *dir != 0 ? dir : "/tmp", kCacheMemory,
                                                     CMyStreamMixed::kNoCap);
    if (m_solidCache == nullptr) return kUnpackNoMemory;
    // The decoded bytes in front of an item count against the output limit
    // as much as its own: an installer cannot make the reader decode more.
    NsisSink sink;
    sink.Copy(0, false, ~0ull, m_solidCache, nullptr, 0, m_userValue);
    CMyStreamWindow window;
    if (window.Attach(m_input, m_dataStart, m_dataLength - kFirstHeaderSize))
        DecodeMethod(&window, m_dataLength - kFirstHeaderSize, &sink, ~0ull, kStoredVariant);
    // A decoder error only ends the data: items behind it fail when copied.
    m_cacheCut = sink.Overflow();
    m_cacheLimit = m_userValue;
    if (sink.WriteFailed()) {
        delete m_solidCache;
        m_solidCache = nullptr;
        return kUnpackWriteError;
    }
    return kUnpackOk;
}

i32 CUnpackNsis::CopyCachedBlock(CMyStream* output, i32 blockOffset) {
    i32 rc = FillSolidCache();
    if (rc != kUnpackOk) return rc;
    i32 missing = m_cacheCut ? kUnpackOverflow : kUnpackDecodeError;
    u64 have = m_solidCache->GetSize();
    u64 at = u64(m_headerLength) + 4 + u32(blockOffset);
    u8 word[4];
    if (at + 4 > have || m_solidCache->Seek(i64(at), 0) != at || !m_solidCache->ReadExact(word, 4)) return missing;
    u64 size = Le32(word) & 0x7FFFFFFF;
    // The bytes decoded in front of the file count against the limit too.
    if (at + 4 + size > m_userValue) return kUnpackOverflow;
    if (size == 0 || at + 4 + size > have) return missing;
    u8 piece[65536];
    for (u64 left = size; left != 0;) {
        u32 n = left < sizeof(piece) ? u32(left) : u32(sizeof(piece));
        if (!m_solidCache->ReadExact(piece, n)) return kUnpackDecodeError;
        if (output->Write(piece, n) != n) return kUnpackWriteError;
        left -= n;
    }
    return kUnpackOk;
}

u32 CUnpackNsis::HeaderWord(u64 offset) const {
    return offset + 4 <= m_headerLength ? Le32(m_header + offset) : 0;
}

bool CUnpackNsis::TableFits() const {
    if (m_headerLength < kMinHeader) return false;
    u64 table = HeaderWord(20), count = HeaderWord(24);
    return table + kCommandSize * count <= m_headerLength;
}

i32 CUnpackNsis::ReadHeader() {
    NsisSink sink;
    u32 declared = Le32(m_first + 20);
    if (declared > kMaxHeaderLength) return -1;
    if (m_headerCapacity < declared || m_header == nullptr) {
        u8* p = static_cast<u8*>(realloc(m_header, declared + 1));
        if (p == nullptr) return -1;
        m_header = p;
        m_headerCapacity = declared;
    }
    i32 rc;
    if (m_solid) {
        sink.Copy(0, true, 0, nullptr, m_header, m_headerCapacity, m_headerCapacity);
        rc = DecodeSolid(&sink);
        if (sink.Overflow() && sink.Copied() == m_headerCapacity) rc = kUnpackOk;
    } else {
        sink.Copy(0, false, ~0ull, nullptr, m_header, m_headerCapacity, m_headerCapacity);
        rc = ExtractBlock(&sink, kHeaderBlock, kStoredVariant);
        // The header block may hold more than declared: the sink stops there.
        if (sink.Overflow() && sink.Copied() == m_headerCapacity) rc = kUnpackOk;
    }
    if (rc != kUnpackOk || sink.Copied() + 4 < declared) return -1;
    m_headerLength = u32(sink.Copied());
    return kUnpackOk;
}

void CUnpackNsis::ChooseStringCodes() {
    // Strings of 2.x installers never hold the bytes 1 to 4; those of
    // makensis 3 (8-bit strings) use them as their codes, and may hold the
    // bytes 252 to 255 as plain characters.
    m_skipCode = 252, m_varCode = 253, m_shellCode = 254, m_langCode = 255;
    // The string area begins with the empty string: one zero byte, or one
    // zero character of two bytes in a Unicode installer (an 8-bit area
    // holds no second empty string).
    u64 start = HeaderWord(28), end = HeaderWord(36);
    m_unicode = start + 2 <= m_headerLength && m_header[start] == 0 && m_header[start + 1] == 0;
    if (m_unicode) {
        m_skipCode = 4, m_varCode = 3, m_shellCode = 2, m_langCode = 1;
        return;
    }
    // The bytes after a 2.x code are its parameters (shell folders may be
    // small numbers), so they are passed over.
    if (end <= start || end > m_headerLength) end = m_headerLength;
    for (u64 i = start; i < end; i++) {
        u8 c = m_header[i];
        if (c >= 253) {
            i += 2;
        } else if (c == 252) {
            i += 1;
        } else if (c >= 1 && c <= 4) {
            m_skipCode = 4, m_varCode = 3, m_shellCode = 2, m_langCode = 1;
            return;
        }
    }
}

void CUnpackNsis::ListFiles() {
    CMyHashTable seen;
    if (!seen.Init(256, 1, ~0ull, 4)) return;
    char outDir[256] = "";
    u64 table = HeaderWord(20), count = HeaderWord(24);
    for (u64 i = 0; i < count; i++) {
        const u8* c = m_header + table + i * kCommandSize;
        u32 code = Le32(c);
        i32 p[6];
        for (u32 k = 0; k < 6; k++) p[k] = i32(Le32(c + 4 + 4 * k));
        if (code == kCmdCreateDir && p[1] != 0) {
            ExpandString(outDir, p[0], sizeof(outDir));
        } else if (code == kCmdExtractFile) {
            if (seen.Find(&p[2]) != nullptr) continue;
            if (seen.Set(&p[2], nullptr, 0) == nullptr) continue;
            char name[256];
            ExpandString(name, p[1], sizeof(name));
            char full[512];
            size_t dirLength = strlen(outDir), nameLength = strlen(name);
            if (dirLength != 0 && dirLength + nameLength <= 254) {
                memcpy(full, outDir, dirLength);
                full[dirLength] = '\\';
                memcpy(full + dirLength + 1, name, nameLength + 1);
            } else {
                CopyStringChecked(full, sizeof(full), name);
            }
            wchar_t wide[512];
            if (m_unicode)
                Utf8ToWcs(wide, full);  // full holds at most 511 characters
            else
                MbsToWcs(wide, full, 512);
            ZIPLIBITEM32 item;
            item.SetSizes(0, 0, 0xFFFFFFFFu);
            AppendItemCopy(item, wide, &p[2], 4, nullptr);
        }
    }
}

i32 CUnpackNsis::BlockOffsetOf(u64 index) {
    ZIPLIBITEM32* item = ItemAt(index);
    if (item == nullptr || item->privateData == nullptr || item->privateLength < 4) return kScriptBlock - 1;
    i32 k;
    memcpy(&k, item->privateData, 4);
    return k;
}

void CUnpackNsis::FixSizes() {
    u64 n = GetItemCount();
    if (m_solid) {
        // The one decoding pass of the solid stream: the cache then serves
        // the size words here and every file's bytes later.
        FillSolidCache();
        u64 reached = m_solidCache != nullptr ? m_solidCache->GetSize() : 0;
        for (u64 i = 0; i < n; i++) {
            i32 k = BlockOffsetOf(i);
            ZIPLIBITEM32* item = ItemAt(i);
            if (k == kScriptBlock) {
                item->SetSizes(m_headerLength, m_headerLength, 0xFFFFFFFFu);
                continue;
            }
            if (k < 0) continue;
            u64 at = u64(m_headerLength) + 4 + u32(k);
            u8 word[4];
            // A block the data does not reach is listed with a packed size,
            // so that its extraction runs and reports the damage (an empty
            // file would pass unscanned).
            if (at + 4 > reached || m_solidCache->Seek(i64(at), 0) != at || !m_solidCache->ReadExact(word, 4)) {
                item->SetSizes(1, 0, 0xFFFFFFFFu);
                continue;
            }
            u32 size = Le32(word) & 0x7FFFFFFF;
            item->SetSizes(size, size, 0xFFFFFFFFu);
        }
        return;
    }
    for (u64 i = 0; i < n; i++) {
        ZIPLIBITEM32* item = ItemAt(i);
        i32 k = BlockOffsetOf(i);
        if (k == kScriptBlock) {
            item->SetSizes(m_headerLength, 2ull * m_headerLength, 0xFFFFFFFFu);
            continue;
        }
        u64 packed = item->packedSize;
        if (i + 1 < n) {
            i32 next = BlockOffsetOf(i + 1);
            if (next > k) packed = u32(next - k) - 4;
        } else {
            u64 pos = m_dataStart + 4 + u64(m_headerBlockWord) + u32(k);
            u8 b[11];
            if (m_input->Seek(i64(pos), 0) == pos && m_input->ReadExact(b, 11)) {
                packed = Le32(b) & 0x7FFFFFFF;
            } else {
                // The installer ends before the block: listed with a packed
                // size so that its extraction reports it, not as empty.
                packed = 1;
            }
        }
        item->SetSizes(packed, 2 * packed, 0xFFFFFFFFu);
    }
}

i32 CUnpackNsis::Open(u64* count) {
    *count = 0;
    u64 start = m_startOffset;
    if (m_input->Seek(i64(start), 0) != start || !m_input->ReadExact(m_first, sizeof(m_first))) return -1;
    m_dataLength = Le32(m_first + 24);
    if (m_dataLength > kMaxDataLength) return kUnpackBadDirectory;
    u64 size = m_input->GetSize();
    if (size == CMyStream::kSeekFailed) return -1;
    if (start + m_dataLength > size) m_dataLength = size - start;
    if (m_dataLength < kFirstHeaderSize + 4) return -1;
    m_endOffset = start + m_dataLength;
    m_dataStart = start + kFirstHeaderSize;
    m_headerBlockWord = Le32(m_first + 28) & 0x7FFFFFFF;
    ChooseLayout();
    if (m_solid && m_dataLength > kMaxSolidLength) return -1;
    if (ReadHeader() != kUnpackOk) return -1;

    ChooseStringCodes();
    i32 script = kScriptBlock;
    ZIPLIBITEM32 item;
    item.SetSizes(m_headerLength, m_headerLength, 0xFFFFFFFFu);
    AppendItemCopy(item, L"script.nsi", &script, 4, nullptr);
    *count = GetItemCount();
    if (!TableFits()) return -1;
    ListFiles();
    FixSizes();
    *count = GetItemCount();
    return kUnpackOk;
}

i32 CUnpackNsis::Extract(u64 index, CMyStream* output, u32* /*crc*/, u32* /*kind*/) {
    i32 k = BlockOffsetOf(index);
    if (k == kScriptBlock - 1) return kUnpackBadDirectory;
    return ExtractBlock(output, k, kStoredVariant);
}
