/*
 * Lists the members of an archive from its end: ListDwc checks the 27-byte trailer, works out
 * where the directory starts and leaves the stream there, and Open reads the entries in sequence.
 * An error ends the loop but keeps the members already added.
 */
#include "unpack/zip/CUnDWC.h"

#include <cstring>

#include "streams/stream/CMyStream.h"
#include "unpack/zip/ZipRecords.h"

namespace {

constexpr u32 kTrailerSize = 27;
constexpr u32 kEntrySize = 34;

i32 ListDwc(CMyStream* in, i64* entries, i64* directory) {
    u64 size = in->GetSize();
    u8 trailer[kTrailerSize];
    if (size == CMyStream::kSeekFailed || size <= 26 || in->Seek(i64(size - kTrailerSize), 0) != size - kTrailerSize ||
        !in->ReadExact(trailer, kTrailerSize))
        return kUnpackBadDirectory;
    if (ZipLe16(trailer) != kTrailerSize || ZipLe16(trailer + 2) != kEntrySize || memcmp(trailer + 24, "DWC", 3) != 0)
        return kUnpackBadDirectory;
    *entries = i32(ZipLe32(trailer + 20));
    if (*entries < 0) return kUnpackBadDirectory;
    *directory = i64(size) - kTrailerSize - kEntrySize * *entries;
    // A 1000-byte file with 3 entries puts it at 1000 - 27 - 102 = 871.
    if (*directory < 0 || in->Seek(*directory, 0) != u64(*directory)) return kUnpackBadDirectory;
    return kUnpackOk;
}

}  // namespace

i32 CUnDWC::Open(u64* count) {
    i64 entries = 0, directory = 0;
    i32 rc = ListDwc(m_input, &entries, &directory);
    for (i64 i = 0; rc == kUnpackOk && i < entries; i++) {
        u8 entry[kEntrySize];
        if (!m_input->ReadExact(entry, kEntrySize)) {
            rc = kUnpackBadDirectory;
            break;
        }
        char name[14];
        memcpy(name, entry, 13);
        name[13] = 0;
        u32 method = entry[29] == 2 ? 0 : entry[29];
        // The position is restored after AppendMember so the next read starts at the following
        // entry wherever that call left the stream.
        u64 resume = m_input->Seek(0, 1);
        if (!AppendMember(name, method, 0, ZipLe32(entry + 21), ZipLe32(entry + 13), ZipLe32(entry + 25), 0, 0))
            rc = kUnpackNoMemory;
        m_input->Seek(i64(resume), 0);
    }
    *count = GetItemCount();
    return rc;
}
