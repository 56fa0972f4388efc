#pragma once
// Turns a translated pattern (escapes already replaced) into the byte
// program of a RegexPattern, following the rules of the buffer's syntax.
// Patterns come from configuration and antispam rules: any bytes are
// accepted, every read is bounded by the given length.

#include "codecs/regex/RegexProgram.h"

class CRegexCompiler {
public:
    // `re` must have no program yet; its fold table (or null) is used.
    CRegexCompiler(RegexPattern* re, const u8* pattern, size_t len, u32 syntax);
    ~CRegexCompiler();

    CRegexCompiler(const CRegexCompiler&) = delete;
    CRegexCompiler& operator=(const CRegexCompiler&) = delete;

    // Compiles the whole pattern into re->program, setting allocated, used,
    // syntax and groups. Returns 0 or an error code of RegexSyntax.h; after
    // an error the program may hold a partial program that the caller frees.
    int Compile();

private:
    struct OpenGroup {
        u32 begalt;        // start of the group's current alternative
        i32 fixupAlt;      // pending jump_past_alt of the outer level, or -1
        u32 laststart;     // where the group starts
        u32 innerCount;    // place of the nested-group count in start_memory
        u32 regnum;        // group number
    };

    int Next();                       // next pattern byte (raw), -1 at the end
    int At(size_t i) const;           // byte at i, -1 beyond the end
    u8 Fold(u8 c) const;

    int Reserve(u32 n);
    int Push(u8 byte);
    int PushOp(RegexOp op) { return Push(static_cast<u8>(op)); }
    int StoreNumber(u32 at, int n);
    int StoreJump(RegexOp op, u32 loc, int to);
    int StoreJump2(RegexOp op, u32 loc, int to, int arg);
    int InsertOp1(RegexOp op, u32 loc, int arg);
    int InsertOp2(RegexOp op, u32 loc, int arg1, int arg2);
    int InsertJump(RegexOp op, u32 loc, int to) { return InsertOp1(op, loc, to - static_cast<int>(loc) - 3); }

    int CompileByte(u8 c);
    int CompileBackslash();
    int NormalChar(u8 c);
    int Repeat(u8 c);
    int Interval();
    int UnfetchInterval(size_t begInterval);
    int OpenGroupOp();
    int CloseGroupOp(u8 c);
    int Alternation(u8 c);
    int Bracket();
    int BracketRange(u8* map);
    int BracketClassName(u8* map, bool* isClass);
    int EmitSet(RegexOp op, const u8* map);
    void GetNumber(int* num, int* c);
    bool AtBeglineLoc() const;
    bool AtEndlineLoc() const;
    bool GroupIsOpen(u32 regnum) const;
    void SetBit(u8* map, u8 c) const { map[c / 8] = static_cast<u8>(map[c / 8] | (1 << (c % 8))); }

    RegexPattern* m_re;
    const u8* m_pat;
    size_t m_len;
    size_t m_p = 0;          // next pattern byte to read
    u32 m_syntax;
    const u8* m_fold;

    u32 m_b = 0;             // end of the program so far
    i32 m_pendingExact = -1; // count byte of the exactn being built, or -1
    i32 m_laststart = -1;    // start of the last expression, or -1
    u32 m_begalt = 0;        // start of the current alternative
    i32 m_fixupAlt = -1;     // room left for the current alternative's jump_past_alt
    u32 m_regnum = 0;        // groups opened so far

    OpenGroup* m_stack = nullptr;
    u32 m_stackSize = 0;
    u32 m_stackUsed = 0;
};
