/*
 * Presents a decoder that only runs forwards as a seekable stream. RawRead has Produce make the
 * bytes and counts them in m_produced, which is the stream position. RawSeek goes forwards by
 * decoding into a scratch buffer, and backwards by restarting from the first byte. Compressed
 * input is fetched in pieces through HaveInput and ReadSource, which keep their own position in
 * the source.
 */
#include "unpack/sevenzip/CMyStreamUnpack.h"

#include <cstdlib>

CMyStreamUnpack::CMyStreamUnpack(CMyStream* source, u64 sourceStart, u64 outputLimit)
    : CMyStream(0, 65536, 65536), m_source(source), m_sourceStart(sourceStart), m_sourcePos(sourceStart),
      m_limit(outputLimit) {}

CMyStreamUnpack::~CMyStreamUnpack() { free(m_piece); }

u32 CMyStreamUnpack::RawRead(void* dst, u32 count) {
    if (dst == nullptr || count == 0 || !m_ready) return 0;
    if (m_limit != kNoLimit && m_limit - m_produced < count) count = u32(m_limit - m_produced);
    if (count == 0) return 0;
    u32 got = Produce(static_cast<u8*>(dst), count);
    m_produced += got;
    return got;
}

bool CMyStreamUnpack::RawSeek(i64 offset, u64* newPos, u32 whence) {
    u64 target = m_produced;
    if (whence == 0) {
        target = offset < 0 ? 0 : u64(offset);
    } else if (whence == 1) {
        // Negating as unsigned also works for the lowest i64, whose negation would overflow.
        u64 back = offset < 0 ? u64(0) - u64(offset) : 0;
        target = offset < 0 ? (back > m_produced ? 0 : m_produced - back) : m_produced + u64(offset);
    }
    if (target < m_produced) Restart();
    u8 scratch[4096];
    while (m_produced < target) {
        u32 piece = target - m_produced < sizeof(scratch) ? u32(target - m_produced) : u32(sizeof(scratch));
        // If decoding ends early or the restart failed, the seek stops here and newPos reports the
        // position reached.
        if (RawRead(scratch, piece) != piece) break;
    }
    if (newPos != nullptr) *newPos = m_produced;
    return true;
}

bool CMyStreamUnpack::Restart() {
    m_produced = 0;
    m_sourcePos = m_sourceStart;
    ResetInput();
    m_ready = ResetState();
    return m_ready;
}

bool SeekSourceTo(CMyStream* source, u64 position) {
    // A relative seek by 0 keeps a buffered source's read-ahead.
    return source->Seek(0, 1) == position || source->Seek(i64(position), 0) == position;
}

u32 CMyStreamUnpack::ReadSource(u8* dst, u32 count) {
    // Repositions on each call, so the source may have been moved in between.
    if (!SeekSourceTo(m_source, m_sourcePos)) return 0;
    u32 total = 0;
    while (total < count) {
        u32 got = m_source->Read(dst + total, count - total);
        if (got == 0) break;
        total += got;
    }
    m_sourcePos += total;
    return total;
}

bool CMyStreamUnpack::HaveInput() {
    if (m_pieceIndex < m_pieceFill) return true;
    if (m_inputEnded) return false;
    if (m_piece == nullptr) {
        m_piece = static_cast<u8*>(malloc(kPieceSize));
        if (m_piece == nullptr) return false;
    }
    m_pieceFill = ReadSource(m_piece, kPieceSize);
    m_pieceIndex = 0;
    // A short piece counts as the end, so the source is not asked again until ResetInput.
    if (m_pieceFill < kPieceSize) m_inputEnded = true;
    return m_pieceFill != 0;
}

void CMyStreamUnpack::ResetInput() {
    m_pieceFill = m_pieceIndex = 0;
    m_inputEnded = false;
}
