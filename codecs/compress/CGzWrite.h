#pragma once
// CGzWrite: a sequential sink that takes gzip data in pieces of any size and
// passes the inflated bytes on to the sink it wraps (not owned). The HTTP
// client pushes "gzip"-encoded bodies through it as they arrive; the data
// comes from the network and is untrusted (see CGzInflater).

#include "codecs/compress/CGzInflater.h"
#include "core/text/SeqIo.h"

class CGzWrite : public CSeqWrite {
public:
    explicit CGzWrite(CSeqWrite* sink) : m_sink(sink), m_inflater(nullptr), m_limit(~u64(0)) {}
    ~CGzWrite() override;
    CGzWrite(const CGzWrite&) = delete;
    CGzWrite& operator=(const CGzWrite&) = delete;

    // Returns the number of input bytes consumed: len, unless decoding
    // failed (see Result). After a failure every Write returns 0.
    u32 Write(const void* data, u32 len) override;

    // Caps the total inflated output; past it decoding fails with
    // kGzTooLarge. Call before the first Write. Default: no limit.
    void SetOutputLimit(u64 limit) { m_limit = limit; }

    // kGzOk so far, or the failure that stopped decoding.
    i32 Result() const;

    // Call after the last Write: kGzOk when the input was one or more whole
    // members, kGzTruncated when it stopped inside one (or was empty), else
    // the failure that stopped decoding.
    i32 Finish() const;

    // Inflated bytes handed to the sink so far.
    u64 TotalOut() const { return m_inflater ? m_inflater->TotalOut() : 0; }

private:
    CSeqWrite* m_sink;
    CGzInflater* m_inflater;
    u64 m_limit;
};

// Writes one gzip member holding everything the source gives, deflated by
// CZipEncoder: header (with the name when given, null for none), deflate
// blocks and the trailer. Returns kGzOk or kGzSinkError when a write to the
// sink fails; *inputSize (may be null) gets the number of bytes read.
i32 GzipCompress(CSeqRead* source, CSeqWrite* sink, const char* name, u64* inputSize);
