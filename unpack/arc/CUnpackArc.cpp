/*
 * Lists and unpacks the entries of an ARC archive. Open walks the chain of entry headers from
 * m_startOffset and records where each packed body lies. Extract seeks to one body and lets Decode
 * reset the run state and pick a decoder. Decoded bytes reach the output through PutByte, which
 * limits, checksums and buffers them, and Flush, which enforces the output limit. ReadPackedByte
 * keeps the stored and packed loops inside the entry's data.
 */
#include "unpack/arc/CUnpackArc.h"

#include <cstring>

#include "core/text/Charset.h"
#include "streams/stream/CMyStream.h"
#include "unpack/zoo/CUnpackZoo.h"

namespace {

constexpr u32 kFixedHeader = 23;  // name, packed size, date, time, CRC

u32 Le16(const u8* p) { return u32(p[0]) | u32(p[1]) << 8; }
u32 Le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

}  // namespace

i32 CUnpackArc::Open(u64* count) {
    u64 streamSize = m_input->GetSize();
    u64 pos = m_startOffset;
    i32 rc = kUnpackOk;
    if (streamSize == CMyStream::kSeekFailed || m_input->Seek(i64(pos), 0) != pos) {
        *count = GetItemCount();
        return kUnpackBadDirectory;
    }
    for (;;) {
        u8 lead[2], h[kFixedHeader], sizeField[4];
        if (!m_input->ReadExact(lead, 2)) {
            rc = kUnpackBadDirectory;
            break;
        }
        // lead[0] is the marker byte and lead[1] the method; method 0 or 0x1A ends the list
        // without an error.
        u32 method = lead[1];
        if (method == 0 || method == 0x1A) break;
        // Method 1 has no unpacked size field, so its header is 4 bytes shorter and the packed
        // size serves for both.
        if (!m_input->ReadExact(h, kFixedHeader) || (method != 1 && !m_input->ReadExact(sizeField, 4))) {
            rc = kUnpackBadDirectory;
            break;
        }
        u64 packed = Le32(h + 13);
        u64 unpacked = method == 1 ? packed : Le32(sizeField);
        u64 dataOffset = pos + 2 + kFixedHeader + (method == 1 ? 0 : 4);
        if (dataOffset + packed <= streamSize) {
            char name[14];
            memcpy(name, h, 13);
            name[13] = 0;  // a name without its zero stops at the field's end
            wchar_t wide[14];
            MbsToWcs(wide, name, 14);
            ZIPLIBITEM32 item;
            // Maps header methods to Decode kinds: 1 and 2 become 0 (stored), 3 becomes 1, 4
            // becomes 2, 8 becomes 6 and 9 becomes 7.
            item.method = method > 2 ? method - 2 : 0;
            item.crc = Le16(h + 21);
            item.SetSizes(packed, unpacked, dataOffset);
            AppendItemCopy(item, wide, nullptr, 0, nullptr);
        }
        u64 next = dataOffset + packed;
        if (next >= streamSize) break;
        if (m_input->Seek(i64(next), 0) != next) {
            rc = kUnpackBadDirectory;
            break;
        }
        pos = next;
    }
    *count = GetItemCount();
    return rc;
}

i32 CUnpackArc::Extract(u64 index, CMyStream* output, u32* crc, u32* /*kind*/) {
    ZIPLIBITEM32* item = ItemAt(index);
    if (item == nullptr || m_input->Seek(item->dataOffset, 0) != item->dataOffset) return kUnpackBadDirectory;
    m_output = output;
    // A run or string that goes past the unpacked size is cut there (a
    // squeezed file's size is only an estimate).
    m_sizeLeft = m_squeezedFile ? ~0ull : item->size;
    i32 rc = m_squeezedFile ? UnsqueezeFile(item->packedSize) : Decode(item->method, item->packedSize);
    m_output = nullptr;
    *crc = m_check;
    return rc;
}

i32 CUnpackArc::ReadPackedByte() {
    if (m_packedLeft == 0 || m_inputFailed) return -1;
    u8 b;
    if (m_input->Read(&b, 1) != 1) {
        m_inputFailed = true;
        return -1;
    }
    m_packedLeft--;
    return b;
}

i32 CUnpackArc::Flush() {
    if (m_fill == 0) return kUnpackOk;
    if (m_written + m_fill > m_userValue) return kUnpackOverflow;
    if (m_output->Write(m_buffer, m_fill) != m_fill) return kUnpackWriteError;
    m_written += m_fill;
    m_fill = 0;
    return kUnpackOk;
}

i32 CUnpackArc::PutByte(u8 b) {
    // Bytes past the item's size are dropped with success, before the checksum sees them, so a
    // decoder can finish its run undisturbed.
    if (m_sizeLeft == 0) return kUnpackOk;
    m_sizeLeft--;
    m_check = m_sum ? u16(m_check + b) : Crc16ArcUpdate(&b, 1, m_check);
    if (m_fill == kOutputSize) {
        i32 rc = Flush();
        if (rc != kUnpackOk) return rc;
    }
    m_buffer[m_fill++] = b;
    return kUnpackOk;
}

// Expands runs: 0x90 announces a count that includes the byte already written. 41 90 04 gives 41
// four times: once directly, three times from the loop. A count of 0 stands for a literal 0x90 and
// leaves m_rleLast as it was.
i32 CUnpackArc::PutRle(u8 b) {
    if (m_rleCount) {
        m_rleCount = false;
        if (b == 0) return PutByte(0x90);
        for (u32 n = b; --n > 0;) {
            i32 rc = PutByte(m_rleLast);
            if (rc != kUnpackOk) return rc;
        }
        return kUnpackOk;
    }
    if (b == 0x90) {
        m_rleCount = true;
        return kUnpackOk;
    }
    m_rleLast = b;
    return PutByte(b);
}

i32 CUnpackArc::Decode(u32 kind, u64 packedSize) {
    m_packedLeft = packedSize;
    m_inputFailed = false;
    m_check = 0;
    m_fill = 0;
    m_written = 0;
    m_rleCount = false;
    m_rleLast = 0;
    i32 rc = kUnpackOk;
    switch (kind) {
        case 0:
        case 1:
            for (i32 b; (b = ReadPackedByte()) >= 0 && rc == kUnpackOk;)
                rc = kind == 0 ? PutByte(u8(b)) : PutRle(u8(b));
            break;
        case 2: rc = Unsqueeze(); break;
        case 6: rc = Uncrunch(); break;
        case 7: rc = Unsquash(); break;
        default: return -34;
    }
    // The last partly filled buffer goes out only here, and only after a decoder that succeeded.
    if (rc == kUnpackOk) rc = Flush();
    return rc;
}

i32 CUnpackArc::UnsqueezeFile(u64 packedSize) {
    m_sum = true;
    i32 rc = Decode(2, packedSize);
    // Cleared again so that a later Decode computes the CRC-16.
    m_sum = false;
    return rc;
}
