#pragma once
// CRAR_Unpack: the LZ decoders of RAR archives (RAR 1.5, RAR 2.0 with its
// audio mode, RAR 2.9 LZ blocks) over one 4 MiB window. Packed bytes come
// from a CRAR_DataIO and decoded ones go back to it.
//
// Packed data comes from archives: every code, length and distance is
// untrusted. Window positions are always masked, table indexes checked, and
// the input buffer keeps zeroed spare bytes past its end, so damaged data
// ends an item (its checksum then differs) but never reads or writes out of
// bounds. Output is capped at the item's unpacked size.
//
// RAR 2.9 PPMd blocks (RarPpmModel) and filter programs (RarVm, run when
// the window is flushed) are decoded as well.

#include "core/winport/WinTypes.h"
#include "unpack/rar/RarPpmModel.h"
#include "unpack/rar/RarVm.h"

class CRAR_DataIO;

constexpr u32 kRarWindowSize = 0x400000;
constexpr u32 kRarWindowMask = kRarWindowSize - 1;

// Bit reader over the packed-data buffer.
class CRAR_BitInput {
public:
    static constexpr u32 kBufferSize = 0x8000;
    static constexpr u32 kSpare = 64;  // zeroed bytes a symbol read may peek past the read top

    CRAR_BitInput();
    ~CRAR_BitInput();
    CRAR_BitInput(const CRAR_BitInput&) = delete;
    CRAR_BitInput& operator=(const CRAR_BitInput&) = delete;

    void ResetBits() { m_inPos = m_inBit = 0; }
    // The next 16 bits, most significant first.
    u32 GetBits() const {
        u32 v = u32(m_in[m_inPos]) << 16 | u32(m_in[m_inPos + 1]) << 8 | m_in[m_inPos + 2];
        return (v >> (8 - m_inBit)) & 0xFFFF;
    }
    void AddBits(u32 bits) {
        bits += m_inBit;
        m_inPos += bits >> 3;
        m_inBit = bits & 7;
    }

protected:
    u8* m_in;
    u32 m_inPos = 0;
    u32 m_inBit = 0;
    i32 m_readTop = 0;
    i32 m_readBorder = 0;
};

// A canonical Huffman decode table.
struct CRAR_DecodeTable {
    u32 maxNum = 0;
    u32 decodeLen[16] = {};
    u32 decodePos[16] = {};
    u16 decodeNum[299] = {};
};

class CRAR_Unpack : public CRAR_BitInput {
public:
    // window: a 4 MiB buffer the caller keeps, or null to allocate one.
    explicit CRAR_Unpack(CRAR_DataIO* io, u8* window = nullptr);
    ~CRAR_Unpack();

    // Decodes one item with the method version (15, 20, 26, 29, 36) into
    // the output budget set by SetUnpackedSize. 0; -8 when the decoder
    // stopped on an error; -3 for another version.
    i32 Decode(u32 methodVersion, bool solid);
    void SetUnpackedSize(u64 size) { m_outLimit = size; }
    // Set when the data was found damaged (a PPMd error); cleared by every
    // Decode.
    bool Fault() const { return m_fault; }
    // Set when a PPMd block asked for more model memory than allowed or to
    // be had; cleared by every Decode.
    bool NoMemory() const { return m_noMemory; }
    void ClearFault() { m_fault = false; }
    // Puts bytes that were copied around the decoder (a stored item of a
    // solid archive) into the window, as if decoded and written.
    void FeedWindow(const u8* data, u32 count);
    // Forgets every earlier item: fresh tables, distances and window.
    void ResetAll();
    // False when the window or input buffer could not be allocated.
    bool Ready() const { return m_window != nullptr && m_in != nullptr; }

    // Building blocks, public for tests.
    void BuildDecodeTable(const u8* lengths, CRAR_DecodeTable* table, u32 count);
    u32 DecodeSymbol(const CRAR_DecodeTable* table);
    void ResetState(bool solid);
    bool FillInput();
    // The next whole byte of packed data (PPMd blocks), 0 past the end.
    u8 GetByte() {
        if (i32(m_inPos) > m_readBorder) FillInput();
        return m_inPos < kBufferSize + kSpare ? m_in[m_inPos++] : 0;
    }
    // Most distinct filters, and most pending ones, of one item.
    static constexpr u32 kMaxFilters = 1024;

private:
    struct AudioVariables {
        i32 k1, k2, k3, k4, k5;
        i32 d1, d2, d3, d4;
        i32 lastDelta;
        u32 dif[11];
        u32 byteCount;
        i32 lastChar;
    };

