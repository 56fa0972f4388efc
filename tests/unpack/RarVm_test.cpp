// The RAR filter machine on programs assembled here, the standard filters
// run natively, and PPMd block headers through the 2.9 decoder.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "UnpackTestSupport.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/frame/ArchiveTypes.h"
#include "unpack/rar/RarDataIO.h"
#include "unpack/rar/RarUnpack.h"
#include "unpack/rar/RarVm.h"

namespace {

// Assembles machine code bit by bit, most significant first.
class Assembler {
public:
    Assembler() { Bits(0, 1); }  // no static data
    void Bits(u32 value, u32 count) {
        for (u32 i = count; i-- > 0;) {
            if (bits_ % 8 == 0) code_.push_back(0);
            if ((value >> i) & 1) code_.back() |= u8(0x80 >> (bits_ % 8));
            bits_++;
        }
    }
    void Number(u32 v) {
        if (v < 16) Bits(0, 2), Bits(v, 4);
        else if (v < 0x10000) Bits(2, 2), Bits(v, 16);
        else Bits(3, 2), Bits(v, 32);
    }
    void Op(u32 opcode, bool byteModeProperty) {
        if (opcode < 8) Bits(0, 1), Bits(opcode, 3);
        else Bits(1, 1), Bits(opcode - 8, 5);
        if (byteModeProperty) Bits(0, 1);  // 32-bit operands
    }
    // An operation with the byte-mode property, in byte mode.
    void OpB(u32 opcode) {
        if (opcode < 8) Bits(0, 1), Bits(opcode, 3);
        else Bits(1, 1), Bits(opcode - 8, 5);
        Bits(1, 1);
    }
    void ImmB(u32 v) { Bits(0, 2), Bits(v & 0xFF, 8); }
    void Reg(u32 r) { Bits(8 | r, 4); }
    void Imm(u32 v) { Bits(0, 2), Number(v); }
    void MemAt(u32 addr) { Bits(0x7, 4), Number(addr); }
    void MemReg(u32 r) { Bits(0x10 | r, 6); }
    // The code with its check byte in front (or a wrong one).
    std::vector<u8> Code(bool goodCheck = true) const {
        std::vector<u8> out(1, 0);
        out.insert(out.end(), code_.begin(), code_.end());
        for (size_t i = 1; i < out.size(); i++) out[0] ^= out[i];
        if (!goodCheck) out[0] ^= 0x55;
        return out;
    }

private:
    std::vector<u8> code_;
    size_t bits_ = 0;
};

enum { kMov = 0, kCmp = 1, kJz = 4, kJmp = 8, kPush = 19, kDiv = 36 };

struct Machine {
    CRAR_VM vm;
    CRAR_FilterProgram program;
    u32 initR[7] = {};
    std::vector<u8> global = std::vector<u8>(kRarVmFixedGlobalSize);

