/*
 * Inflates the input pieces straight into the caller's buffer, keeping unread input in m_piece
 * between calls. m_finished stops decoding at the stream's end or on an error, until ResetState
 * clears it.
 */
#include "unpack/sevenzip/CMyStreamUnpackDeflate.h"

CMyStreamUnpackDeflate::CMyStreamUnpackDeflate(CMyStream* source, u64 sourceStart, u64 outputLimit)
    : CMyStreamUnpack(source, sourceStart, outputLimit) {
    Restart();
}

CMyStreamUnpackDeflate::~CMyStreamUnpackDeflate() {
    if (m_live) inflateEnd(&m_stream);
}

bool CMyStreamUnpackDeflate::ResetState() {
    m_finished = false;
    // A restart reuses the memory zlib already holds.
    if (m_live) return inflateReset(&m_stream) == Z_OK;
    m_stream = z_stream{};
    // Negative window bits select raw deflate, without zlib header or checksum, with a 32 KiB
    // window.
    m_live = inflateInit2(&m_stream, -15) == Z_OK;
    return m_live;
}

u32 CMyStreamUnpackDeflate::Produce(u8* dst, u32 count) {
    m_stream.next_out = dst;
    m_stream.avail_out = count;
    while (m_stream.avail_out != 0 && !m_finished) {
        if (!HaveInput()) break;
        m_stream.next_in = m_piece + m_pieceIndex;
        m_stream.avail_in = m_pieceFill - m_pieceIndex;
        u32 outBefore = m_stream.avail_out;
        int rc = inflate(&m_stream, Z_NO_FLUSH);
        u32 consumed = (m_pieceFill - m_pieceIndex) - m_stream.avail_in;
        m_pieceIndex += consumed;
        // Z_BUF_ERROR only reports a lack of progress, so it is left to the check below.
        if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) {
            m_finished = true;
        } else if (consumed == 0 && outBefore == m_stream.avail_out) {
            break;
        }
    }
    return count - m_stream.avail_out;
}