    // One use of a filter: the block it works on and its run's inputs.
    struct PendingFilter {
        u32 filter;
        u32 blockStart;
        u32 blockLength;
        bool nextWindow;
        u32 initR[7];
        RarVmBytes global;
    };

    void CopyMatch(u32 length, u32 distance);
    void FlushWindow();
    void WriteArea(u32 start, u32 end);
    // Filters
    bool ReadFilterCode();
    bool ReadFilterCodePPM();
    bool AddFilter(u32 firstByte, const u8* code, u32 size);
    void InitFilters();
    void RunFilter(PendingFilter* pending, u32* resultPos, u32* resultSize);
    // PPMd block inside Unpack29: false when the item's decoding ends.
    bool DecodePPM();
    void WriteSpan(const u8* data, u32 count);
    void InsertOldDist(u32 distance);

    // RAR 2.9
    i32 Unpack29(bool solid);
    bool ReadTables29();
    bool ReadEndOfBlock();
    // RAR 2.0
    i32 Unpack20(bool solid);
    bool ReadTables20();
    void ReadLastTables20();
    void CopyString20(u32 length, u32 distance);
    u8 DecodeAudio(i32 delta);
    void Reset20();
    // RAR 1.5
    i32 Unpack15(bool solid);
    void InitData15(bool solid);
    void InitHuff15();
    void CorrHuff(u16* charSet, u8* numToPlace);
    void CopyString15(u32 distance, u32 length);
    u32 DecodeNum15(u32 num, u32 startPos, const u32* decTab, const u32* posTab);
    void ShortLZ();
    void LongLZ();
    void HuffDecode();
    void GetFlagsBuf();

    CRAR_DataIO* m_io;
    u8* m_window;
    bool m_ownsWindow;
    u32 m_windowUsed = 0;  // bytes at the window's start that may hold data
    u32 m_unpPtr = 0;
    u32 m_wrPtr = 0;
    i64 m_destSize = 0;    // RAR 1.5 and 2.0: output budget counted down
    u64 m_outLimit = 0;    // the item's unpacked size: nothing past it is written
    u64 m_written = 0;  // bytes handed on for this item (counted in full)

    CRAR_DecodeTable m_ld, m_dd, m_ldd, m_rd, m_bd;
    CRAR_DecodeTable m_md[4];
    u8 m_oldTable[404] = {};
    u8 m_oldTable20[1028] = {};
    u32 m_oldDist[4] = {};
    u32 m_oldDistPtr = 0;
    u32 m_lastDist = 0;
    u32 m_lastLength = 0;
    u32 m_prevLowDist = 0;
    u32 m_lowDistRepCount = 0;
    bool m_tablesRead = false;
    bool m_ppmBlock = false;
    bool m_fault = false;
    bool m_noMemory = false;

    // RAR 2.9 PPMd model and filters
    CRAR_PPMModel m_ppm;
    i32 m_ppmEscape = 2;
    CRAR_VM* m_vm = nullptr;
    CRAR_FilterProgram** m_filters = nullptr;
    u32 m_filterCount = 0, m_filterCapacity = 0;
    u32* m_oldLengths = nullptr;
    u32 m_oldLengthCount = 0, m_oldLengthCapacity = 0;
    PendingFilter** m_stack = nullptr;
    u32 m_stackCount = 0, m_stackCapacity = 0;
    u32 m_lastFilter = 0;

    // RAR 2.0 audio state
    bool m_audioBlock = false;
    u32 m_channels = 1;
    u32 m_curChannel = 0;
    i32 m_channelDelta = 0;
    AudioVariables m_audio[4] = {};

    // RAR 1.5 adaptive coder state
    u16 m_chSet[256], m_chSetA[256], m_chSetB[256], m_chSetC[256];
    u8 m_nToPl[256], m_nToPlB[256], m_nToPlC[256];
    u32 m_avrPlc = 0, m_avrPlcB = 0, m_avrLn1 = 0, m_avrLn2 = 0, m_avrLn3 = 0;
    u32 m_numHuf = 0, m_buf60 = 0, m_maxDist3 = 0, m_nhfb = 0, m_nlzb = 0;
    i32 m_flagsCnt = 0;
    u32 m_flagBuf = 0, m_stMode = 0, m_lCount = 0;
    bool m_huffReady = false;
};