    void Load(const std::vector<u8>& code) { ASSERT_TRUE(vm.LoadProgram(code.data(), u32(code.size()), &program)); }
    // Runs over data; the result as bytes.
    std::string Run(const std::string& data) {
        vm.SetMemory(0, reinterpret_cast<const u8*>(data.data()), u32(data.size()));
        initR[4] = u32(data.size());
        u32 size = u32(data.size());
        memcpy(global.data() + 0x1C, &size, 4);
        u32 pos = 0, resultSize = 0;
        vm.Run(&program, initR, global.data(), u32(global.size()), &pos, &resultSize);
        return std::string(reinterpret_cast<const char*>(vm.Memory()) + pos, resultSize);
    }
};

TEST(RarVm, InterpretedProgramSetsItsResult) {
    Assembler a;
    a.Op(kMov, true), a.MemAt(0x10), a.Imm(0x44434241);  // "ABCD" at 0x10
    a.Op(kMov, true), a.MemAt(kRarVmGlobalAddr + 0x20), a.Imm(0x10);
    a.Op(kMov, true), a.MemAt(kRarVmGlobalAddr + 0x1C), a.Imm(4);
    Machine m;
    m.Load(a.Code());
    EXPECT_EQ(m.vm.Memory()[0], 0);
    EXPECT_EQ(m.Run("0123456789abcdefghij"), "ABCD");
}

TEST(RarVm, WrongCheckByteRunsAsEmptyProgram) {
    Assembler a;
    a.Op(kMov, true), a.MemAt(kRarVmGlobalAddr + 0x1C), a.Imm(0);
    Machine m;
    m.Load(a.Code(false));
    EXPECT_EQ(m.program.count, 1u);  // the final return only
    EXPECT_EQ(m.Run("unchanged"), "unchanged");
}

TEST(RarVm, AddressesAreMaskedToMachineMemory) {
    // Writes through wrapped and far addresses, a push with the stack
    // pointer at 0, and a result position past the end (empty result).
    Assembler a;
    a.Op(kMov, true), a.Reg(1), a.Imm(0x20);
    a.Op(kMov, true), a.MemAt(0xFFFFFFF0), a.Imm(0x11111111);  // 0x3FFF0
    a.Op(kMov, true), a.MemAt(0x3FFFF), a.Imm(0x22222222);     // last byte and the guard
    a.Op(kMov, true), a.MemReg(1), a.Imm(0x33333333);          // 0x20
    a.Op(kMov, true), a.Reg(7), a.Imm(0);
    a.Op(kPush, false), a.Reg(1);                              // at 0x3FFFC
    a.Op(kMov, true), a.MemAt(kRarVmGlobalAddr + 0x20), a.Imm(0x3FFF0);
    Machine m;
    m.Load(a.Code());
    EXPECT_EQ(m.Run(std::string(64, 'x')), "");
    const u8* mem = m.vm.Memory();
    EXPECT_EQ(mem[0x3FFF0], 0x11);
    EXPECT_EQ(mem[0x20], 0x33);
    EXPECT_EQ(mem[0x3FFFC], 0x20);
    EXPECT_EQ(mem[0x3FFFF], 0x00);  // the push wrote over the earlier byte
}

TEST(RarVm, DivisionByZeroLeavesTheDestination) {
    Assembler a;
    a.Op(kMov, true), a.Reg(2), a.Imm(77);
    a.Op(kDiv, true), a.Reg(2), a.Imm(0);
    a.Op(kMov, true), a.MemAt(0), a.Reg(2);
    a.Op(kMov, true), a.MemAt(kRarVmGlobalAddr + 0x1C), a.Imm(1);
    Machine m;
    m.Load(a.Code());
    EXPECT_EQ(m.Run("z"), std::string(1, char(77)));
}

TEST(RarVm, EndlessLoopStopsAndLaterRunsReturnAtOnce) {
    Assembler a;
    a.Op(kMov, true), a.MemAt(0), a.Imm(0x21);  // '!'
    a.Op(kJmp, false), a.Imm(256 + 1);          // jump to itself
    Machine m;
    m.Load(a.Code());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m.Run("a"), "!");
    // The program is now a return: the data passes unchanged, at once.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(m.Run("b"), "b");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(RarVm, ConditionalJumpFollowsFlags) {
    // cmp r0, 5; jz +2 (skip the next store); store 'n'; store 'y' at 1.
    for (u32 r0 : {5u, 6u}) {
        Assembler a;
        a.Op(kCmp, true), a.Reg(0), a.Imm(5);
        a.Op(kJz, false), a.Imm(256 + 3);
        a.Op(kMov, true), a.MemAt(0), a.Imm('n');
        a.Op(kMov, true), a.MemAt(kRarVmGlobalAddr + 0x1C), a.Imm(1);
        Machine m;
        m.Load(a.Code());
        m.initR[0] = r0;
        EXPECT_EQ(m.Run("-"), r0 == 5 ? "-" : "n") << r0;
    }
}

