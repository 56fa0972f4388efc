/*
 * Inflates gzip data pushed in pieces, and in the other direction packs a source into one gzip
 * member. Write lends each piece to a decoder made on first use and alternates Feed with Deliver,
 * so output reaches the sink window by window. The decoder holds the error state that Result and
 * Finish report. GzipCompress keeps no state between calls.
 */
#include "codecs/compress/CGzWrite.h"

#include <cstring>
#include <new>

#include "codecs/zip/CZipEncoder.h"

CGzWrite::~CGzWrite() { delete m_inflater; }

i32 CGzWrite::Result() const { return m_inflater ? m_inflater->Result() : kGzOk; }

i32 CGzWrite::Finish() const {
    // No Write has run, so the input was empty, which is not a whole member.
    if (m_inflater == nullptr) return kGzTruncated;
    if (m_inflater->Result() != kGzOk) return m_inflater->Result();
    return m_inflater->AtMemberEnd() ? kGzOk : kGzTruncated;
}

u32 CGzWrite::Write(const void* data, u32 len) {
    if (m_inflater == nullptr) {
        m_inflater = new (std::nothrow) CGzInflater;
        if (m_inflater == nullptr) return 0;
        // The limit is copied here once; a later SetOutputLimit on this object does not reach the
        // decoder.
        m_inflater->SetOutputLimit(m_limit);
    }
    if (m_inflater->Result() != kGzOk) return 0;
    const u8* p = static_cast<const u8*>(data);
    u32 total = 0;
    for (;;) {
        u32 used = 0;
        bool ok = m_inflater->Feed(p + total, len - total, &used);
        total += used;
        // Bytes decoded before a data error are still handed on.
        if (!m_inflater->Deliver(m_sink) || !ok) break;
        if (total == len) break;
        // Feed stopped early only because the window was full; Deliver has
        // emptied it, so the next round makes progress.
    }
    return total;
}

i32 GzipCompress(CSeqRead* source, CSeqWrite* sink, const char* name, u64* inputSize) {
    if (inputSize) *inputSize = 0;
    const u8 header[10] = {0x1f, 0x8b, 8, u8(name ? 0x08 : 0), 0, 0, 0, 0, 0, 0};
    if (sink->Write(header, sizeof(header)) != sizeof(header)) return kGzSinkError;
    if (name != nullptr) {
        u32 n = u32(strlen(name)) + 1;  // with its zero
        if (sink->Write(name, n) != n) return kGzSinkError;
    }
    CZipEncoder* enc = new (std::nothrow) CZipEncoder;
    if (enc == nullptr) return kGzNoMemory;
    enc->Init(CZipEncoder::kModeNone);
    // A gzip member always carries deflate blocks, never raw bytes.
    enc->m_allowStoredEntry = false;
    u32 method = 8;
    i32 rc = enc->Compress(source, sink, &method, nullptr, nullptr, 0);
    // Both values live in the encoder and must be read before it is deleted.
    u32 crc = enc->m_crc;
    u64 size = enc->m_inCount;
    delete enc;
    if (rc != 0) return kGzSinkError;
    // Both fields are little-endian, and the size is kept modulo 2^32: 4294967301 input bytes are
    // stored as 05 00 00 00, while *inputSize gets the full count.
    const u8 trailer[8] = {u8(crc), u8(crc >> 8), u8(crc >> 16), u8(crc >> 24),
                           u8(size), u8(size >> 8), u8(size >> 16), u8(size >> 24)};
    if (sink->Write(trailer, sizeof(trailer)) != sizeof(trailer)) return kGzSinkError;
    if (inputSize) *inputSize = size;
    return kGzOk;
}
