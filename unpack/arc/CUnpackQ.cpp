/*
 * Lists a single squeezed file as one item by reading the short header in front of its data.
 * Extraction is inherited, and takes the byte-sum path because the constructor sets
 * m_squeezedFile.
 */
#include "unpack/arc/CUnpackQ.h"

#include "core/text/Charset.h"
#include "streams/stream/CMyStream.h"

i32 CUnpackQ::Open(u64* count) {
    // The magic was checked by the type detection; the header starts after it.
    u8 sum[2];
    char name[260];
    u32 length = 0;
    bool ended = false;
    if (m_input->Seek(2, 0) != 2 || !m_input->ReadExact(sum, 2)) return kUnpackBadDirectory;
    while (length < sizeof(name)) {
        if (!m_input->ReadExact(name + length, 1)) return kUnpackBadDirectory;
        if (name[length++] == 0) {
            ended = true;
            break;
        }
    }
    if (!ended) return kUnpackBadDirectory;
    // Two magic bytes, two sum bytes and the name with its zero: "A.TXT" gives 4 + 6 = 10.
    u64 dataOffset = 4 + length;
    u64 size = m_input->GetSize();
    u64 packed = size != CMyStream::kSeekFailed && size > dataOffset ? size - dataOffset : 0;
    wchar_t wide[260];
    MbsToWcs(wide, name, 260);
    ZIPLIBITEM32 item;
    item.method = 4;
    item.attributes = 0x20;
    item.crc = u32(sum[0]) | u32(sum[1]) << 8;
    // The header holds no unpacked size, so the packed size stands in for it.
    item.SetSizes(packed, packed, dataOffset);
    AppendItemCopy(item, wide, nullptr, 0, nullptr);
    *count = GetItemCount();
    return kUnpackOk;
}