// Moves and compares take their byte or 32-bit form; the arithmetic does
// so only when nothing reads its flags before the next flag-setting
// instruction (a jump, call or return counts as reading them).
TEST(RarVm, PreparationPicksTheFlagFreeFormsWhereNoFlagsAreRead) {
    enum { kAdd = 2, kSub = 3, kInc = 6, kDec = 7, kNeg = 27, kPushf = 30, kPop = 20, kXor = 9 };
    Assembler a;
    a.Op(kMov, true), a.Reg(0), a.Imm(1);             // 0 mov
    a.OpB(kMov), a.MemAt(0), a.Reg(0);                // 1 mov.b
    a.Op(kAdd, true), a.Reg(0), a.Imm(2);             // 2 add: sub follows
    a.OpB(kSub), a.Reg(0), a.ImmB(1);                 // 3 sub.b: mov, then cmp
    a.Op(kMov, true), a.Reg(1), a.Reg(0);             // 4 mov
    a.Op(kCmp, true), a.Reg(0), a.Imm(2);             // 5 cmp
    a.Op(kInc, true), a.Reg(2);                       // 6 inc: jz reads
    a.Op(kJz, false), a.Imm(256 + 9);                 // 7 jz over the decrement
    a.OpB(kDec), a.MemAt(1);                          // 8 dec.b: pushf reads
    a.Op(kPushf, false);                              // 9 pushf
    a.Op(kPop, false), a.Reg(5);                      // 10 pop
    a.Op(kNeg, true), a.Reg(3);                       // 11 neg: xor sets flags
    a.Op(kXor, true), a.Reg(3), a.Reg(3);             // 12 xor
    a.Op(kAdd, true), a.Reg(4), a.Imm(1);             // 13 add: the final return
    Machine m;
    m.Load(a.Code());
    const u8 want[] = {kRarMovD, kRarMovB, kRarAddD, kRarSubB, kRarMovD, kRarCmpD, kRarInc, kRarJz,
                       kRarDec,  kRarPushf, kRarPop, kRarNegD, kRarXor,  kRarAdd,  kRarRet};
    // The bits that fill the last byte may read as one more (empty) move.
    ASSERT_GE(m.program.count, sizeof want);
    ASSERT_LE(m.program.count, sizeof want + 1);
    for (u32 i = 0; i + 1 < sizeof want; i++) EXPECT_EQ(m.program.code[i].opcode, want[i]) << "instruction " << i;
    EXPECT_EQ(m.program.code[m.program.count - 1].opcode, kRarRet);
    // The prepared program is what runs: byte 0 gets r0 = 1; the jump
    // follows the increment's flags, which it keeps, so it skips the
    // decrement of byte 1 only when r2 wraps to 0.
    EXPECT_EQ(m.Run("\x07\x07"), std::string("\x01\x06", 2));
    m.initR[2] = 0xFFFFFFFF;
    EXPECT_EQ(m.Run("\x07\x07"), std::string("\x01\x07", 2));
}

