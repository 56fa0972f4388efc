/*
 * Loads and runs the bytecode filters of RAR archives on a virtual machine with eight registers
 * and its own block of memory. LoadProgram checks the packed code, then either recognises a
 * standard filter by length and CRC or unpacks the bits into an instruction array, which Optimize
 * can specialise. SetMemory places the data, and Run sets up registers and the global area, calls
 * Execute and reads from that area where the result lies. Addresses are masked to the memory size,
 * and a limit checked at jumps stops endless loops.
 */
#include "unpack/rar/RarVm.h"

#include <cstdlib>
#include <cstring>

#include "core/text/Checksum.h"

namespace {

// Operand count (bits 0-1) and properties of each operation.
constexpr u8 kByteMode = 4, kJump = 8, kProc = 16, kUsesFlags = 32, kSetsFlags = 64;
// The table is indexed by the decoded opcode, so its order is part of the bytecode format.
// LoadProgram uses it to parse operands and Optimize to follow the flags.
const u8 kOpFlags[40] = {
    2 | kByteMode,                        // mov
    2 | kByteMode | kSetsFlags,           // cmp
    2 | kByteMode | kSetsFlags,           // add
    2 | kByteMode | kSetsFlags,           // sub
    1 | kJump | kUsesFlags,               // jz
    1 | kJump | kUsesFlags,               // jnz
    1 | kByteMode | kSetsFlags,           // inc
    1 | kByteMode | kSetsFlags,           // dec
    1 | kJump,                            // jmp
    2 | kByteMode | kSetsFlags,           // xor
    2 | kByteMode | kSetsFlags,           // and
    2 | kByteMode | kSetsFlags,           // or
    2 | kByteMode | kSetsFlags,           // test
    1 | kJump | kUsesFlags,               // js
    1 | kJump | kUsesFlags,               // jns
    1 | kJump | kUsesFlags,               // jb
    1 | kJump | kUsesFlags,               // jbe
    1 | kJump | kUsesFlags,               // ja
    1 | kJump | kUsesFlags,               // jae
    1,                                    // push
    1,                                    // pop
    1 | kProc,                            // call
    0 | kProc,                            // ret
    1 | kByteMode,                        // not
    2 | kByteMode | kSetsFlags,           // shl
    2 | kByteMode | kSetsFlags,           // shr
    2 | kByteMode | kSetsFlags,           // sar
    1 | kByteMode | kSetsFlags,           // neg
    0,                                    // pusha
    0,                                    // popa
    0 | kUsesFlags,                       // pushf
    0 | kSetsFlags,                       // popf
    2,                                    // movzx
    2,                                    // movsx
    2 | kByteMode,                        // xchg
    2 | kByteMode,                        // mul
    2 | kByteMode,                        // div
    2 | kByteMode | kUsesFlags | kSetsFlags,  // adc
    2 | kByteMode | kUsesFlags | kSetsFlags,  // sbb
    0,                                    // print
};

// Carry is bit 0, so a comparison result can be OR-ed in directly, and sign is bit 31, so it can
// be masked straight out of a 32-bit result.
constexpr u32 kFlagCarry = 1, kFlagZero = 2, kFlagSign = 0x80000000u;

struct StandardFilter {
    u32 length;
    u32 crc;
    RarVmStandard type;
};
const StandardFilter kStandardFilters[] = {
    {53, 0xAD576887, RarVmStandard::E8},      {57, 0x3CD7E57E, RarVmStandard::E8E9},
    {120, 0x3769893F, RarVmStandard::Itanium}, {29, 0x0E06077D, RarVmStandard::Delta},
    {149, 0x1C2C5DC8, RarVmStandard::Rgb},    {216, 0xBC85E701, RarVmStandard::Audio},
    {40, 0x46B9C560, RarVmStandard::Upcase},
};

// Carry always comes out clear; operations that produce one OR it in afterwards.
u32 FlagsOf(u32 result) { return result == 0 ? kFlagZero : (result & kFlagSign); }

}  // namespace

