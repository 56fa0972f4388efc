#pragma once
// CRAR_PPMModel: the PPMd (variant H) model of RAR 2.9 PPMd blocks with its
// carry-less range decoder. The model lives in the decompressor and carries
// over between blocks and between solid items. 7z's PPMd method is the same
// model behind the range decoder of 7z (StartSevenZip).
//
// The packed bytes are untrusted, the model's own links are not: still,
// every context, state array and suffix is checked against the heap before
// use, so damaged data ends the block (-1) instead of reading outside it.

#include "core/winport/WinTypes.h"
#include "unpack/rar/RarPpmAllocator.h"

class CRAR_Unpack;

struct CRAR_RangeDecoder {
    u32 low = 0, code = 0, range = 0;
    u32 lowCount = 0, highCount = 0, scale = 0;
    u32 wholeRange = 0;  // the range before the last binary-context split
};

// Where a 7z PPMd stream's packed bytes come from: the next byte, 0 past
// the end (the decoder then goes wrong and stops on its own checks).
class CPpmByteSource {
public:
    virtual u8 NextByte() = 0;

protected:
    ~CPpmByteSource() = default;
};

class CRAR_PPMModel {
public:
    // The most model memory one item may ask for; above it a block start
    // fails with NoMemory() set.
    static constexpr u32 kMaxMemory = 64u << 20;

    CRAR_PPMModel() = default;
    CRAR_PPMModel(const CRAR_PPMModel&) = delete;
    CRAR_PPMModel& operator=(const CRAR_PPMModel&) = delete;

    // Reads a block header from the decompressor's input (byte aligned).
    // True when a model is ready; *escape changes when the header says so.
    bool StartBlock(CRAR_Unpack* unpack, i32* escape);
    // Starts a 7z PPMd stream read from source: a fresh model of the order
    // (2 to 64) and memory (at most kMaxMemory) of the coder's properties.
    // False for other values (NoMemory() set for the memory), when the
    // memory cannot be had, or when the stream's first byte is not 0.
    bool StartSevenZip(CPpmByteSource* source, u32 order, u32 memory);
    // The next byte 0-255, or -1 on damaged data.
    i32 DecodeByte();
    // Frees the model memory.
    void Clear() { m_alloc.Stop(); m_minContext = 0; }
    // Set when the last StartBlock failed on the memory cap or allocation.
    bool NoMemory() const { return m_noMemory; }

private:
    struct See2Context {
        u16 summ;
        u8 shift;
        u8 count;
        void Init(u32 value) {
            shift = 3;
            summ = u16(value << shift);
            count = 4;
        }
        u32 Mean() {
            u32 r = summ >> shift;
            summ = u16(summ - r);
            return r + (r == 0);
        }
        void Update() {
            if (shift < 7 && --count == 0) {
                summ = u16(summ + summ);
                count = u8(3 << shift++);
            }
        }
    };

    RarPpmContext* Ctx(u32 off) const { return reinterpret_cast<RarPpmContext*>(m_alloc.Base() + off); }
    RarPpmState* St(u32 off) const { return reinterpret_cast<RarPpmState*>(m_alloc.Base() + off); }
    static u32 OneState(u32 ctx) { return ctx + 2; }
    bool ValidContext(u32 ctx) const { return ctx > m_alloc.m_text && ctx < m_alloc.HeapEnd(); }
    bool ValidStats(u32 stats, u32 count) const {
        return stats > m_alloc.m_text && u64(stats) + u64(count) * 6 <= m_alloc.HeapEnd();
    }

    void StartModel(u32 maxOrder);
    void RestartModel();
    void ClearMask();
    void Rescale(u32 ctx);
    u32 CreateSuccessors(bool skip, u32 p1);
    void UpdateModel();
    bool DecodeBinSymbol(u32 ctx);
    bool DecodeSymbol1(u32 ctx);
    bool DecodeSymbol2(u32 ctx);
    u32 MakeEscFreq2(u32 ctx, u32 diff, See2Context** see);
    void Update1(u32 ctx, u32 p);
    void Update2(u32 ctx, u32 p);

    // Range decoder
    void InitDecoder();
    u32 CurrentCount();
    u32 CurrentShiftCount(u32 shift);
    void DecodeRange();
    void Normalize();

    u32 InputByte();

    CRAR_Unpack* m_unpack = nullptr;
    CPpmByteSource* m_source = nullptr;  // 7z: the packed bytes
    bool m_sevenZip = false;    // 7z's range decoder in place of RAR's
    bool m_binEscape = false;   // 7z: the last binary context escaped
    CRAR_RangeDecoder m_coder;
    CRAR_PPMAllocator m_alloc;
    See2Context m_see2[25][16] = {};
    See2Context m_dummySee2 = {};
    u32 m_minContext = 0, m_medContext = 0, m_maxContext = 0;
    u32 m_foundState = 0;
    u32 m_numMasked = 0, m_initEsc = 0, m_orderFall = 0, m_maxOrder = 0;
    i32 m_runLength = 0, m_initRL = 0;
    u8 m_escCount = 0;  // wraps to 0 after 255, which clears the masks
    u32 m_prevSuccess = 0, m_hiBitsFlag = 0;
    bool m_noMemory = false;
    bool m_broken = false;  // an inconsistency was found in the model
    u8 m_charMask[256] = {};
    u8 m_ns2Index[256] = {};
    u8 m_ns2BsIndex[256] = {};
    u8 m_hb2Flag[256] = {};
    u16 m_binSumm[128][64] = {};
};
