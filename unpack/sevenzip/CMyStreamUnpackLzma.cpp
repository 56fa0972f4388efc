/*
 * Decodes LZMA and LZMA2 on two engines that share one way of working. The constructors keep the
 * coder's properties, ResetState builds a decoder from them with a reduced dictionary, and Produce
 * feeds it input pieces while it writes into the caller's buffer. A decoding error clears m_ready,
 * whereas a normal end is remembered by the decoder or in m_finished.
 */
#include "unpack/sevenzip/CMyStreamUnpackLzma.h"

#include <cstdlib>
#include <cstring>

namespace {

u32 Le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

}  // namespace

// A declared 64 MiB with a limit of 1 MiB gives 1 MiB, and a limit of 100 bytes gives 4096. A
// declared 2 GiB without a limit gives 0, which callers must take as a refusal.
u32 SevenZipEffectiveDictionary(u64 declared, u64 outputLimit) {
    u64 size = declared;
    // liblzma wants at least 4 KiB.
    if (outputLimit != CMyStreamUnpack::kNoLimit && outputLimit < size) size = outputLimit < 4096 ? 4096 : outputLimit;
    if (size < 4096) size = 4096;
    return size > kSevenZipMaxDictionary ? 0 : u32(size);
}

CMyStreamUnpackLzma::CMyStreamUnpackLzma(CMyStream* source, u64 sourceStart, u64 outputLimit, const u8* props,
                                         u32 propCount)
    : CMyStreamUnpack(source, sourceStart, outputLimit) {
    // With fewer bytes m_propsOk stays false, and each restart fails before the decoder is
    // touched.
    if (propCount >= 5) {
        memcpy(m_props, props, 5);
        u32 dictionary = SevenZipEffectiveDictionary(Le32(props + 1), outputLimit);
        m_propsOk = dictionary != 0;
        // The reduced size goes back into the property bytes, little-endian, because the decoder
        // learns its dictionary size from them. Byte 0 is kept as given.
        for (int i = 0; i < 4; i++) m_props[1 + i] = u8(dictionary >> (8 * i));
    }
    Restart();
}

bool CMyStreamUnpackLzma::ResetState() {
    if (!m_propsOk) return false;
    m_decoder.Init();
    // The stored properties are fed in as if they headed the input, since the folder's packed data
    // does not contain them. Without output space this call can only take them in, and
    // HasProperties confirms that it did.
    m_decoder.nextIn = m_props;
    m_decoder.inLeft = 5;
    m_decoder.outSpace = 0;
    return m_decoder.Decode() == LzmaStreamDecoder::kOk && m_decoder.HasProperties();
}

u32 CMyStreamUnpackLzma::Produce(u8* dst, u32 count) {
    m_decoder.nextOut = dst;
    m_decoder.outSpace = count;
    while (m_decoder.outSpace != 0 && !m_decoder.finished) {
        if (!HaveInput()) break;
        m_decoder.nextIn = m_piece + m_pieceIndex;
        m_decoder.inLeft = m_pieceFill - m_pieceIndex;
        u32 spaceBefore = m_decoder.outSpace;
        i32 rc = m_decoder.Decode();
        // Only the bytes taken are skipped; the rest of the piece is offered again in the next
        // round or call.
        u32 consumed = (m_pieceFill - m_pieceIndex) - m_decoder.inLeft;
        m_pieceIndex += consumed;
        if (rc != LzmaStreamDecoder::kOk) {
            m_ready = false;  // do not call the failed decoder again
            break;
        }
        if (consumed == 0 && spaceBefore == m_decoder.outSpace) break;  // stuck
    }
    return count - m_decoder.outSpace;
}

CMyStreamUnpackLzmaBase::CMyStreamUnpackLzmaBase(CMyStream* source, u64 sourceStart, u64 outputLimit,
                                                 lzma_vli filter, const u8* props, u32 propCount)
    : CMyStreamUnpack(source, sourceStart, outputLimit), m_filter(filter) {
    // Extra property bytes are dropped so that the copy fits m_props.
    m_propCount = propCount > 5 ? 5 : propCount;
    if (m_propCount != 0) memcpy(m_props, props, m_propCount);
}

// Also valid when no decoder was ever set up, because m_stream starts as LZMA_STREAM_INIT.
CMyStreamUnpackLzmaBase::~CMyStreamUnpackLzmaBase() { lzma_end(&m_stream); }

bool CMyStreamUnpackLzmaBase::ResetState() {
    m_finished = false;
    // The second entry is the terminator liblzma requires at the end of a filter chain.
    lzma_filter filters[2] = {{m_filter, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    // LZMA2 has a single property byte, for the dictionary size; LZMA1 has five. liblzma rejects
    // other lengths, so exactly this many are passed on.
    u32 needed = m_filter == LZMA_FILTER_LZMA2 ? 1 : 5;
    if (m_propCount < needed) return false;
    if (lzma_properties_decode(&filters[0], nullptr, m_props, needed) != LZMA_OK) return false;
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    u32 dictionary = SevenZipEffectiveDictionary(options->dict_size, m_limit);
    bool ok = dictionary != 0;
    if (ok) {
        options->dict_size = dictionary;
        // On a restart liblzma replaces the earlier decoder in m_stream, so no lzma_end is needed
        // first.
        ok = lzma_raw_decoder(&m_stream, filters) == LZMA_OK;
    }
    // liblzma allocated the options with malloc, as no allocator was given. They are freed here
    // whether or not the decoder was set up.
    free(filters[0].options);
    return ok;
}

u32 CMyStreamUnpackLzmaBase::Produce(u8* dst, u32 count) {
    m_stream.next_out = dst;
    m_stream.avail_out = count;
    while (m_stream.avail_out != 0 && !m_finished) {
        if (!HaveInput()) break;
        m_stream.next_in = m_piece + m_pieceIndex;
        m_stream.avail_in = m_pieceFill - m_pieceIndex;
        size_t outBefore = m_stream.avail_out;
        lzma_ret rc = lzma_code(&m_stream, LZMA_RUN);
        u32 consumed = (m_pieceFill - m_pieceIndex) - u32(m_stream.avail_in);
        m_pieceIndex += consumed;
        if (rc == LZMA_STREAM_END) {
            m_finished = true;
        } else if (rc != LZMA_OK) {
            m_ready = false;
            break;
        } else if (consumed == 0 && outBefore == m_stream.avail_out) {
            break;  // stuck: no progress with the input offered
        }
    }
    return count - u32(m_stream.avail_out);
}

CMyStreamUnpackLzma1::CMyStreamUnpackLzma1(CMyStream* source, u64 sourceStart, u64 outputLimit, const u8* props,
                                           u32 propCount)
    : CMyStreamUnpackLzmaBase(source, sourceStart, outputLimit, LZMA_FILTER_LZMA1, props, propCount) {
    Restart();
}

CMyStreamUnpackLzma2::CMyStreamUnpackLzma2(CMyStream* source, u64 sourceStart, u64 outputLimit, const u8* props,
                                           u32 propCount)
    : CMyStreamUnpackLzmaBase(source, sourceStart, outputLimit, LZMA_FILTER_LZMA2, props, propCount) {
    Restart();
}
