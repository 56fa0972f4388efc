// Deflate encoder: matcher (hash chains, lazy matching), input and output
// with optional encryption. The Huffman side is in CZipEncoderTrees.cpp.
#include "codecs/zip/CZipEncoder.h"

#include <cstring>

#include "core/text/Checksum.h"

namespace {

// Turns a sequential source into a deflate stream or a stored copy and hands it to a sink.
// Compress sets up the entry, then runs either Deflate or a plain copy loop. Deflate finds matches
// through hash chains over a sliding window, holds each choice back by one byte, gives symbols to
// Tally and ends blocks through FlushBlock. Bits gather in m_bitBuf, then in m_outBuf, and reach
// the sink through Output, where encryption and counting happen. Init must come before Compress,
// which takes the mode from it.
constexpr u32 kMinMatch = 3;
constexpr u32 kMaxMatch = 258;
constexpr u32 kWSizeL = 32768;
constexpr u32 kWMask = kWSizeL - 1;
constexpr u32 kHashMask = (1u << 15) - 1;
constexpr u32 kHashShift = 5;
constexpr u32 kMinLookahead = kMaxMatch + kMinMatch + 1;  // 262
constexpr u32 kMaxDist = kWSizeL - kMinLookahead;         // 32506
// A three-byte match farther back than this costs so many distance bits that three literals are
// often cheaper, so Deflate drops it.
constexpr u32 kTooFar = 4096;
constexpr u32 kGoodLength = 4;
constexpr u32 kMaxLazy = 6;
constexpr u32 kNiceLength = 32;
constexpr u32 kMaxChain = 32;
constexpr u32 kStoreChunk = 8192;

}  // namespace

// Sets m_allowStoredEntry, so a caller that wants it false must change it after this call.
// Compress resets the counters itself but relies on the mode set here.
void CZipEncoder::Init(u32 encryptionMode) {
    m_mode = encryptionMode;
    m_crc = 0xFFFFFFFF;
    m_inCount = 0;
    m_outCount = 0;
    m_allowStoredEntry = true;
    m_password = nullptr;
    m_failed = false;
    m_aes.HmacInner.Init(CMsgDigest::kSha1);
    m_aes.HmacOuter.Init(CMsgDigest::kSha1);
    AesInitTables(&m_aes.Aes);
}

u32 CZipEncoder::ReadInput(u8* buf, u32 len) {
    if (len == 0) return 0;
    u32 n = m_source->Read(buf, len);
    if (n > len) n = 0;  // a source that claims more than asked has failed
    if (n != 0) {
        m_crc = Crc32Update(buf, n, m_crc);
        m_inCount += n;
    }
    return n;
}

// The one way to the sink for entry data: encrypts in place as the mode
// says, counts and writes. After a failed write nothing more is written.
void CZipEncoder::Output(u8* bytes, u32 len) {
    if (m_failed || len == 0) return;
    if (m_password != nullptr) {
        if (m_mode == kModeTraditional) ZipCryptEncrypt(&m_keys, bytes, len);
        else if (m_mode == kModeAes) ZipAesEncrypt(&m_aes, bytes, len);
    }
    m_outCount += len;
    if (m_sink->Write(bytes, len) != len) m_failed = true;
}

void CZipEncoder::FlushOutBuf() {
    Output(m_outBuf, m_outFill);
    // Emptied even when Output dropped the bytes after a failure, so PutByte keeps having room.
    m_outFill = 0;
}

void CZipEncoder::WindUp() {
    // SendBits leaves fewer than 32 bits pending. With 10 pending this writes two bytes, and the
    // upper 6 bits of the second are zero.
    while (m_bitCount > 0) {
        PutByte(u8(m_bitBuf));
        m_bitBuf >>= 8;
        m_bitCount = m_bitCount > 8 ? m_bitCount - 8 : 0;
    }
    m_bitBuf = 0;
}

// Writes raw bytes at a byte boundary, after LEN and NLEN when header is set.
// They go through the output buffer so that encryption never touches the
// window, whose bytes later matches still refer to.
void CZipEncoder::CopyBlock(const u8* buf, u32 len, bool header) {
    WindUp();
    if (header) {
        PutByte(u8(len));
        PutByte(u8(len >> 8));
        PutByte(u8(~len));
        PutByte(u8(~len >> 8));
    }
    while (len != 0) {
        u32 take = kOutBufSize - m_outFill;
        if (take > len) take = len;
        memcpy(m_outBuf + m_outFill, buf, take);
        m_outFill += take;
        buf += take;
        len -= take;
        if (m_outFill == kOutBufSize) FlushOutBuf();
    }
}

