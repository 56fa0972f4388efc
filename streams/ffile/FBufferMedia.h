#pragma once
// The media base of the F-prefixed file and socket objects (FFile, FNetwork).
// Line readers and buffered transfers work on this interface, whatever the
// media is underneath. The slot order is fixed: destructor, deleting
// destructor, Read, Write, OnLineTooLong.

#include "core/winport/WinTypes.h"

class FBufferMedia {
public:
    virtual ~FBufferMedia() = default;
    // Reads up to count bytes into buffer; the count read, 0 at the end of
    // the data or on failure.
    virtual u32 Read(void* buffer, u32 count) = 0;
    // True when all count bytes were written.
    virtual bool Write(const void* data, u32 count) = 0;
    // Called by a line reader over the media when a line exceeds its limit;
    // throws FX_NetworkError ("Maximum line-length reached") with the media
    // object as source.
    virtual void OnLineTooLong() = 0;
};
