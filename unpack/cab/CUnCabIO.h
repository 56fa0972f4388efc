#pragma once
// The I/O adapter of the cabinet reader: the only way its decoders read
// compressed bytes and write decoded ones. The base reads and writes the
// stream it is given; the extraction adapter (CUnCabIOCabd, in
// CabDecompressor.h) reads a folder's data blocks instead.

#include "core/winport/WinTypes.h"

class CMyStream;

class CUnCabIO {
public:
    CUnCabIO() = default;
    CUnCabIO(const CUnCabIO&) = delete;
    CUnCabIO& operator=(const CUnCabIO&) = delete;
    virtual ~CUnCabIO() = default;
    // Bytes read into buffer (0 at the end of the data), -1 without a
    // stream or on a failure.
    virtual i32 Read(CMyStream* stream, void* buffer, i32 count);
    // Bytes written, -1 without a stream.
    virtual i32 Write(CMyStream* stream, const void* buffer, i32 count);

    CMyStream* archive = nullptr;  // borrowed
    CMyStream* output = nullptr;   // borrowed; set by each extraction
};

// Result codes the decoders record.
constexpr i32 kCabDataError = -8;
constexpr i32 kCabInvalidArgument = -9;

// A cabinet folder decoder. Decompress writes exactly count bytes through
// the adapter unless it fails, or unless shortEnd is set and the format can
// tell where the data ends (LZX). After a recorded failure every call
// returns the same code.
class CUnCabDecompress {
public:
    CUnCabDecompress() = default;
    CUnCabDecompress(const CUnCabDecompress&) = delete;
    CUnCabDecompress& operator=(const CUnCabDecompress&) = delete;
    virtual i32 Decompress(i64 count, bool shortEnd) = 0;
    virtual ~CUnCabDecompress() = default;
};

// Stored data: bytes move through a copy buffer unchanged.
class CUnCabNONE : public CUnCabDecompress {
public:
    // False without an adapter or with a buffer size of 0.
    bool Init(CUnCabIO* io, CMyStream* input, CMyStream* output, u32 bufferSize);
    ~CUnCabNONE() override;
    // 0; -9 for a negative count, -11 for a short read, -10 a short write.
    i32 Decompress(i64 count, bool shortEnd) override;

private:
    CUnCabIO* m_io = nullptr;
    CMyStream* m_in = nullptr;
    CMyStream* m_out = nullptr;
    u8* m_buffer = nullptr;
    u32 m_size = 0;
};
