// The spam rules' wildcard matcher: compile the pattern into elements, then
// one greedy pass over the text with a single backtrack position.
//
// Why one position is enough: after a "*" every element up to the next "*"
// takes exactly one byte. When an element fails, the latest "*" tries its
// next candidate; when that "*" finds no candidate before the end of the
// text, no earlier "*" can do better, because it could only move the later
// elements further right. So only the latest backtrack position is ever
// used, and the older ones need not be kept.

#include "core/text/FindPatternNoCase.h"

#include <cstring>

#include "core/strings/AsciiCase.h"
#include "core/winport/WinTypes.h"

namespace {

// Elements: 0-255 a byte (upper case), then the classes.
constexpr u16 kAnyByte = 256;
constexpr u16 kWhiteSpace = 257;
constexpr u16 kStar = 258;

// The compiled form has room for 2045 elements and the end anchor.
constexpr size_t kMaxElements = 2045;

struct CompiledPattern {
    u16 elements[kMaxElements];
    size_t count = 0;
    bool endAnchor = false;
};

// Compiles the pattern behind the optional start anchor. Leading "*" of a
// floating pattern fold into its implicit one. False when it has too many
// elements.
bool Compile(const char* p, bool floating, CompiledPattern* out) {
    bool first = true;
    for (size_t i = 0; p[i] != '\0'; ++i) {
        u16 element;
        u8 c = AsciiToUpper(static_cast<u8>(p[i]));
        if (c == '\\') {
            u8 next = AsciiToUpper(static_cast<u8>(p[i + 1]));
            if (next == '\0') break;
            ++i;
            switch (next) {
            case 'N': element = '\n'; break;
            case 'R': element = '\r'; break;
            case 'T': element = '\t'; break;
            case 'B': element = kWhiteSpace; break;
            default: element = next; break;
            }
        } else if (c == '*') {
            if ((out->count > 0 && out->elements[out->count - 1] == kStar) || (floating && first)) continue;
            element = kStar;
        } else if (c == '?') {
            element = kAnyByte;
        } else if (c == '~' && p[i + 1] == '\0') {
            out->endAnchor = true;
            break;
        } else {
            element = c;
        }
        first = false;
        if (out->count == kMaxElements) return false;
        out->elements[out->count++] = element;
    }
    return true;
}

bool ElementMatches(u16 element, u8 c) {
    if (element == kAnyByte) return true;
    if (element == kWhiteSpace) return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    return element == AsciiToUpper(c);
}

}  // namespace

bool FindPatternNoCase(const char* pattern, const char* text, size_t* matchStart, size_t* matchLength) {
    if (pattern == nullptr || text == nullptr) return false;
    const size_t n = strlen(text);
    if (pattern[0] == '*' && pattern[1] == '\0') {
        if (matchStart != nullptr) *matchStart = 0;
        if (matchLength != nullptr) *matchLength = n;
        return true;
    }
    const bool floating = pattern[0] != '~';
    CompiledPattern compiled;
    if (!Compile(floating ? pattern : pattern + 1, floating, &compiled)) return false;

    const u16* el = compiled.elements;
    const size_t count = compiled.count;
    size_t ti = 0;
    size_t pi = 0;
    bool starMode = floating;         // a floating pattern starts behind its implicit "*"
    bool leadingStar = floating;      // still before the first explicit "*"
    bool havePoint = false;           // the latest "*" has a candidate to move on from
    bool recordedAny = false;
    size_t backText = 0;
    size_t backPattern = 0;
    size_t start = 0;

    while (pi < count) {
        const u16 e = el[pi];
        if (e == kStar) {
            starMode = true;
            leadingStar = false;
            ++pi;
            continue;
        }
        if (starMode) {
            while (ti < n && !ElementMatches(e, static_cast<u8>(text[ti]))) ++ti;
            if (ti == n) return false;
            if (leadingStar) start = ti;
            havePoint = true;
            recordedAny = true;
            backText = ti + 1;
            backPattern = pi;
            starMode = false;
            ++ti;
            ++pi;
            continue;
        }
        if (ti == n) return false;
        if (ElementMatches(e, static_cast<u8>(text[ti]))) {
            ++ti;
            ++pi;
            continue;
        }
        if (!havePoint) return false;
        // Back to the latest "*": its next candidate lies one byte further.
        ti = backText;
        pi = backPattern;
        havePoint = false;
        starMode = true;
    }

    if (floating && !recordedAny) return false;
    size_t end = ti;
    if (starMode) {
        end = n;
    } else if (compiled.endAnchor && ti != n) {
        return false;
    }
    if (end == start && !compiled.endAnchor) return false;
    if (matchStart != nullptr) *matchStart = start;
    if (matchLength != nullptr) *matchLength = end - start;
    return true;
}
