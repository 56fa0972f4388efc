/*
 * Builds, at compile time, the bit maps and byte tables in which the regular-expression code looks
 * bytes up, and hands out pointers to them. The word bit maps and the word byte table come from
 * one predicate, so they cannot disagree. Bracket classes are instead added at run time to a map
 * the caller owns, through the C library's character tests. Byte weights are found by searching
 * short runs of values.
 */
#include "codecs/regex/RegexTables.h"

#include <ctype.h>
#include <string.h>

namespace {

struct MapTable {
    u8 bits[32];
};

// One bit per byte value, lowest bit first: 'A' (65) sets bit 1 of byte 8. RegexAddNamedClass
// writes the same layout, so the two must change together.
constexpr void SetBit(MapTable& m, int c) {
    m.bits[c / 8] = static_cast<u8>(m.bits[c / 8] | (1 << (c % 8)));
}

constexpr bool IsDigitByte(int c) { return c >= '0' && c <= '9'; }
// Vertical tab (11) is not included, so the s map differs there from [:space:], which goes through
// isspace.
constexpr bool IsSpaceByte(int c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
constexpr bool IsWordByte(int c) {
    return IsDigitByte(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// With negate the test is inverted over all 256 values, so the D, S and W maps also hold the bytes
// 128 to 255.
template <typename Pred>
constexpr MapTable MakeMap(Pred pred, bool negate) {
    MapTable m{};
    for (int c = 0; c < 256; ++c)
        if (pred(c) != negate)
            SetBit(m, c);
    return m;
}

constexpr MapTable kDigit = MakeMap(IsDigitByte, false);
constexpr MapTable kNotDigit = MakeMap(IsDigitByte, true);
constexpr MapTable kSpace = MakeMap(IsSpaceByte, false);
constexpr MapTable kNotSpace = MakeMap(IsSpaceByte, true);
constexpr MapTable kWord = MakeMap(IsWordByte, false);
constexpr MapTable kNotWord = MakeMap(IsWordByte, true);

// 256 byte values indexed by byte.
struct FoldTable {
    u8 map[256];
};

constexpr FoldTable MakeFold() {
    FoldTable t{};
    for (int c = 0; c < 256; ++c)
        t.map[c] = static_cast<u8>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return t;
}

constexpr FoldTable kFold = MakeFold();

constexpr FoldTable MakeWordTable() {
    FoldTable t{};
    for (int c = 0; c < 256; ++c)
        t.map[c] = IsWordByte(c) ? 1 : 0;
    return t;
}

// A constant, so that each match attempt reads it without a once-call.
constexpr FoldTable kWordTable = MakeWordTable();

constexpr FoldTable MakeIdentity() {
    FoldTable t{};
    for (int c = 0; c < 256; ++c)
        t.map[c] = static_cast<u8>(c);
    return t;
}

constexpr FoldTable kIdentity = MakeIdentity();

enum ClassId { kAlnum, kAlpha, kBlank, kCntrl, kDigitC, kGraph, kLower, kPrint, kPunct, kSpaceC, kUpper, kXdigit };

struct ClassName {
    const char* name;
    ClassId id;
};

const ClassName kClassNames[] = {
    {"alnum", kAlnum}, {"alpha", kAlpha}, {"blank", kBlank}, {"cntrl", kCntrl},
    {"digit", kDigitC}, {"graph", kGraph}, {"lower", kLower}, {"print", kPrint},
    {"punct", kPunct}, {"space", kSpaceC}, {"upper", kUpper}, {"xdigit", kXdigit},
};

// The C library's classification in the "C" locale (the system never
// selects another one), limited to the ASCII bytes.
bool InClass(ClassId id, int c) {
    switch (id) {
    case kAlnum: return isalnum(c) != 0;
    case kAlpha: return isalpha(c) != 0;
    case kBlank: return c == ' ' || c == '\t';
    case kCntrl: return iscntrl(c) != 0;
    case kDigitC: return isdigit(c) != 0;
    case kGraph: return isgraph(c) != 0;
    case kLower: return islower(c) != 0;
    case kPrint: return isprint(c) != 0;
    case kPunct: return ispunct(c) != 0;
    case kSpaceC: return isspace(c) != 0;
    case kUpper: return isupper(c) != 0;
    case kXdigit: return isxdigit(c) != 0;
    }
    return false;
}

// count must equal the length of weights, since RegexStartWeight checks nothing else before it
// indexes.
struct WeightRun {
    int first;
    const u8* weights;
    int count;
};

const u8 kW33[] = {4, 33, 4, 3, 1, 3, 2, 2, 1, 2, 1, 10, 19, 23, 35};
const u8 kW48[] = {27, 16, 12, 8, 6, 7, 7, 5, 7, 7};
const u8 kW58[] = {15, 8, 35, 28, 35, 1, 1};
const u8 kW65[] = {10, 6, 6, 9, 8, 8, 4, 5, 7, 1, 2, 6, 7, 9, 8, 6, 1, 6, 9, 14, 2, 4, 3, 1, 2, 1};
const u8 kW97[] = {68, 21, 36, 38, 114, 25, 27, 35, 70, 2, 8, 51, 29, 66, 60, 29, 1, 68, 58, 88, 24, 9, 19, 7, 11, 7};
const u8 kW9[] = {64, 33};
const u8 kOne[] = {1};
const u8 kW13[] = {32};
const u8 kW32[] = {255};
const u8 kW95[] = {4};

// RegexStartShare divides by 235, about an eighth of the weight sum 1879, so a changed weight
// affects that divisor too. All bytes together give 1879 * 100 / 8 / 235 = 99.
const WeightRun kWeightRuns[] = {
    {9, kW9, 2},    {13, kW13, 1},   {27, kOne, 1},   {32, kW32, 1},  {33, kW33, 15},
    {48, kW48, 10}, {58, kW58, 7},   {65, kW65, 26},  {95, kW95, 1},  {97, kW97, 26},
    {123, kOne, 1}, {125, kOne, 1},  {126, kOne, 1},  {207, kOne, 1}, {228, kOne, 1},
    {252, kOne, 1},
};

}  // namespace

const u8* RegexFoldTable() {
    return kFold.map;
}

const u8* RegexWordTable() {
    return kWordTable.map;
}

const u8* RegexIdentityTable() {
    return kIdentity.map;
}

const u8* RegexPerlClassMap(u8 letter) {
    switch (letter) {
    case 'd': return kDigit.bits;
    case 'D': return kNotDigit.bits;
    case 's': return kSpace.bits;
    case 'S': return kNotSpace.bits;
    case 'w': return kWord.bits;
    case 'W': return kNotWord.bits;
    default: return nullptr;
    }
}

bool RegexAddNamedClass(const u8* name, size_t len, bool folding, u8* map) {
    for (const ClassName& cn : kClassNames) {
        // Comparing lengths first keeps memcmp within both strings; name needs no terminating
        // zero.
        if (strlen(cn.name) != len || memcmp(cn.name, name, len) != 0)
            continue;
        for (int c = 0; c < 128; ++c) {
            bool in = InClass(cn.id, c);
            // With folding, [:upper:] must take 'a' as well as 'A', or folded text would never
            // match it.
            if (folding && (cn.id == kUpper || cn.id == kLower) && isalpha(c))
                in = true;
            if (in)
                map[c / 8] = static_cast<u8>(map[c / 8] | (1 << (c % 8)));
        }
        return true;
    }
    return false;
}

int RegexStartWeight(u8 byte) {
    // 'e' (101) lies in the run from 97 and gets weights[4], which is 114; a byte in no run, such
    // as 124, weighs 0.
    for (const WeightRun& run : kWeightRuns)
        if (byte >= run.first && byte < run.first + run.count)
            return run.weights[byte - run.first];
    return 0;
}
