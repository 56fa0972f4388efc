/*
 * Presents a bzip2 stream as one item and unpacks it by handing the whole input to the stream
 * decompressor.
 */
#include "unpack/bzip2/CUnpackBzip2.h"

#include "codecs/compress/Bzip2Stream.h"
#include "streams/stream/CMyStream.h"

i32 CUnpackBzip2::Open(u64* count) {
    u64 size = m_input->GetSize();
    // Stream header (4 bytes) and trailer (10) are not data.
    u64 packed = size != CMyStream::kSeekFailed && size > 12 ? size - 12 : 0;
    ZIPLIBITEM64 item;
    item.method = 8;
    item.attributes = 0x20;
    // The data offset is 0 because the decompressor needs the stream from its own header on.
    item.SetSizes(packed, 2 * packed, 0);
    AppendItemCopy(item, L"unnamed", nullptr, 0, nullptr);
    *count = GetItemCount();
    return kUnpackOk;
}

i32 CUnpackBzip2::Extract(u64 index, CMyStream* output, u32* /*crc*/, u32* /*kind*/) {
    ZIPLIBITEM64* item = ItemAt(index);
    if (item == nullptr) return -7;
    if (m_input->Seek(i64(item->dataOffset), 0) != item->dataOffset) return kUnpackDecodeError;
    // m_userValue caps the output; results not named here count as damaged data.
    switch (Bzip2DecompressStream(m_input, output, 0, 0, false, m_userValue)) {
        case kBzip2StreamEnd: return kUnpackOk;
        case kBzip2WriteError: return kUnpackWriteError;
        case kBzip2OutputLimit: return kUnpackOverflow;
        default: return kUnpackDecodeError;
    }
}
