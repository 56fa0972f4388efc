/*
 * Serves the CSV export as plain bytes. RawRead copies from the current line in m_line and asks
 * the export for the next one when that is used up, so one read may span several lines or stop
 * inside one.
 */
#include "reports/DataCollectorExportStream.h"

#include <string.h>

DataCollectorExportStream::DataCollectorExportStream(DataCollectorStoreBase::CSVformat& format)
    : CMyStream(CMyStream::kReadBuffer, 65536, 0), m_format(format) {}

DataCollectorExportStream::~DataCollectorExportStream() { delete[] m_line; }

u32 DataCollectorExportStream::RawRead(void* dst, u32 count) {
    u32 done = 0;
    u8* out = static_cast<u8*>(dst);
    while (done < count && !m_ended) {
        if (m_offset == m_length) {
            if (m_line == nullptr) m_line = new char[kMaxLine];
            m_length = m_format.NextLine(m_line, kMaxLine);
            m_offset = 0;
            // Kept in m_ended, so that later reads return 0 without asking the export again.
            if (m_length == 0) {
                m_ended = true;
                break;
            }
        }
        u32 piece = m_length - m_offset;
        if (piece > count - done) piece = count - done;
        memcpy(out + done, m_line + m_offset, piece);
        m_offset += piece;
        done += piece;
    }
    m_position += done;
    return done;
}

bool DataCollectorExportStream::RawSeek(i64 offset, u64* newPos, u32 whence) {
    // Only the position can be asked for; the export runs forward once.
    if (newPos != nullptr) *newPos = m_position;
    // After 100 bytes, offset 0 with whence 1 and offset 100 with whence 0 succeed; other seeks
    // return false.
    return (whence == 1 && offset == 0) || (whence == 0 && static_cast<u64>(offset) == m_position);
}