// Capacity counts elements, not bytes. It grows by a quarter plus 32, so a full array of 100 goes
// to 157, or straight to the needed count if that is larger. On failure the pointer and capacity
// are unchanged, and the caller still owns the old block.
bool RarVmGrow(void** data, u32* capacity, u32 needed, u32 elementSize) {
    if (needed <= *capacity) return true;
    u64 grown = u64(*capacity) + *capacity / 4 + 32;
    if (grown < needed) grown = needed;
    if (grown * elementSize > 0x7FFFFFFF) return false;
    void* p = realloc(*data, size_t(grown * elementSize));
    if (p == nullptr) return false;
    *data = p;
    *capacity = u32(grown);
    return true;
}

// ---- buffers ----

RarVmBytes::~RarVmBytes() { free(data); }

// Shrinking keeps the block, and growing again clears the reopened part, so old bytes never
// reappear.
bool RarVmBytes::Resize(u32 newSize) {
    void* p = data;
    if (!RarVmGrow(&p, &capacity, newSize, 1)) return false;
    data = static_cast<u8*>(p);
    if (newSize > size) memset(data + size, 0, newSize - size);
    size = newSize;
    return true;
}

CRAR_FilterProgram::~CRAR_FilterProgram() { free(code); }

// Growing may move the array, so pointers into code do not survive this call. A failed call leaves
// the program as it was.
bool CRAR_FilterProgram::AddInstruction(const RarVmInstruction& instruction) {
    void* p = code;
    if (!RarVmGrow(&p, &capacity, count + 1, sizeof(RarVmInstruction))) return false;
    code = static_cast<RarVmInstruction*>(p);
    code[count++] = instruction;
    return true;
}

// ---- bit reader ----

u32 CRAR_VM::BitReader::Peek16() const {
    // Sixteen bits can start at any of eight bit offsets and so touch three bytes. At offset 5 the
    // shift is 3, which drops the three bits beyond the wanted ones.
    u64 byte = m_bitPos >> 3;
    u32 v = u32(ByteAt(byte)) << 16 | u32(ByteAt(byte + 1)) << 8 | ByteAt(byte + 2);
    return (v >> (8 - (m_bitPos & 7))) & 0xFFFF;
}

// The top two bits choose the size: 4, 8, 16 or 32 bits of value.
u32 CRAR_VM::BitReader::ReadNumber() {
    u32 data = Peek16();
    switch (data & 0xC000) {
        case 0:
            Skip(6);
            return (data >> 10) & 0xF;
        case 0x4000:
            // An 8-bit value below 16 would fit the short form, so four zero bits here mark a
            // small negative number instead: the eight bits after them, 0xFC for example, give
            // 0xFFFFFFFC, or -4.
            if ((data & 0x3C00) == 0) {
                Skip(14);
                return 0xFFFFFF00u | ((data >> 2) & 0xFF);
            }
            Skip(10);
            return (data >> 6) & 0xFF;
        case 0x8000:
            Skip(2);
            data = Peek16();
            Skip(16);
            return data;
        default:
            Skip(2);
            // The value is wider than one peek, so it is joined from two halves, the high one
            // first.
            data = Peek16() << 16;
            Skip(16);
            data |= Peek16();
            Skip(16);
            return data;
    }
}

// ---- machine ----

CRAR_VM::CRAR_VM() { m_mem = static_cast<u8*>(calloc(kRarVmMemSize + 4, 1)); }

CRAR_VM::~CRAR_VM() { free(m_mem); }

// Data that does not fit is cut at the end of memory. The source may lie inside m_mem, so the copy
// allows overlap and is skipped when the bytes are already in place.
void CRAR_VM::SetMemory(u32 pos, const u8* data, u32 size) {
    if (pos >= kRarVmMemSize || size == 0) return;
    if (size > kRarVmMemSize - pos) size = kRarVmMemSize - pos;
    if (data != m_mem + pos) memmove(m_mem + pos, data, size);
}

