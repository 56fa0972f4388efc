#include "unpack/lha/LzhBitReader.h"

#include "streams/stream/CMyStream.h"
#include "unpack/frame/ArchiveTypes.h"

LzhBitReader::LzhBitReader(CMyStream* stream, u64 packedSize, i32 readError)
    : m_stream(stream), m_remaining(packedSize), m_readError(readError) {}

int LzhBitReader::NextByte() {
    if (m_index == m_fill) {
        if (m_remaining == 0) return -1;
        u32 want = m_remaining < sizeof(m_buffer) ? u32(m_remaining) : u32(sizeof(m_buffer));
        m_fill = m_stream->Read(m_buffer, want);
        m_index = 0;
        if (m_fill == 0) throw m_readError;
        m_remaining -= m_fill;
    }
    return m_buffer[m_index++];
}

void LzhBitReader::LoadPastBuffer() {
    int b = NextByte();
    if (b < 0) {
        // Only the 16 look-ahead bits and the byte in hand may be padding;
        // more means a padding bit was taken.
        m_zeroBits += 8;
        if (m_zeroBits > 16 + 8) ThrowOverrun();
    }
    m_inHand = b < 0 ? 0 : u32(b);
}

void LzhBitReader::ThrowOverrun() { throw i32(kUnpackDecodeError); }
