/*
 * Lists the files of an installation archive and writes them out one at a time. Open follows a run
 * of file records from the offset in the header and appends one item per data block, with its
 * sizes, offset and method. Extract then needs only the item: it lays a window over the packed
 * bytes of m_input and copies or inflates them, up to the output limit in m_userValue.
 */
#include "unpack/sis/CUnpackSis.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "codecs/compress/ZlibStream.h"
#include "core/text/Charset.h"
#include "streams/stream/CMyStream.h"
#include "streams/stream/CMyStreamWindow.h"

namespace {

constexpr u32 kSecondUidLongRecords = 0x10003A12;  // this release's records are 8 bytes longer

u32 Le16(const u8* p) { return u32(p[0]) | u32(p[1]) << 8; }
u32 Le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

}  // namespace

// Seeks every time, so callers need not care where the last read left m_input. A length of 0, as
// for an empty name, needs only the seek to succeed.
bool CUnpackSis::ReadAt(u64 position, void* buffer, u32 length) {
    return m_input->Seek(i64(position), 0) == position && (length == 0 || m_input->ReadExact(buffer, length));
}

i32 CUnpackSis::Open(u64* count) {
    i32 rc = ListRecords(count);
    *count = GetItemCount();
    return rc;
}

i32 CUnpackSis::ListRecords(u64* /*count*/) {
    if (m_input == nullptr) return kUnpackBadDirectory;
    u64 size = m_input->GetSize();
    u8 header[68];
    if (size == CMyStream::kSeekFailed || size <= 67 || !ReadAt(0, header, 68)) return kUnpackBadDirectory;
    u32 fileCount = Le16(header + 20);
    u32 languages = Le16(header + 18);
    u32 options = Le16(header + 36);
    u64 extra = Le32(header + 4) == kSecondUidLongRecords ? 8 : 0;
    if (fileCount == 0) return kUnpackOk;
    u64 pos = Le32(header + 52);
    if (pos + 4 > size) return kUnpackBadDirectory;
    // One option bit decides for the whole archive: method 0 is stored, method 1 is zlib.
    u32 method = (options & 8) != 0 ? 0 : 1;
    for (u32 f = 0; f < fileCount; f++) {
        if (f != 0 && pos + 4 > size) return kUnpackBadDirectory;
        u8 record[28];
        if (pos + 28 > size || !ReadAt(pos, record, 28)) return kUnpackBadDirectory;
        u32 type = Le32(record);
        if (type > 1) return kUnpackBadDirectory;
        u32 nameLength = Le32(record + 20);
        u64 nameOffset = Le32(record + 24);
        // The offset is widened to 64 bits, so the sum cannot wrap; the cap on the length also
        // bounds the two allocations below.
        if (nameOffset + nameLength > size || nameLength > kMaxNameBytes) return kUnpackBadDirectory;
        // Two spare bytes, so that the name ends in a zero whether it is read as bytes or as
        // 16-bit units.
        u8* raw = static_cast<u8*>(malloc(nameLength + 2));
        wchar_t* name = static_cast<wchar_t*>(malloc((nameLength + 1) * sizeof(wchar_t) + 64));
        if (raw == nullptr || name == nullptr || !ReadAt(nameOffset, raw, nameLength)) {
            free(raw);
            free(name);
            return raw == nullptr || name == nullptr ? kUnpackNoMemory : kUnpackBadDirectory;
        }
        raw[nameLength] = raw[nameLength + 1] = 0;
        name[0] = 0;
        if (options & 1) {
            // An odd last byte is dropped: 7 bytes give 3 units.
            u32 units = nameLength / 2;
            if (units != 0) Utf16ToWcs(name, raw, u64(units) * 2);
            name[units] = 0;
        } else {
            MbsToWcs(name, reinterpret_cast<const char*>(raw), nameLength + 1);
        }
        free(raw);
        // Only the part after the last separator is kept, so C:\dir\a.app is listed as a.app. base
        // points into name, which must therefore outlive the loop over the entries.
        const wchar_t* base = name;
        for (const wchar_t* p = name; *p != 0; p++)
            if (*p == L'/' || *p == L'\\' || *p == L':') base = p + 1;

        // A record is 28 fixed bytes plus three 4-byte values per entry: 40 for a single file, 28
        // + 36 = 64 for three languages.
        u64 recordSize = type == 0 ? 40 : 28 + 12 * u64(languages);
        u64 entries = type == 0 ? 1 : languages;
        // The extra byte keeps the request above zero when there are no languages; malloc(0) may
        // return null, which would be taken for a bad record.
        u8* arrays = pos + recordSize <= size ? static_cast<u8*>(malloc(recordSize - 28 + 1)) : nullptr;
        if (arrays == nullptr || !ReadAt(pos + 28, arrays, u32(recordSize - 28))) {
            free(arrays);
            free(name);
            return kUnpackBadDirectory;
        }
        for (u64 j = 0; j < entries; j++) {
            ZIPLIBITEM32 item;
            item.method = method;
            // The values lie in three arrays, one after the other: packed sizes, offsets, unpacked
            // sizes. With three entries, entry 1 is read at 4, 16 and 28.
            u32 packed = Le32(arrays + 4 * j);
            u32 offset = Le32(arrays + 4 * entries + 4 * j);
            u32 unpacked = Le32(arrays + 8 * entries + 4 * j);
            item.SetSizes(packed, unpacked, offset);
            if (type == 0) {
                AppendItemChecked(item, base);
            } else {
                // The 16 extra characters hold the underscore, the digits of j and the terminator.
                wchar_t* numbered = static_cast<wchar_t*>(malloc((wcslen(base) + 16) * sizeof(wchar_t)));
                if (numbered != nullptr) {
                    swprintf(numbered, wcslen(base) + 16, L"%ls_%u", base, u32(j));
                    AppendItemChecked(item, numbered);
                    free(numbered);
                }
            }
        }
        free(arrays);
        free(name);
        pos += recordSize + extra;
    }
    return kUnpackOk;
}