// Values are little-endian on every host. Only the start address is masked; the four spare bytes
// allocated after the memory take the tail of an access that begins at its very end.
u32 CRAR_VM::Load32(u32 addr) const {
    const u8* p = m_mem + (addr & kRarVmMemMask);
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

void CRAR_VM::Store32(u32 addr, u32 value) {
    u8* p = m_mem + (addr & kRarVmMemMask);
    p[0] = u8(value), p[1] = u8(value >> 8), p[2] = u8(value >> 16), p[3] = u8(value >> 24);
}

// Prefix 1 is a register, 00 an immediate and 01 memory. Memory then splits into 010 for a
// register alone, 0110 for a register plus a number and 0111 for a number alone. The operand must
// arrive zeroed, since hasReg is only ever set here.
void CRAR_VM::DecodeOperand(BitReader& in, RarVmOperand* op, bool byteMode) {
    u32 data = in.Peek16();
    if (data & 0x8000) {
        op->type = RarVmOperand::kReg;
        op->reg = u8((data >> 12) & 7);
        in.Skip(4);
    } else if ((data & 0xC000) == 0) {
        op->type = RarVmOperand::kInt;
        if (byteMode) {
            op->value = (data >> 6) & 0xFF;
            in.Skip(10);
        } else {
            in.Skip(2);
            op->value = in.ReadNumber();
        }
    } else {
        op->type = RarVmOperand::kMem;
        if ((data & 0x2000) == 0) {
            op->reg = u8((data >> 10) & 7);
            op->hasReg = true;
            op->value = 0;
            in.Skip(6);
        } else {
            if ((data & 0x1000) == 0) {
                op->reg = u8((data >> 9) & 7);
                op->hasReg = true;
                in.Skip(7);
            } else {
                in.Skip(4);
            }
            op->value = in.ReadNumber();
        }
    }
}

// False means that memory ran out. Code with a wrong checksum still loads, as a program holding
// nothing but the final ret, so running it changes no data.
bool CRAR_VM::LoadProgram(const u8* code, u32 size, CRAR_FilterProgram* program, bool optimise) {
    program->count = 0;
    program->standard = RarVmStandard::None;
    program->staticData.Clear();
    u8 xorSum = 0;
    // The first byte must equal the XOR of all the others.
    for (u32 i = 1; i < size; i++) xorSum ^= code[i];
    if (size > 0 && xorSum == code[0]) {
        u32 crc = ~Crc32Update(code, size, 0xFFFFFFFFu);
        // Length and CRC must both match for the bytecode to be replaced by a built-in filter.
        for (const StandardFilter& f : kStandardFilters)
            if (f.length == size && f.crc == crc) program->standard = f.type;
        if (program->standard != RarVmStandard::None) {
            return LoadStandard(program->standard, program);
        } else {
            BitReader in(code, size);
            in.Skip(8);
            if (in.Peek16() & 0x8000) {
                in.Skip(1);
                // The stored number is one less than the size, so a set flag bit means at least
                // one byte of static data.
                u32 dataSize = in.ReadNumber() + 1;
                for (u32 i = 0; in.BytePos() < size && i < dataSize; i++) {
                    if (!program->staticData.Resize(i + 1)) return false;
                    program->staticData.data[i] = u8(in.Peek16() >> 8);
                    in.Skip(8);
                }
            } else {
                in.Skip(1);
            }
            while (in.BytePos() < size) {
                RarVmInstruction ins{};
                u32 data = in.Peek16();
                // Opcodes 0 to 7 take four bits with a leading 0. The rest take six with a leading
                // 1: their values 32 to 63 less 24 give 8 to 39, so the index always stays inside
                // kOpFlags.
                if ((data & 0x8000) == 0) {
                    ins.opcode = u8(data >> 12);
                    in.Skip(4);
                } else {
                    ins.opcode = u8((data >> 10) - 24);
                    in.Skip(6);
                }
                u8 props = kOpFlags[ins.opcode];
                if (props & kByteMode) {
                    ins.byteMode = (in.Peek16() >> 15) != 0;
                    in.Skip(1);
                }
                u32 operands = props & 3;
                if (operands > 0) {
                    DecodeOperand(in, &ins.op1, ins.byteMode);
                    if (operands == 2) {
                        DecodeOperand(in, &ins.op2, ins.byteMode);
                    } else if (ins.op1.type == RarVmOperand::kInt && (props & (kJump | kProc))) {
                        // Relative jump targets become instruction indexes.
                        i32 distance = i32(ins.op1.value);
                        // From 256 up the number is an absolute index plus 256. Smaller ones are
                        // relative to this instruction, whose index is still program->count
                        // because it has not been added yet.
                        if (distance >= 256) {
                            distance -= 256;
                        } else {
                            // Small codes cover near jumps in both directions: 0 to 7 stand for
                            // themselves, 8 to 15 for -8 to -1, 16 to 135 for 8 to 127 and 136 to
                            // 255 for -128 to -9. At instruction 20, code 12 means -4 and leads to
                            // 16.
                            if (distance >= 136) distance -= 264;
                            else if (distance >= 16) distance -= 8;
                            else if (distance >= 8) distance -= 16;
                            distance += i32(program->count);
                        }
                        ins.op1.value = u32(distance);
                    }
                }
                if (!program->AddInstruction(ins)) return false;
            }
        }
    }
    // The added ret ends a program that runs off its last instruction, and gives Optimize a stop
    // for its scan.
    RarVmInstruction ret{};
    ret.opcode = kRarRet;
    if (!program->AddInstruction(ret)) return false;
    if (optimise) Optimize(program);
    return true;
}

// mov and cmp only gain a fixed operand size. The arithmetic operations also lose their flag
// update, and that is allowed only if a later instruction overwrites the flags before they can be
// read.
void CRAR_VM::Optimize(CRAR_FilterProgram* program) {
    RarVmInstruction* code = program->code;
    const u32 count = program->count;
    for (u32 i = 0; i < count; i++) {
        RarVmInstruction& c = code[i];
        const bool b = c.byteMode;
        switch (c.opcode) {
            case kRarMov: c.opcode = b ? kRarMovB : kRarMovD; continue;
            case kRarCmp: c.opcode = b ? kRarCmpB : kRarCmpD; continue;
            case kRarAdd: case kRarSub: case kRarInc: case kRarDec: case kRarNeg: break;
            default: continue;
        }
        // Later instructions are not optimised yet: their codes index the
        // property table.
        bool flagsRead = false;
        for (u32 j = i + 1; j < count; j++) {
            const u8 props = code[j].opcode < sizeof kOpFlags ? kOpFlags[code[j].opcode] : kProc;
            // Jumps are not followed, so any jump, call or ret counts as a reader. In add, add,
            // ret the first add is specialised because the second resets the flags, while the
            // second keeps its update. The test precedes the one for kSetsFlags because adc and
            // sbb read the flags before setting them.
            if (props & (kJump | kProc | kUsesFlags)) {
                flagsRead = true;
                break;
            }
            if (props & kSetsFlags) break;
        }
        if (flagsRead) continue;
        switch (c.opcode) {
            case kRarAdd: c.opcode = b ? kRarAddB : kRarAddD; break;
            case kRarSub: c.opcode = b ? kRarSubB : kRarSubD; break;
            case kRarInc: c.opcode = b ? kRarIncB : kRarIncD; break;
            case kRarDec: c.opcode = b ? kRarDecB : kRarDecD; break;
            default: c.opcode = b ? kRarNegB : kRarNegD; break;
        }
    }
}

// The filter becomes two instructions, so Execute runs it like any other program; the type travels
// in the operand value.
bool CRAR_VM::LoadStandard(RarVmStandard type, CRAR_FilterProgram* program) {
    program->count = 0;
    program->standard = type;
    RarVmInstruction call{};
    call.opcode = kRarStandard;
    call.op1.value = u32(type);
    RarVmInstruction ret{};
    ret.opcode = kRarRet;
    return program->AddInstruction(call) && program->AddInstruction(ret);
}

u32 CRAR_VM::Read(const RarVmOperand& op, bool byteMode) {
    switch (op.type) {
        case RarVmOperand::kReg: return byteMode ? (m_r[op.reg] & 0xFF) : m_r[op.reg];
        case RarVmOperand::kInt: return byteMode ? (op.value & 0xFF) : op.value;
        case RarVmOperand::kMem: {
            // The sum of register and offset may wrap around 32 bits; the mask brings it back into
            // memory in any case.
            u32 addr = ((op.hasReg ? m_r[op.reg] : 0) + op.value) & kRarVmMemMask;
            return byteMode ? m_mem[addr] : Load32(addr);
        }
        default: return 0;
    }
}

void CRAR_VM::Write(const RarVmOperand& op, bool byteMode, u32 value) {
    switch (op.type) {
        case RarVmOperand::kReg:
            // A byte write keeps the upper 24 bits: 0x55 into 0x11223344 gives 0x11223355.
            m_r[op.reg] = byteMode ? ((m_r[op.reg] & ~0xFFu) | (value & 0xFF)) : value;
            break;
        case RarVmOperand::kMem: {
            u32 addr = ((op.hasReg ? m_r[op.reg] : 0) + op.value) & kRarVmMemMask;
            if (byteMode) m_mem[addr] = u8(value);
            else Store32(addr, value);
            break;
        }
        default: break;  // writing to an immediate does nothing
    }
}

// Returns false only when the instruction limit is hit. Registers, flags and memory keep their
// state, and Run reads the result from memory afterwards.
bool CRAR_VM::Execute(CRAR_FilterProgram* program) {
    const RarVmInstruction* code = program->code;
    const u32 count = program->count;
    u32 executed = 0;
    u32 ip = 0;
// A jump target outside the program ends the run successfully; a jump
// after the instruction limit fails it.
#define RAR_VM_JUMP(target)                           \
    {                                                 \
        u32 to_ = (target);                           \
        if (to_ >= count) return true;                \
        if (executed >= kMaxInstructions) return false; \
        ip = to_;                                     \
        continue;                                     \
    }
    // A taken jump continues here, so it is counted but skips the ip++ at the bottom. Testing the
    // limit at jumps is enough, since code without jumps ends after at most count steps.
    for (;; executed++) {
        if (ip >= count) return true;
        const RarVmInstruction& c = code[ip];
        const bool b = c.byteMode;
        switch (c.opcode) {
            case kRarMov: Write(c.op1, b, Read(c.op2, b)); break;
            case kRarMovB: Write(c.op1, true, Read(c.op2, true)); break;
            case kRarMovD: Write(c.op1, false, Read(c.op2, false)); break;
            case kRarCmp:
            case kRarCmpB:
            case kRarCmpD: {
                const bool bm = c.opcode == kRarCmp ? b : c.opcode == kRarCmpB;
                u32 v1 = Read(c.op1, bm);
                u32 r = v1 - Read(c.op2, bm);
                // A difference larger than the first operand means a borrow: 3 - 5 gives
                // 0xFFFFFFFE, which sets carry and sign.
                m_flags = r == 0 ? kFlagZero : ((r > v1) | (r & kFlagSign));
                break;
            }
            // The forms without the flag update (no later instruction reads
            // these flags).
            case kRarAddB: Write(c.op1, true, Read(c.op1, true) + Read(c.op2, true)); break;
            case kRarAddD: Write(c.op1, false, Read(c.op1, false) + Read(c.op2, false)); break;
            case kRarSubB: Write(c.op1, true, Read(c.op1, true) - Read(c.op2, true)); break;
            case kRarSubD: Write(c.op1, false, Read(c.op1, false) - Read(c.op2, false)); break;
            case kRarIncB: Write(c.op1, true, Read(c.op1, true) + 1); break;
            case kRarIncD: Write(c.op1, false, Read(c.op1, false) + 1); break;
            case kRarDecB: Write(c.op1, true, Read(c.op1, true) - 1); break;
            case kRarDecD: Write(c.op1, false, Read(c.op1, false) - 1); break;
            case kRarNegB: Write(c.op1, true, 0u - Read(c.op1, true)); break;
            case kRarNegD: Write(c.op1, false, 0u - Read(c.op1, false)); break;
            case kRarAdd: {
                u32 v1 = Read(c.op1, b);
                u32 r = v1 + Read(c.op2, b);
                if (b) {
                    r &= 0xFF;
                    // In byte mode bit 7 has to be moved up to the sign flag. For example, 200 +
                    // 100 becomes 44 after masking; that is below 200, so carry is set.
                    m_flags = (r < v1) | (r == 0 ? kFlagZero : ((r & 0x80) ? kFlagSign : 0));
                } else {
                    m_flags = (r < v1) | FlagsOf(r);
                }
                Write(c.op1, b, r);
                break;
            }
            case kRarSub: {
                u32 v1 = Read(c.op1, b);
                u32 r = v1 - Read(c.op2, b);
                m_flags = r == 0 ? kFlagZero : ((r > v1) | (r & kFlagSign));
                Write(c.op1, b, r);
                break;
            }
            case kRarJz:
                if (m_flags & kFlagZero) RAR_VM_JUMP(Read(c.op1, false));
                break;
            case kRarJnz:
                if (!(m_flags & kFlagZero)) RAR_VM_JUMP(Read(c.op1, false));
                break;
            case kRarInc: {
                u32 r = Read(c.op1, b) + 1;
                if (b) r &= 0xFF;
                Write(c.op1, b, r);
                // Carry is cleared here, unlike with the x86 instruction of the same name.
                m_flags = FlagsOf(r);
                break;
            }
            case kRarDec: {
                u32 r = Read(c.op1, b) - 1;
                Write(c.op1, b, r);
                m_flags = FlagsOf(r);
                break;
            }
            case kRarJmp: RAR_VM_JUMP(Read(c.op1, false));
            case kRarXor:
            case kRarAnd:
            case kRarOr: {
                u32 v1 = Read(c.op1, b), v2 = Read(c.op2, b);
                u32 r = c.opcode == kRarXor ? (v1 ^ v2) : c.opcode == kRarAnd ? (v1 & v2) : (v1 | v2);
                m_flags = FlagsOf(r);
                Write(c.op1, b, r);
                break;
            }
            case kRarTest: m_flags = FlagsOf(Read(c.op1, b) & Read(c.op2, b)); break;
            case kRarJs:
                if (m_flags & kFlagSign) RAR_VM_JUMP(Read(c.op1, false));
                break;
            case kRarJns:
                if (!(m_flags & kFlagSign)) RAR_VM_JUMP(Read(c.op1, false));
                break;
            case kRarJb:
                if (m_flags & kFlagCarry) RAR_VM_JUMP(Read(c.op1, false));
                break;
            case kRarJbe:
                if (m_flags & (kFlagCarry | kFlagZero)) RAR_VM_JUMP(Read(c.op1, false));
                break;
            case kRarJa:
                if (!(m_flags & (kFlagCarry | kFlagZero))) RAR_VM_JUMP(Read(c.op1, false));
                break;
            case kRarJae:
                if (!(m_flags & kFlagCarry)) RAR_VM_JUMP(Read(c.op1, false));
                break;
            case kRarPush:
                m_r[7] -= 4;
                // The stack grows downwards and r7 points at its last entry. The operand is read
                // after r7 has moved, so an operand based on r7 sees the new value.
                Store32(m_r[7], Read(c.op1, false));
                break;
            case kRarPop:
                Write(c.op1, false, Load32(m_r[7]));
                m_r[7] += 4;
                break;
            case kRarCall:
                m_r[7] -= 4;
                // The return address is an instruction index, not a memory address.
                Store32(m_r[7], ip + 1);
                RAR_VM_JUMP(Read(c.op1, false));
            case kRarRet: {
                // Run starts r7 at the memory size, so a ret with nothing pushed finds it there
                // and ends the program.
                if (m_r[7] >= kRarVmMemSize) return true;
                u32 to = Load32(m_r[7]);
                m_r[7] += 4;
                RAR_VM_JUMP(to);
            }
            case kRarNot: Write(c.op1, b, ~Read(c.op1, b)); break;
            case kRarShl:
            case kRarShr:
            case kRarSar: {
                // Shift counts act modulo 32, as on the archiver's machine.
                u32 v1 = Read(c.op1, b), n = Read(c.op2, b) & 31, m = (n - 1) & 31;
                u32 r, carry;
                if (c.opcode == kRarShl) {
                    r = v1 << n;
                    carry = (v1 << m) & 0x80000000u ? kFlagCarry : 0;
                } else if (c.opcode == kRarShr) {
                    r = v1 >> n;
                    carry = (v1 >> m) & kFlagCarry;
                } else {
                    r = u32(i32(v1) >> n);
                    carry = (v1 >> m) & kFlagCarry;
                }
                m_flags = FlagsOf(r) | carry;
                Write(c.op1, b, r);
                break;
            }
            case kRarNeg: {
                u32 r = 0u - Read(c.op1, b);
                // Negating anything but zero borrows, so carry is set for every nonzero result.
                m_flags = r == 0 ? kFlagZero : (kFlagCarry | (r & kFlagSign));
                Write(c.op1, b, r);
                break;
            }
            case kRarPusha: {
                // r0 goes to the highest slot and r7 to the lowest. r7 is lowered only after the
                // loop, so its saved value is the one from before the instruction.
                u32 sp = m_r[7] - 4;
                for (u32 i = 0; i < 8; i++, sp -= 4) Store32(sp, m_r[i]);
                m_r[7] -= 32;
                break;
            }
            case kRarPopa: {
                u32 sp = m_r[7];
                u32 saved[8];
                // The lowest slot holds r7, hence the reversed index. Restoring r7 from it also
                // releases the 32 bytes, so no separate adjustment is needed.
                for (u32 i = 0; i < 8; i++, sp += 4) saved[7 - i] = Load32(sp);
                memcpy(m_r, saved, sizeof(m_r));
                break;
            }
            case kRarPushf:
                m_r[7] -= 4;
                Store32(m_r[7], m_flags);
                break;
            case kRarPopf:
                m_flags = Load32(m_r[7]);
                m_r[7] += 4;
                break;
            case kRarMovzx: Write(c.op1, false, Read(c.op2, true)); break;
            // The byte is widened through i8, so 0x80 becomes 0xFFFFFF80.
            case kRarMovsx: Write(c.op1, false, u32(i32(i8(Read(c.op2, true))))); break;
            case kRarXchg: {
                // The first operand must be saved before it is overwritten.
                u32 v1 = Read(c.op1, b);
                Write(c.op1, b, Read(c.op2, b));
                Write(c.op2, b, v1);
                break;
            }
            case kRarMul: Write(c.op1, b, Read(c.op1, b) * Read(c.op2, b)); break;
            case kRarDiv: {
                u32 divider = Read(c.op2, b);
                // Division by zero leaves the destination unchanged instead of trapping on the
                // host.
                if (divider != 0) Write(c.op1, b, Read(c.op1, b) / divider);
                break;
            }
            case kRarAdc: {
                u32 v1 = Read(c.op1, b), fc = m_flags & kFlagCarry;
                u32 r = v1 + Read(c.op2, b) + fc;
                if (b) r &= 0xFF;
                // With a carry coming in, adding the largest value wraps back to the start: in
                // byte mode 10 + 255 + 1 gives 10 again. The comparison r < v1 misses that case,
                // so equality is tested as well.
                m_flags = (r < v1 || (r == v1 && fc)) | FlagsOf(r);
                Write(c.op1, b, r);
                break;
            }
            case kRarSbb: {
                u32 v1 = Read(c.op1, b), fc = m_flags & kFlagCarry;
                u32 r = v1 - Read(c.op2, b) - fc;
                // This mirrors adc: with a borrow coming in, subtracting 0xFFFFFFFF returns the
                // first operand, and that still counts as a borrow.
                m_flags = (r > v1 || (r == v1 && fc)) | FlagsOf(r);
                Write(c.op1, b, r);
                break;
            }
            case kRarStandard: RunStandard(RarVmStandard(c.op1.value)); break;
            default: break;  // print, and codes past the table, do nothing
        }
        ip++;
    }
#undef RAR_VM_JUMP
}

// Sets up r0 to r6 from the caller, an empty stack and clear flags. The rest of memory is not
// cleared, so data placed by SetMemory beforehand is there for the program to work on.
void CRAR_VM::Run(CRAR_FilterProgram* program, const u32 initR[7], const u8* global, u32 globalSize,
                  u32* resultPos, u32* resultSize) {
    memcpy(m_r, initR, 7 * sizeof(u32));
    m_r[7] = kRarVmMemSize;
    m_flags = 0;
    u32 g = globalSize < kRarVmGlobalSize ? globalSize : kRarVmGlobalSize;
    if (g != 0) memcpy(m_mem + kRarVmGlobalAddr, global, g);
    // Static data of 8 KiB and more is not handed to a run.
    u32 s = program->staticData.size < kRarVmGlobalSize ? program->staticData.size : 0;
    // Static data follows directly after the caller's global bytes and is cut to the room they
    // leave: with 64 global bytes it starts at offset 64.
    if (s > kRarVmGlobalSize - g) s = kRarVmGlobalSize - g;
    if (s != 0) memcpy(m_mem + kRarVmGlobalAddr + g, program->staticData.data, s);
    // A program that hit the instruction limit returns at once next time.
    if (program->count > 0 && !Execute(program)) program->code[0].opcode = kRarRet;
    u32 pos = Load32(kRarVmGlobalAddr + 0x20) & kRarVmMemMask;
    u32 size = Load32(kRarVmGlobalAddr + 0x1C) & kRarVmMemMask;
    // Both values are already masked, so the sum cannot overflow. A block that would reach the end
    // of memory is reported as empty.
    if (pos + size >= kRarVmMemSize) pos = size = 0;
    *resultPos = pos;
    *resultSize = size;
}
