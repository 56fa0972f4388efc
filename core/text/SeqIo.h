#pragma once
// The sequential read and write interfaces: the sources and sinks of the
// printing engine and of the compression codecs.

#include "core/winport/WinTypes.h"

// Abstract sequential sink.
class CSeqWrite {
public:
    virtual ~CSeqWrite() {}
    // Offers len bytes; returns how many were accepted. A count other than
    // len tells the producer to stop.
    virtual u32 Write(const void* data, u32 len) = 0;
};

// Abstract sequential source.
class CSeqRead {
public:
    virtual ~CSeqRead() {}
    // Reads up to len bytes into buf; 0 means the source is exhausted or failed.
    virtual u32 Read(void* buf, u32 len) = 0;
};
