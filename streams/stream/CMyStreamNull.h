#pragma once
// A stream that stores nothing: reads give no bytes, writes are counted (while
// counting is on) and dropped. The size is the number of bytes written. The
// target of test extractions, which only need to know that data came out.

#include "streams/stream/CMyStream.h"

class CMyStreamNull : public CMyStream {
public:
    explicit CMyStreamNull(bool counting = true) : CMyStream(0, 0, 0), m_counting(counting) {}

    u32 RawRead(void*, u32) override { return 0; }
    // Counting: adds count to the total and reports it written; else 0.
    u32 RawWrite(const void*, u32 count) override;
    bool RawSetEnd() override { return true; }
    // Ignores the request and reports the byte total as the position.
    bool RawSeek(i64, u64* newPos, u32) override;
    bool IsOpen() override { return true; }

    bool m_counting;
    u64 m_total = 0;
};