// Random straight-line programs with forward jumps: the prepared program and
// the same code left as read leave the machine memory (with the registers
// and flags pushed at the end) and the result alike.
TEST(RarVm, OptimisedProgramsComputeWhatThePlainOnesDo) {
    // Every operation but call and return (whose targets come from data).
    const u32 kOps[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                        20, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39};
    const u8 kOperands[40] = {2, 2, 2, 2, 1, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1,
                              1, 1, 0, 1, 2, 2, 2, 1, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 0};
    const bool kHasByteMode[40] = {1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                                   0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0};
    std::mt19937 random(20261216);
    auto pick = [&](u32 n) { return u32(random() % n); };
    u32 optimised = 0;
    for (int program = 0; program < 200; program++) {
        Assembler a;
        const u32 length = 8 + pick(40);
        for (u32 i = 0; i < length; i++) {
            const u32 op = kOps[pick(sizeof kOps / sizeof kOps[0])];
            const bool byteMode = kHasByteMode[op] && pick(2) == 1;
            if (byteMode) a.OpB(op);
            else a.Op(op, kHasByteMode[op]);
            if (op == 8 || (op >= 4 && op <= 5) || (op >= 13 && op <= 18)) {
                a.Imm(256 + i + 1 + pick(4));  // forward only: every run ends
                continue;
            }
            for (u32 k = 0; k < kOperands[op]; k++) {
                switch (pick(4)) {
                    case 0: a.Reg(pick(7)); break;
                    case 1: byteMode ? a.ImmB(pick(256)) : a.Imm(pick(3) == 0 ? u32(random()) : pick(16)); break;
                    case 2: a.MemAt(pick(0x40000)); break;
                    default: a.MemReg(pick(7)); break;
                }
            }
        }
        a.Op(28, false);  // push all registers
        a.Op(30, false);  // push the flags
        // An empty stack: the final return ends the run (pushes and pops
        // left the stack pointer anywhere).
        a.Op(kMov, true), a.Reg(7), a.Imm(kRarVmMemSize);
        const std::vector<u8> code = a.Code();
        std::string memory[2];
        u32 result[2][2];
        u32 registers[7];
        for (u32& r : registers) r = u32(random());
        for (int optimise = 0; optimise < 2; optimise++) {
            Machine m;
            ASSERT_TRUE(m.vm.LoadProgram(code.data(), u32(code.size()), &m.program, optimise == 1));
            for (u32 i = 0; optimise == 1 && i < m.program.count; i++) optimised += m.program.code[i].opcode > kRarStandard;
            // Both runs get the same registers and data.
            memcpy(m.initR, registers, sizeof registers);
            std::string data(256, '\0');
            for (char& c : data) c = char(program * 7 + (&c - data.data()));
            m.vm.SetMemory(0, reinterpret_cast<const u8*>(data.data()), u32(data.size()));
            m.vm.Run(&m.program, m.initR, m.global.data(), u32(m.global.size()), &result[optimise][0], &result[optimise][1]);
            memory[optimise].assign(reinterpret_cast<const char*>(m.vm.Memory()), kRarVmMemSize);
        }
        ASSERT_EQ(result[0][0], result[1][0]) << "program " << program;
        ASSERT_EQ(result[0][1], result[1][1]) << "program " << program;
        ASSERT_TRUE(memory[0] == memory[1]) << "program " << program;
    }
    EXPECT_GT(optimised, 500u) << "the optimised forms ran";
}

// ---- standard filters ----

std::string RunStandard(RarVmStandard type, const std::string& data, u32 r0 = 0, u32 r1 = 0, u32 r6 = 0) {
    Machine m;
    EXPECT_TRUE(m.vm.LoadStandard(type, &m.program));
    m.initR[0] = r0, m.initR[1] = r1, m.initR[6] = r6;
    return m.Run(data);
}

