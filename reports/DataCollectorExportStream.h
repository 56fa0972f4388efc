#pragma once
// The data-collector export as a read-only stream, for the transfers that
// copy a stream: each raw read hands out the next CSV lines, 0 at the end.
// A line longer than kMaxLine ends the export there.

#include "reports/DataCollectorExport.h"
#include "streams/stream/CMyStream.h"

class DataCollectorExportStream : public CMyStream {
public:
    static constexpr u32 kMaxLine = 1u << 20;

    // The export reads through export, which must outlive the stream.
    explicit DataCollectorExportStream(DataCollectorStoreBase::CSVformat& format);
    ~DataCollectorExportStream() override;
    DataCollectorExportStream(const DataCollectorExportStream&) = delete;
    DataCollectorExportStream& operator=(const DataCollectorExportStream&) = delete;

    u32 RawRead(void* dst, u32 count) override;
    u32 RawWrite(const void*, u32) override { return 0; }
    bool RawSetEnd() override { return true; }
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override;
    bool IsOpen() override { return true; }

private:
    DataCollectorStoreBase::CSVformat& m_format;
    char* m_line = nullptr;  // kMaxLine bytes, on first read
    u32 m_length = 0;        // bytes of the current line
    u32 m_offset = 0;        // of them handed out
    u64 m_position = 0;
    bool m_ended = false;
};
