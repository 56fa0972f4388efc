/*
 * Moves cabinet bytes between streams and decoders. CUnCabIO forwards to the stream it is given,
 * and CUnCabNONE copies stored data through it one buffer at a time.
 */
#include "unpack/cab/CUnCabIO.h"

#include <cstdlib>

#include "streams/stream/CMyStream.h"
#include "unpack/frame/ArchiveTypes.h"

i32 CUnCabIO::Read(CMyStream* stream, void* buffer, i32 count) {
    if (stream == nullptr || count < 0) return -1;
    return i32(stream->Read(buffer, u32(count)));
}

i32 CUnCabIO::Write(CMyStream* stream, const void* buffer, i32 count) {
    if (stream == nullptr || count < 0) return -1;
    return i32(stream->Write(buffer, u32(count)));
}

bool CUnCabNONE::Init(CUnCabIO* io, CMyStream* input, CMyStream* output, u32 bufferSize) {
    if (io == nullptr || bufferSize == 0) return false;
    // The object owns this buffer until its destructor; the adapter and both streams are only
    // borrowed.
    m_buffer = static_cast<u8*>(malloc(bufferSize));
    if (m_buffer == nullptr) return false;
    m_io = io;
    m_in = input;
    m_out = output;
    m_size = bufferSize;
    return true;
}

CUnCabNONE::~CUnCabNONE() { free(m_buffer); }

i32 CUnCabNONE::Decompress(i64 count, bool) {
    if (count < 0) return kCabInvalidArgument;
    while (count > 0) {
        // A count of 70000 with a 32768-byte buffer takes steps of 32768, 32768 and 4464.
        i32 want = count < i64(m_size) ? i32(count) : i32(m_size);
        // A short read may only mean the adapter stopped at a block end.
        i32 got = 0;
        while (got < want) {
            i32 r = m_io->Read(m_in, m_buffer + got, want - got);
            if (r <= 0) return kUnpackReadError;
            got += r;
        }
        // Each step is written only once it has been read in full, so a read failure drops the
        // partial step.
        if (m_io->Write(m_out, m_buffer, want) != want) return kUnpackWriteError;
        count -= want;
    }
    return kUnpackOk;
}