i32 CZipEncoder::Compress(CSeqRead* source, CSeqWrite* sink, u32* method, const char* password,
                          CSeqWrite* centralExtra, u32 crc) {
    m_source = source;
    m_sink = sink;
    m_method = method;
    m_password = (m_mode == kModeNone) ? nullptr : password;
    m_crc = 0xFFFFFFFF;
    m_inCount = 0;
    m_outCount = 0;
    m_failed = false;
    m_outFill = 0;
    m_bitBuf = 0;
    m_bitCount = 0;
    u32 overhead = 0;
    bool allowStored = m_allowStoredEntry;
    if (m_password != nullptr) {
        if (m_mode == kModeTraditional) {
            ZipCryptInitKeys(&m_keys, reinterpret_cast<const u8*>(m_password), strlen(m_password));
            u8 header[kZipCryptHeaderSize];
            if (!ZipCryptMakeHeader(header, crc)) return kWriteError;
            Output(header, kZipCryptHeaderSize);  // counted there: overhead 12
        } else if (m_mode == kModeAes) {
            if (!ZipAesBeginWrite(&m_aes, sink, u16(*method), m_password, centralExtra))
                return kWriteError;
            overhead = kZipAesWriteOverhead;
            // The AES extra field already names the method: the data must
            // stay what it says.
            m_allowStoredEntry = false;
        }
    }
    if (*method != 0) {
        InitTrees();
        InitMatcher();
        Deflate();
        FlushOutBuf();
    } else {
        u8 buf[kStoreChunk];
        u32 n;
        while (!m_failed && (n = ReadInput(buf, kStoreChunk)) != 0) Output(buf, n);
    }
    // The AES branch cleared the flag for this entry only, so the caller's choice comes back.
    m_allowStoredEntry = allowStored;
    m_outCount += overhead;
    if (m_password != nullptr && m_mode == kModeAes && !m_failed) {
        // The code is neither encrypted nor part of the HMAC: straight out.
        u8 code[kZipAesCodeSize];
        ZipAesFinishCode(&m_aes, code);
        if (sink->Write(code, kZipAesCodeSize) != kZipAesCodeSize) m_failed = true;
    }
    m_crc = ~m_crc;
    return m_failed ? kWriteError : 0;
}

void CZipEncoder::InitMatcher() {
    // Zero marks an empty chain, so a string at window position 0 is not offered as a match.
    memset(m_head, 0, sizeof(m_head));
    // A cleared window keeps the hash of the first bytes and the look past
    // the data at the end defined.
    memset(m_window, 0, sizeof(m_window));
    m_niceMatch = kNiceLength;
    m_strStart = 0;
    m_blockStart = 0;
    m_matchStart = 0;
    m_prevLength = kMinMatch - 1;
    m_eof = false;
    m_lookahead = ReadInput(m_window, 2 * kWSize);
    if (m_lookahead == 0) {
        m_eof = true;
        return;
    }
    while (m_lookahead < kMinLookahead && !m_eof) FillWindow();
    m_insH = 0;
    // Primes the hash with two bytes; InsertString adds the third. Each step shifts a 15-bit hash
    // by 5, so a byte has dropped out three steps after it went in and the hash depends on just
    // the last three bytes.
    for (u32 j = 0; j < kMinMatch - 1; j++) m_insH = ((m_insH << kHashShift) ^ m_window[j]) & kHashMask;
}

void CZipEncoder::FillWindow() {
    u32 more = 2 * kWSize - m_lookahead - m_strStart;
    // Reached at position 65274, which becomes 32506, so a full kMaxDist of history stays. Below
    // that point, a caller with less than kMinLookahead ahead still has room for at least 2 bytes.
    if (m_strStart >= kWSize + kMaxDist) {
        // Slide the upper half down; chain entries that fall out become empty.
        memcpy(m_window, m_window + kWSize, kWSize);
        m_matchStart -= kWSize;
        m_strStart -= kWSize;
        // Can go negative when the block began in the half just discarded; FlushBlock then passes
        // no buffer.
        m_blockStart -= kWSize;
        for (u32 n = 0; n < kHashSize; n++) m_head[n] = u16(m_head[n] >= kWSize ? m_head[n] - kWSize : 0);
        for (u32 n = 0; n < kWSize; n++) m_prev[n] = u16(m_prev[n] >= kWSize ? m_prev[n] - kWSize : 0);
        more += kWSize;
    }
    if (m_eof || more == 0) return;
    u32 n = ReadInput(m_window + m_strStart + m_lookahead, more);
    if (n == 0) {
        m_eof = true;
        // Stale bytes behind the data must not feed the hash.
        memset(m_window + m_strStart + m_lookahead, 0, more < kMinMatch - 1 ? more : kMinMatch - 1);
    } else {
        m_lookahead += n;
    }
}

