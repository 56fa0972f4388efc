#pragma once
// CZipEncoder: compresses a sequential source into a sequential sink as one
// raw deflate stream (RFC 1951), or stores it, optionally encrypted with
// PKWARE traditional or WinZip AES encryption. It serves the ZIP writer and
// the gzip writer.
//
// One encoder is one large heap object (about 400 KiB) made for one entry;
// it holds every table, so nothing is allocated while compressing. Matching
// parameters are fixed (chain 32, nice 32, lazy 6, good 4): speed first.

#include "codecs/zip/ZipAes.h"
#include "codecs/zip/ZipCrypt.h"
#include "core/text/SeqIo.h"
#include "core/winport/WinTypes.h"

class CZipEncoder {
public:
    static constexpr u32 kModeNone = 0;
    static constexpr u32 kModeTraditional = 1;
    static constexpr u32 kModeAes = 2;
    static constexpr i32 kWriteError = -10;  // the sink or the random source failed

    // Prepares the tables and the encryption contexts and sets the mode.
    void Init(u32 encryptionMode);

    // Compresses (method != 0) or stores (method 0) everything the source
    // gives until a read returns 0. With a password the output is encrypted
    // as the mode says; crc (of the plain data) only feeds the traditional
    // header. centralExtra receives the central-directory extra fields of an
    // AES entry (may be null). When m_allowStoredEntry is true, no
    // encryption is AES and the whole entry turns out not to compress, the
    // raw bytes are written and *method becomes 0.
    // Returns 0, or kWriteError when a write to the sink failed (the entry
    // is then incomplete). Afterwards m_crc, m_inCount and m_outCount hold
    // the input's CRC-32, its size and the bytes written (with the
    // encryption overhead; for AES not the 11 bytes of the extra field).
    i32 Compress(CSeqRead* source, CSeqWrite* sink, u32* method, const char* password,
                 CSeqWrite* centralExtra, u32 crc);

    // Results.
    u32 m_crc;
    u64 m_inCount;
    u64 m_outCount;
    // Whether Compress may turn a deflated entry into raw stored bytes (the
    // ZIP writer allows it, the gzip writer does not). Init sets true.
    bool m_allowStoredEntry;

    // Tree node: frequency and code, father and bit length.
    struct Node {
        u16 freq;
        u16 code;
        u16 dad;
        u16 len;
    };
    struct TreeDesc {
        Node* dyn;
        const Node* stat;
        const u8* extraBits;
        u32 extraBase;
        u32 elems;
        u32 maxLength;
        i32 maxCode;
    };

private:
    static constexpr u32 kWSize = 32768;
    static constexpr u32 kHashSize = 1u << 15;
    static constexpr u32 kLitBufSize = 32768;
    static constexpr u32 kOutBufSize = 1024;
    static constexpr u32 kLCodes = 286;
    static constexpr u32 kDCodes = 30;
    static constexpr u32 kBlCodes = 19;
    static constexpr u32 kHeapSize = 2 * kLCodes + 1;

    // Input, output and the bit writer.
    u32 ReadInput(u8* buf, u32 len);
    void Output(u8* bytes, u32 len);
    void FlushOutBuf();
    void PutByte(u8 b) {
        m_outBuf[m_outFill++] = b;
        if (m_outFill == kOutBufSize) FlushOutBuf();
    }
    void SendBits(u32 value, u32 length) {
        m_bitBuf |= u64(value) << m_bitCount;
        m_bitCount += length;
        if (m_bitCount >= 32) {
            for (u32 i = 0; i < 4; i++) PutByte(u8(m_bitBuf >> (8 * i)));
            m_bitBuf >>= 32;
            m_bitCount -= 32;
        }
    }
    void WindUp();
    void CopyBlock(const u8* buf, u32 len, bool header);

    // Matcher.
    void InitMatcher();
    void FillWindow();
    u32 LongestMatch(u32 curMatch);
    void InsertString(u32 pos, u32* head);
    void Deflate();
    bool FlushBlock(bool eof);

    // Trees.
    void InitTrees();
    void InitBlock();
    bool Tally(u32 dist, u32 lc);
    void PqDownHeap(Node* tree, i32 k);
    void GenBitLen(TreeDesc* desc);
    void GenCodes(Node* tree, i32 maxCode);
    void BuildTree(TreeDesc* desc);
    void ScanTree(Node* tree, i32 maxCode);
    void SendTree(const Node* tree, i32 maxCode);
    i32 BuildBlTree();
    void SendAllTrees(i32 lcodes, i32 dcodes, i32 blcodes);
    void CompressBlock(const Node* ltree, const Node* dtree);
    void WriteBlock(const u8* buf, u64 storedLen, bool eof);
    u32 DCode(u32 dist) const { return dist < 256 ? m_distCode[dist] : m_distCode[256 + (dist >> 7)]; }

    // Setup.
    u32 m_mode;
    const char* m_password;
    CSeqRead* m_source;
    CSeqWrite* m_sink;
    u32* m_method;
    bool m_failed;

    // Window and hash chains.
    u8 m_window[2 * kWSize];
    u16 m_head[kHashSize];
    u16 m_prev[kWSize];
    u32 m_insH;
    u32 m_strStart;
    i64 m_blockStart;
    u32 m_lookahead;
    u32 m_prevLength;
    u32 m_matchStart;
    bool m_eof;
    u32 m_niceMatch;

    // Huffman state.
    Node m_dynLTree[kHeapSize];
    Node m_dynDTree[2 * kDCodes + 1];
    Node m_blTree[2 * kBlCodes + 1];
    Node m_staticLTree[kLCodes + 2];
    Node m_staticDTree[kDCodes];
    TreeDesc m_lDesc, m_dDesc, m_blDesc;
    u16 m_blCount[16];
    i32 m_heap[kHeapSize];
    i32 m_heapLen, m_heapMax;
    u8 m_depth[kHeapSize];
    u8 m_lengthCode[256];
    u8 m_distCode[512];
    u32 m_baseLength[29];
    u32 m_baseDist[30];
    u64 m_optLen, m_staticLen, m_compressedLen;  // in bits

    // Symbols of the current block.
    u8 m_lBuf[kLitBufSize];
    u16 m_dBuf[kLitBufSize];
    u8 m_flagBuf[kLitBufSize / 8];
    u32 m_lastLit, m_lastDist, m_lastFlags;
    u8 m_flags, m_flagBit;

    // Bit writer and output buffer.
    u64 m_bitBuf;
    u32 m_bitCount;
    u8 m_outBuf[kOutBufSize];
    u32 m_outFill;

    // Encryption.
    CZipCryptKeys m_keys;
    CZipAesState m_aes;
};
