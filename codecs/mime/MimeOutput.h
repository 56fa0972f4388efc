#pragma once
// Buffered output of the MIME writers: collects small pieces and writes
// them to the stream in blocks, remembering whether every write succeeded.

#include <cstring>

#include "streams/stream/CMyStream.h"

class MimeOutput {
public:
    explicit MimeOutput(CMyStream* stream) : m_stream(stream) {}
    MimeOutput(const MimeOutput&) = delete;
    MimeOutput& operator=(const MimeOutput&) = delete;
    ~MimeOutput() { Flush(); }

    void Put(const void* data, u64 length) {
        const u8* p = static_cast<const u8*>(data);
        while (length > 0) {
            if (m_fill == sizeof m_buf) Flush();
            u64 n = sizeof m_buf - m_fill;
            if (n > length) n = length;
            memcpy(m_buf + m_fill, p, n);
            m_fill += n;
            p += n;
            length -= n;
        }
    }
    void Put(const char* text) { Put(text, strlen(text)); }
    void PutChar(char c) {
        if (m_fill == sizeof m_buf) Flush();
        m_buf[m_fill++] = static_cast<u8>(c);
    }
    // Writes what is buffered; the result tells whether every write so far
    // succeeded.
    bool Flush() {
        if (m_fill > 0) {
            if (m_stream == nullptr || m_stream->Write(m_buf, static_cast<u32>(m_fill)) != m_fill)
                m_ok = false;
            m_fill = 0;
        }
        return m_ok;
    }
    CMyStream* Stream() { return m_stream; }

private:
    CMyStream* m_stream;
    bool m_ok = true;
    u64 m_fill = 0;
    u8 m_buf[4096];
};