// Rolls the hash one byte on, so calls must go through consecutive positions. The former chain
// head is handed back and linked behind pos. m_prev is indexed modulo the window size, so a link
// is overwritten 32768 positions later.
inline void CZipEncoder::InsertString(u32 pos, u32* head) {
    m_insH = ((m_insH << kHashShift) ^ m_window[pos + kMinMatch - 1]) & kHashMask;
    *head = m_head[m_insH];
    m_prev[pos & kWMask] = u16(*head);
    m_head[m_insH] = u16(pos);
}

// Starts from m_prevLength, so only a strictly longer match moves m_matchStart. Otherwise the
// result equals m_prevLength and Deflate keeps the earlier match.
u32 CZipEncoder::LongestMatch(u32 curMatch) {
    u32 chainLength = kMaxChain;
    const u8* scan = m_window + m_strStart;
    u32 bestLen = m_prevLength;
    u32 limit = m_strStart > kMaxDist ? m_strStart - kMaxDist : 0;
    if (m_prevLength >= kGoodLength) chainLength >>= 2;
    u8 scanEnd1 = scan[bestLen - 1];
    u8 scanEnd = scan[bestLen];
    do {
        const u8* match = m_window + curMatch;
        // The bytes that would make the match longer are tested first, which can reject a
        // candidate without a full compare. The continue still evaluates the loop condition and so
        // steps to the next chain entry.
        if (match[bestLen] != scanEnd || match[bestLen - 1] != scanEnd1 || match[0] != scan[0] ||
            match[1] != scan[1])
            continue;
        u32 len = 2;
        while (len < kMaxMatch && scan[len] == match[len]) len++;
        if (len > bestLen) {
            m_matchStart = curMatch;
            bestLen = len;
            if (len >= m_niceMatch) break;
            scanEnd1 = scan[bestLen - 1];
            scanEnd = scan[bestLen];
        }
    } while ((curMatch = m_prev[curMatch & kWMask]) > limit && --chainLength != 0);
    return bestLen;
}

bool CZipEncoder::FlushBlock(bool eof) {
    const u8* buf = m_blockStart >= 0 ? m_window + m_blockStart : nullptr;
    WriteBlock(buf, u64(i64(m_strStart) - m_blockStart), eof);
    m_blockStart = m_strStart;
    return !m_failed;
}

void CZipEncoder::Deflate() {
    u32 hashHead = 0;
    bool matchAvailable = false;
    u32 matchLength = kMinMatch - 1;
    while (m_lookahead != 0) {
        hashHead = 0;
        if (m_lookahead >= kMinMatch) InsertString(m_strStart, &hashHead);
        m_prevLength = matchLength;
        // Saved first, because LongestMatch may overwrite m_matchStart with a candidate for the
        // current byte.
        u32 prevMatch = m_matchStart;
        matchLength = kMinMatch - 1;
        if (hashHead != 0 && m_prevLength < kMaxLazy && m_strStart - hashHead <= kMaxDist) {
            if (m_niceMatch > m_lookahead) m_niceMatch = m_lookahead;
            matchLength = LongestMatch(hashHead);
            // The comparison does not stop at the end of the input, so with 10 bytes left a result
            // of 14 is cut to 10.
            if (matchLength > m_lookahead) matchLength = m_lookahead;
            if (matchLength == kMinMatch && m_strStart - m_matchStart > kTooFar) matchLength--;
        }
        // The match found one byte earlier is at least as long, so it wins; it starts at
        // m_strStart - 1.
        if (m_prevLength >= kMinMatch && matchLength <= m_prevLength) {
            bool flush = Tally(m_strStart - 1 - prevMatch, m_prevLength - kMinMatch);
            u32 dataEnd = m_strStart + m_lookahead;
            m_lookahead -= m_prevLength - 1;
            // For length 5 at position 99, positions 99 and 100 have had their turn; the loop
            // inserts 101 to 103 and the final step lands on 104.
            for (u32 left = m_prevLength - 2; left != 0; left--) {
                m_strStart++;
                if (m_strStart + kMinMatch <= dataEnd) InsertString(m_strStart, &hashHead);
            }
            matchAvailable = false;
            matchLength = kMinMatch - 1;
            m_strStart++;
            // Flushed only after m_strStart has passed the match, so the block's byte range covers
            // all its symbols.
            if (flush && !FlushBlock(false)) return;
        } else if (matchAvailable) {
            // The held byte had no match, or the current one is longer, so it goes out as a
            // literal. A flush here ends the block before the current byte, which belongs to the
            // next one.
            if (Tally(0, m_window[m_strStart - 1]) && !FlushBlock(false)) return;
            m_strStart++;
            m_lookahead--;
        } else {
            matchAvailable = true;
            m_strStart++;
            m_lookahead--;
        }
        while (m_lookahead < kMinLookahead && !m_eof) FillWindow();
    }
    // The loop can end with the last byte still held back. Tally's result does not matter here, as
    // the final flush follows anyway.
    if (matchAvailable) Tally(0, m_window[m_strStart - 1]);
    FlushBlock(true);
}
