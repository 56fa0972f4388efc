#pragma once
// CRAR_VM: the filter machine of RAR 2.9 data. Filter programs come from
// the archive and are untrusted: every memory access is masked to the
// machine's 256 KiB, jumps leave the program only to end it, and a run
// stops after 25,000,000 instructions. The seven standard programs are
// recognised by their CRC-32 and run as native loops.

#include "core/winport/WinTypes.h"

constexpr u32 kRarVmMemSize = 0x40000;
constexpr u32 kRarVmMemMask = kRarVmMemSize - 1;
constexpr u32 kRarVmGlobalAddr = 0x3C000;
constexpr u32 kRarVmGlobalSize = 0x2000;
constexpr u32 kRarVmFixedGlobalSize = 0x40;

enum class RarVmStandard : u8 { None, E8, E8E9, Itanium, Rgb, Audio, Delta, Upcase };

// Grows *data (capacity elements of elementSize) to hold needed elements:
// by a quarter of the capacity plus 32, at least to needed. False when the
// memory cannot be had (the old block stays).
bool RarVmGrow(void** data, u32* capacity, u32 needed, u32 elementSize);

// Growable byte buffer of the filter code (grows by a quarter plus 32).
struct RarVmBytes {
    u8* data = nullptr;
    u32 size = 0;
    u32 capacity = 0;
    RarVmBytes() = default;
    ~RarVmBytes();
    RarVmBytes(const RarVmBytes&) = delete;
    RarVmBytes& operator=(const RarVmBytes&) = delete;
    // False when the memory cannot be had; new bytes are zero.
    bool Resize(u32 newSize);
    void Clear() { size = 0; }
};

// Operation codes: 0-39 as the code carries them, then the native call of
// a standard filter, then the forms that preparation puts in place of moves
// and compares (byte or 32-bit, chosen once) and of the arithmetic whose
// flags no later instruction reads (without the flag update).
enum RarVmOpcode : u8 {
    kRarMov, kRarCmp, kRarAdd, kRarSub, kRarJz, kRarJnz, kRarInc, kRarDec, kRarJmp, kRarXor, kRarAnd,
    kRarOr, kRarTest, kRarJs, kRarJns, kRarJb, kRarJbe, kRarJa, kRarJae, kRarPush, kRarPop, kRarCall,
    kRarRet, kRarNot, kRarShl, kRarShr, kRarSar, kRarNeg, kRarPusha, kRarPopa, kRarPushf, kRarPopf,
    kRarMovzx, kRarMovsx, kRarXchg, kRarMul, kRarDiv, kRarAdc, kRarSbb, kRarPrint,
    kRarStandard,
    kRarMovB, kRarMovD, kRarCmpB, kRarCmpD,
    kRarAddB, kRarAddD, kRarSubB, kRarSubD, kRarIncB, kRarIncD, kRarDecB, kRarDecD, kRarNegB, kRarNegD
};

struct RarVmOperand {
    enum Type : u8 { kNone, kReg, kInt, kMem };
    Type type = kNone;
    u8 reg = 0;
    bool hasReg = false;  // memory operand: the register is part of the address
    u32 value = 0;        // immediate, or base of a memory address
};

struct RarVmInstruction {
    u8 opcode;
    bool byteMode;
    RarVmOperand op1, op2;
};

// A prepared program (one per distinct filter).
class CRAR_FilterProgram {
public:
    CRAR_FilterProgram() = default;
    ~CRAR_FilterProgram();
    CRAR_FilterProgram(const CRAR_FilterProgram&) = delete;
    CRAR_FilterProgram& operator=(const CRAR_FilterProgram&) = delete;

    bool AddInstruction(const RarVmInstruction& instruction);

    RarVmInstruction* code = nullptr;
    u32 count = 0;
    u32 capacity = 0;
    RarVmStandard standard = RarVmStandard::None;
    RarVmBytes staticData;
    u32 execCount = 0;
};

class CRAR_VM {
public:
    static constexpr u32 kMaxInstructions = 25000000;

    CRAR_VM();
    ~CRAR_VM();
    CRAR_VM(const CRAR_VM&) = delete;
    CRAR_VM& operator=(const CRAR_VM&) = delete;
    bool Ready() const { return m_mem != nullptr; }

    // Prepares code (size bytes) into program, optimised unless optimise is
    // false (tests compare both). False only when memory ran out; a program
    // with a wrong check byte becomes a single return.
    bool LoadProgram(const u8* code, u32 size, CRAR_FilterProgram* program, bool optimise = true);

    // Puts the byte or 32-bit forms in place of moves and compares, and of
    // add, subtract, increment, decrement and negate when no instruction
    // after them, up to the next one that sets the flags, reads the flags
    // (a jump, call or return counts as reading them).
    static void Optimize(CRAR_FilterProgram* program);

    // Makes program a single call of a standard filter.
    bool LoadStandard(RarVmStandard type, CRAR_FilterProgram* program);

    // Runs program with the initial registers over the data already in
    // memory at 0, after copying global and static data into the global
    // area. On return *resultPos/*resultSize give the filtered data in
    // memory (size 0: an empty result).
    void Run(CRAR_FilterProgram* program, const u32 initR[7], const u8* global, u32 globalSize,
             u32* resultPos, u32* resultSize);

    // Copies data into memory at pos (cut at the memory's end).
    void SetMemory(u32 pos, const u8* data, u32 size);
    u8* Memory() const { return m_mem; }

    // The machine's number code over a bit stream: 4, 8, 16 or 32 bits.
    class BitReader {
    public:
        BitReader(const u8* data, u32 size) : m_data(data), m_size(size) {}
        u32 Peek16() const;
        void Skip(u32 bits) { m_bitPos += bits; }
        u32 ReadNumber();
        u32 BytePos() const { return u32(m_bitPos >> 3); }
        bool Overflow(u32 bytes) const { return BytePos() + bytes >= m_size; }

    private:
        u8 ByteAt(u64 i) const { return i < m_size ? m_data[i] : 0; }
        const u8* m_data;
        u32 m_size;
        u64 m_bitPos = 0;
    };

private:
    bool Execute(CRAR_FilterProgram* program);
    void RunStandard(RarVmStandard type);
    void DecodeOperand(BitReader& in, RarVmOperand* op, bool byteMode);
    u32 Read(const RarVmOperand& op, bool byteMode);
    void Write(const RarVmOperand& op, bool byteMode, u32 value);
    u32 Load32(u32 addr) const;
    void Store32(u32 addr, u32 value);

    u8* m_mem;
    u32 m_r[8] = {};
    u32 m_flags = 0;
};
