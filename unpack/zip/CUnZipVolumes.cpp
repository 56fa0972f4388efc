/*
 * Lists the members named in the first volume of two multi-volume formats by turning their ZIP
 * central headers into items. One Open walks a table of headers with the names kept in a separate
 * area behind it; the other takes a single header at offset 0. Both read variable-length fields
 * through ReadField, which leaves the stream behind the field.
 */
#include "unpack/zip/CUnZipVolumes.h"

#include <cstring>

#include "streams/stream/CMyStream.h"
#include "unpack/zip/ZipRecords.h"

namespace {

// Reads up to keep bytes of a field of length bytes into out (terminated when
// out is given) and skips the rest. False on a short read or skip.
bool ReadField(CMyStream* in, u32 length, u32 keep, char* out) {
    // With out null the kept bytes land in scratch, so keep must not exceed 1024; otherwise out
    // needs keep + 1 bytes for the terminator.
    u32 n = length < keep ? length : keep;
    char scratch[1024];
    char* target = out != nullptr ? out : scratch;
    if (n != 0 && !in->ReadExact(target, n)) return false;
    if (out != nullptr) out[n] = 0;
    if (length == n) return true;
    u64 from = in->Seek(0, 1);
    return from != CMyStream::kSeekFailed && in->Seek(i64(length - n), 1) == from + (length - n);
}

}  // namespace

i32 CUnETMV::Open(u64* count) {
    u8 header[14];
    *count = 0;
    if (m_input->Seek(0, 0) != 0 || !m_input->ReadExact(header, 14) || memcmp(header, "ETCP", 4) != 0)
        return kUnpackBadDirectory;
    u32 volume = ZipLe16(header + 4), entries = ZipLe16(header + 6);
    u32 directory = ZipLe16(header + 10), textLength = ZipLe16(header + 12);
    if (volume < 1 || volume > 3) return kUnpackBadDirectory;
    u32 step = 0;
    if (directory > 12) {
        char text[256];
        if (!ReadField(m_input, textLength, 255, text)) return kUnpackBadDirectory;
        step = textLength;
    }
    // The names start behind the whole header table: with directory 100 and 3 entries that is 100
    // + 3 * 46 = 238.
    u64 names = u64(directory) + 46ull * entries;
    for (u32 i = 0; i < entries; i++) {
        u8 central[kZipCentralSize];
        u64 at = directory + 46ull * i;
        if (m_input->Seek(i64(at), 0) != at || !m_input->ReadExact(central, kZipCentralSize) ||
            m_input->Seek(i64(names), 0) != names)
            return kUnpackBadDirectory;
        char name[256];
        // A damaged name or field ends the listing but keeps the members found so far, unlike a
        // damaged header, which fails the call.
        if (!ReadField(m_input, ZipLe16(central + 28), 255, name) ||
            !ReadField(m_input, ZipLe16(central + 30), 1024, nullptr) ||
            !ReadField(m_input, ZipLe16(central + 32), 1024, nullptr))
            break;
        if (ZipLe16(central + 34) == 1) AppendItemFromCentral(central, name, nullptr);
        *count = GetItemCount();
        names += step;
    }
    *count = GetItemCount();
    return kUnpackOk;
}

i32 CUnIMMV::Open(u64* count) {
    u8 central[kZipCentralSize];
    *count = 0;
    if (m_input->Seek(0, 0) != 0 || !m_input->ReadExact(central, kZipCentralSize)) return kUnpackBadDirectory;
    if (memcmp(central, "PK\x01\x02", 4) != 0 && memcmp(central, "ET\x01\x02", 4) != 0) return kUnpackBadDirectory;
    char name[256];
    if (!ReadField(m_input, ZipLe16(central + 28), 255, name)) return kUnpackBadDirectory;
    if (!AppendItemFromCentral(central, name, nullptr)) return kUnpackNoMemory;
    *count = GetItemCount();
    return kUnpackOk;
}
