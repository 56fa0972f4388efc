/*
 * Forwards each call straight to the held stream, so adapters on one stream share its position.
 */
#include "streams/stream/SeqStreamAdapters.h"

#include "streams/stream/CMyStream.h"

u32 CSeqWriteStream::Write(const void* data, u32 len) {
    return m_stream != nullptr ? m_stream->Write(data, len) : 0;
}

u32 CSeqReadStream::Read(void* buf, u32 len) {
    return m_stream != nullptr ? m_stream->Read(buf, len) : 0;
}
