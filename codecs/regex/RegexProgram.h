#pragma once
// The compiled form of a regular expression: the operation codes of the byte
// program, the pattern buffer that holds it, and the 16-bit operand helpers
// that the compiler, the start-table walk and the matcher share.

#include "core/winport/WinTypes.h"

struct RegexDfa;

// Operation codes, each followed by its operands. Two-byte numbers are
// signed 16-bit, low byte first; a jump offset counts from the end of its
// two offset bytes.
enum class RegexOp : u8 {
    no_op = 0,
    succeed,                      // end of matching: success
    exactn,                       // count n (1..255), n bytes (stored folded)
    anychar,                      // any byte (line feed / zero byte per syntax)
    charset,                      // map length m (0..32), m map bytes
    charset_not,                  // same, negated
    start_memory,                 // group number, count of groups nested inside
    stop_memory,                  // same
    duplicate,                    // group number: back-reference
    begline,                      // line start
    endline,                      // line end
    begbuf,                       // subject start
    endbuf,                       // subject end
    jump,                         // offset
    jump_past_alt,                // offset: end of an alternative
    on_failure_jump,              // offset: failure point resuming at the target
    on_failure_keep_string_jump,  // offset: same, subject position kept
    pop_failure_jump,             // offset: drop newest failure point, jump
    maybe_pop_jump,               // offset: loop end
    dummy_failure_jump,           // offset: failure point that never resumes, jump
    push_dummy_failure,           // failure point that never resumes
    succeed_n,                    // offset, count
    jump_n,                       // offset, count
    set_number_at,                // offset, number
    wordchar,
    notwordchar,
    wordbeg,
    wordend,
    wordbound,
    notwordbound,
};

constexpr u8 RegexOpLast = static_cast<u8>(RegexOp::notwordbound);

// Limits of the compiled form.
constexpr u32 REGEX_PROGRAM_INITIAL = 32;
constexpr u32 REGEX_PROGRAM_MAX = 65536;
constexpr int REGEX_DUP_MAX = 32767;      // largest interval bound
constexpr u32 REGEX_MAX_RECORDED_GROUP = 255;
constexpr u32 REGEX_MAP_BYTES = 32;       // full bracket map
constexpr u32 REGEX_START_STACK_LIMIT = 380000;  // branch stack entries of the start walk

// One compiled pattern. The caller owns the record and may embed it
// anywhere; RegexInit puts it into the initial state, RegexFree releases
// what it holds. The compiled program never changes after compiling, so any
// number of threads may search one compiled pattern at once.
struct RegexPattern {
    char* text;            // copy of the pattern as passed in (new[]), or null
    size_t textLength;
    u8* program;           // compiled program (malloc), or null
    u32 allocated;         // bytes allocated for the program
    u32 used;              // bytes of program in use
    u32 syntax;            // syntax bits the program was compiled with
    u8* startTable;        // 256 bytes (new[]): nonzero where a match can begin, or null
    const u8* foldTable;   // 256-byte case folding, or null; the static table is never freed
    size_t groups;         // groups opened in the pattern
    bool canBeEmpty;           // some path matches without consuming a byte
    bool startTableComplete;   // the start table was built for this program
    bool noRegisters;          // a search fills no registers
    bool notAtLineStart;       // subject start is no line start for begline
    bool notAtLineEnd;         // subject end is no line end for endline
    bool newlineAnchors;       // begline/endline also match at line feeds
    u32 requiredOffset;        // program offset of the bytes every match contains
    u32 requiredLength;        // their count; 0 when the pattern has none
    RegexDfa* dfa;             // byte automaton that tells where no match can be (RegexDfa.h), or null
    bool passByPass;           // run greedy single-byte loops pass by pass, as the general loop
                               // code does, not in one step (checks compare the two)
};

// Reads the signed 16-bit number at p (low byte first).
inline int RegexGetNumber(const u8* p) {
    return static_cast<i16>(static_cast<u16>(p[0] | (p[1] << 8)));
}

// Writes the low 16 bits of n at p (low byte first). The caller has checked
// that n fits.
inline void RegexPutNumber(u8* p, int n) {
    p[0] = static_cast<u8>(n & 0xFF);
    p[1] = static_cast<u8>((n >> 8) & 0xFF);
}

inline bool RegexFitsNumber(int n) {
    return n >= -32768 && n <= 32767;
}

// Bytes of the operands that follow the operation code at prog[p]; 0 for an
// operation without operands or an unknown one.
inline u32 RegexOperandBytes(const u8* prog, u32 p) {
    switch (static_cast<RegexOp>(prog[p])) {
    case RegexOp::exactn:
    case RegexOp::charset:
    case RegexOp::charset_not:
        return 1 + prog[p + 1];
    case RegexOp::start_memory:
    case RegexOp::stop_memory:
        return 2;
    case RegexOp::duplicate:
        return 1;
    case RegexOp::jump:
    case RegexOp::jump_past_alt:
    case RegexOp::on_failure_jump:
    case RegexOp::on_failure_keep_string_jump:
    case RegexOp::pop_failure_jump:
    case RegexOp::maybe_pop_jump:
    case RegexOp::dummy_failure_jump:
        return 2;
    case RegexOp::succeed_n:
    case RegexOp::jump_n:
    case RegexOp::set_number_at:
        return 4;
    default:
        return 0;
    }
}
