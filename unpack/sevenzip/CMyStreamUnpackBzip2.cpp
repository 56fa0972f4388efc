/*
 * Runs libbz2 over the input pieces that HaveInput fetches and lets it write straight into the
 * caller's buffer. m_pieceIndex advances by what the library took, so input left when the buffer
 * is full waits for the next call.
 */
#include "unpack/sevenzip/CMyStreamUnpackBzip2.h"

#include <cstring>

CMyStreamUnpackBzip2::CMyStreamUnpackBzip2(CMyStream* source, u64 sourceStart, u64 outputLimit)
    : CMyStreamUnpack(source, sourceStart, outputLimit) {
    Restart();
}

CMyStreamUnpackBzip2::~CMyStreamUnpackBzip2() {
    if (m_live) BZ2_bzDecompressEnd(&m_stream);
}

bool CMyStreamUnpackBzip2::StartStream() {
    // The old state is released first; clearing the struct would lose the library's pointers and
    // leak its memory.
    if (m_live) BZ2_bzDecompressEnd(&m_stream);
    memset(&m_stream, 0, sizeof(m_stream));
    m_live = BZ2_bzDecompressInit(&m_stream, 0, 0) == BZ_OK;
    return m_live;
}

bool CMyStreamUnpackBzip2::ResetState() {
    m_finished = false;
    return StartStream();
}

u32 CMyStreamUnpackBzip2::Produce(u8* dst, u32 count) {
    m_stream.next_out = reinterpret_cast<char*>(dst);
    m_stream.avail_out = count;
    while (m_stream.avail_out != 0 && !m_finished) {
        if (!HaveInput()) break;
        m_stream.next_in = reinterpret_cast<char*>(m_piece + m_pieceIndex);
        m_stream.avail_in = m_pieceFill - m_pieceIndex;
        u32 outBefore = m_stream.avail_out;
        int rc = BZ2_bzDecompress(&m_stream);
        // With 16384 bytes offered and 384 left over, 16000 were consumed.
        u32 consumed = (m_pieceFill - m_pieceIndex) - m_stream.avail_in;
        m_pieceIndex += consumed;
        if (rc == BZ_STREAM_END) {
            // Another stream may follow; anything that is not one ends the data.
            if (!HaveInput() || m_piece[m_pieceIndex] != 'B' || !StartStream()) m_finished = true;
        } else if (rc != BZ_OK) {
            // Damaged data ends the stream until a restart.
            m_finished = true;
        } else if (consumed == 0 && outBefore == m_stream.avail_out) {
            // Neither input nor output moved, so repeating the call could loop forever.
            break;
        }
    }
    return count - m_stream.avail_out;
}