u32 RarVmLe32(const std::string& s, size_t at) {
    u32 v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

TEST(RarVmStandard, E8ConvertsCallTargets) {
    std::string data = std::string("\x90\xE8", 2) + std::string("\x10\x00\x00\x00", 4) +  // absolute 0x10
                       std::string("\xE8\xFC\xFF\xFF\xFF", 5) +                             // -4: negative, stays
                       std::string("\xE9\x10\x00\x00\x00", 5) + std::string(8, '\x90');
    std::string out = RunStandard(RarVmStandard::E8, data, 0, 0, 0x100);
    ASSERT_EQ(out.size(), data.size());
    EXPECT_EQ(RarVmLe32(out, 2), 0x10u - (2 + 0x100));
    EXPECT_EQ(RarVmLe32(out, 7), 0xFFFFFFFCu + 0x1000000u);  // -4 + offset 7+0x100 >= 0
    EXPECT_EQ(RarVmLe32(out, 12), 0x10u);                     // E9 only for E8E9
    out = RunStandard(RarVmStandard::E8E9, data, 0, 0, 0x100);
    EXPECT_EQ(RarVmLe32(out, 12), 0x10u - (12 + 0x100));
}

TEST(RarVmStandard, E8LeavesLargeBlocksUnchanged) {
    std::string data(0x3C000, '\xE8');
    EXPECT_EQ(RunStandard(RarVmStandard::E8, data), data);
}

TEST(RarVmStandard, DeltaRgbAudioAndUpcase) {
    // Delta, 2 channels: the input holds each channel's negated
    // differences, one channel after the other.
    std::string in = {char(-1), char(-1), char(-10), char(-10)};
    EXPECT_EQ(RunStandard(RarVmStandard::Delta, in, 2), std::string({1, 10, 2, 20}));
    // RGB with width below 3, or a red position past 2, leaves the block.
    std::string pixels(30, '\x05');
    EXPECT_EQ(RunStandard(RarVmStandard::Rgb, pixels, 1, 0), pixels);
    EXPECT_EQ(RunStandard(RarVmStandard::Rgb, pixels, 0xFFFFFFFF, 0), pixels);
    EXPECT_EQ(RunStandard(RarVmStandard::Rgb, pixels, 9, 7), pixels);
    // A valid RGB run gives as many bytes as it was given.
    EXPECT_EQ(RunStandard(RarVmStandard::Rgb, pixels, 9, 0).size(), pixels.size());
    // Audio with absurd channel counts stays inside the block.
    EXPECT_EQ(RunStandard(RarVmStandard::Audio, pixels, 0x7FFFFFFF).size(), pixels.size());
    EXPECT_EQ(RunStandard(RarVmStandard::Audio, std::string(4, '\0'), 1), std::string(4, '\0'));
    // Upper-case text: 2 x gives x - 32, 2 2 gives 2.
    EXPECT_EQ(RunStandard(RarVmStandard::Upcase, std::string("\x02hello \x02\x02!", 10)), "Hello \x02!");
}

// ---- PPMd block headers through the 2.9 decoder ----

struct Decoded {
    i32 rc;
    std::string out;
};

Decoded DecodeRar29(const std::string& packed, u64 unpacked) {
    CRAR_DataIO io;
    CRAR_Unpack unpack(&io);
    EXPECT_TRUE(unpack.Ready());
    io.Bind(&unpack);
    CMyStreamStaticBuffer in(reinterpret_cast<const u8*>(packed.data()), u32(packed.size()));
    RarItemState item{};
    item.version = 29;
    item.method = 0x33;
    item.packedSize = packed.size();
    item.unpackedSize = unpacked;
    CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    u32 crc = 0;
    i32 rc = io.ExtractItem(item, &in, &out, "", ~0ull, &crc);
    std::string data(size_t(out.GetSize()), '\0');
    out.Seek(0, 0);
    if (!data.empty()) out.ReadExact(data.data(), u32(data.size()));
    return {rc, data};
}

TEST(RarPpm, BlockHeaders) {
    std::string code(64, '\0');
    // No model yet and no new-model bit: the item ends quietly, empty.
    Decoded d = DecodeRar29(std::string("\x80", 1) + code, 100);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.out, "");
    // Order 1 frees the model: the same.
    d = DecodeRar29(std::string("\xA0\x10", 2) + code, 100);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.out, "");
    // More model memory than allowed: the memory result.
    d = DecodeRar29(std::string("\xA5\xFF", 2) + code, 100);
    EXPECT_EQ(d.rc, kUnpackNoMemory);
    d = DecodeRar29(std::string("\xA5\x40", 2) + code, 100);  // 65 MiB
    EXPECT_EQ(d.rc, kUnpackNoMemory);
    // Orders 61 and 64 within the cap decode up to the output size.
    for (char flags : {'\xBE', '\xBF'}) {
        d = DecodeRar29(std::string(1, flags) + std::string("\x03", 1) + code, 100);
        EXPECT_NE(d.rc, kUnpackNoMemory);
        EXPECT_LE(d.out.size(), 100u);
    }
}

}  // namespace