i32 CUnpackSis::Extract(u64 index, CMyStream* output, u32* crc, u32* /*kind*/) {
    *crc = 0;
    ZIPLIBITEM32* item = ItemAt(index);
    if (item == nullptr || item->packedSize == 0 || item->size == 0) return kUnpackBadDirectory;
    if (item->method == 0) {
        // Stored data is as long as its packed size, so the limit can be tested before anything is
        // written. For zlib data the limit goes to InflateStream instead, and the stated size is
        // not relied on.
        if (item->packedSize > m_userValue) return kUnpackOverflow;
    } else if (item->method != 1) {
        return kUnpackBadDirectory;
    }
    CMyStreamWindow window;
    if (!window.Attach(m_input, item->dataOffset, item->packedSize)) return kUnpackBadDirectory;
    if (item->method == 0) return window.CopyTo(output, ~0ull) == item->packedSize ? kUnpackOk : kUnpackBadDirectory;
    // A limit of kZlibNoLimit or more is passed on as kZlibNoLimit, which also turns off the
    // overflow test below.
    u64 limit = m_userValue < kZlibNoLimit ? m_userValue : kZlibNoLimit;
    // The output may not start at 0, so its growth is measured. With a limit of 1000 and a start
    // at 200, a failure at 1200 is an overflow and one at 900 is damaged data.
    u64 before = output->Seek(0, 1);
    i32 rc = InflateStream(&window, output, u32(limit));
    if (rc == 0) return kUnpackOk;
    if (rc == kZlibWriteFailed) return kUnpackWriteError;
    // Stopped with exactly the limit written: the item is larger than allowed.
    u64 after = output->Seek(0, 1);
    if (limit != kZlibNoLimit && before != CMyStream::kSeekFailed && after - before == limit) return kUnpackOverflow;
    return kUnpackBadDirectory;
}
