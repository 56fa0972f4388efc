#pragma once
// CSeqRead and CSeqWrite over a CMyStream: the adapters through which the
// printing engine and the codecs read and write streams. Users build them on
// the stack; the stream is not owned and may be null.

#include "core/text/SeqIo.h"

class CMyStream;

class CSeqWriteStream : public CSeqWrite {
public:
    explicit CSeqWriteStream(CMyStream* stream = nullptr) : m_stream(stream) {}
    // CMyStream::Write of the stream (all bytes or 0); 0 without a stream.
    u32 Write(const void* data, u32 len) override;

    CMyStream* m_stream;
};

class CSeqReadStream : public CSeqRead {
public:
    explicit CSeqReadStream(CMyStream* stream = nullptr) : m_stream(stream) {}
    // CMyStream::Read of the stream; 0 without a stream.
    u32 Read(void* buf, u32 len) override;

    CMyStream* m_stream;
};
