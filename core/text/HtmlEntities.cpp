// HTML entity decoding: the entity table, sorted for a binary search.

#include "core/text/HtmlEntities.h"

#include <cstdlib>
#include <cstring>

#include "core/winport/WinTypes.h"

namespace {

struct Entity {
    u8 value;
    const char* name;
};

// Sorted by name in strcmp order. Each name gives its character's byte in
// Windows-1252, except "#160" and "nbsp" (a blank) and "uml" (0xF6).
constexpr Entity kEntities[] = {
    {0x20, "#160"},   {0xC4, "#196"},   {0xD6, "#214"},   {0xDC, "#220"},   {0xDF, "#223"},
    {0xE4, "#228"},   {0xF6, "#246"},   {0xFC, "#252"},   {0x8A, "#352"},   {0x9A, "#353"},
    {0x9F, "#376"},   {0x8E, "#381"},   {0x9E, "#382"},   {0xC6, "AElig"},  {0xC1, "Aacute"},
    {0xC2, "Acirc"},  {0xC0, "Agrave"}, {0xC5, "Aring"},  {0xC3, "Atilde"}, {0xC4, "Auml"},
    {0xC7, "Ccedil"}, {0xD0, "ETH"},    {0xC9, "Eacute"}, {0xCA, "Ecirc"},  {0xC8, "Egrave"},
    {0xCB, "Euml"},   {0xCD, "Iacute"}, {0xCE, "Icirc"},  {0xCC, "Igrave"}, {0xCF, "Iuml"},
    {0xD1, "Ntilde"}, {0x8C, "OElig"},  {0xD3, "Oacute"}, {0xD4, "Ocirc"},  {0xD2, "Ograve"},
    {0xD8, "Oslash"}, {0xD5, "Otilde"}, {0xD6, "Ouml"},   {0xDE, "THORN"},  {0xDA, "Uacute"},
    {0xDB, "Ucirc"},  {0xD9, "Ugrave"}, {0xDC, "Uuml"},   {0xDD, "Yacute"}, {0xE1, "aacute"},
    {0xE2, "acirc"},  {0xE6, "aelig"},  {0xE0, "agrave"}, {0x26, "amp"},    {0xE5, "aring"},
    {0xE3, "atilde"}, {0xE4, "auml"},   {0x95, "bull"},   {0xE7, "ccedil"}, {0xA9, "copy"},
    {0x86, "dagger"}, {0xB0, "deg"},    {0xE9, "eacute"}, {0xEA, "ecirc"},  {0xE8, "egrave"},
    {0xF0, "eth"},    {0xEB, "euml"},   {0x80, "euro"},   {0x3E, "gt"},     {0xED, "iacute"},
    {0xEE, "icirc"},  {0xA1, "iexcl"},  {0xEC, "igrave"}, {0xBF, "iquest"}, {0xEF, "iuml"},
    {0xAB, "laquo"},  {0x3C, "lt"},     {0x97, "mdash"},  {0xB5, "micro"},  {0xB7, "middot"},
    {0x20, "nbsp"},   {0x96, "ndash"},  {0xF1, "ntilde"}, {0xF3, "oacute"}, {0xF4, "ocirc"},
    {0x9C, "oelig"},  {0xF2, "ograve"}, {0xAA, "ordf"},   {0xBA, "ordm"},   {0xF8, "oslash"},
    {0xF5, "otilde"}, {0xF6, "ouml"},   {0xA3, "pound"},  {0x22, "quot"},   {0xBB, "raquo"},
    {0xAE, "reg"},    {0xDF, "szlig"},  {0xFE, "thorn"},  {0xFA, "uacute"}, {0xFB, "ucirc"},
    {0xF9, "ugrave"}, {0xF6, "uml"},    {0xFC, "uuml"},   {0xFD, "yacute"}, {0xFF, "yuml"},
};
static_assert(sizeof kEntities / sizeof kEntities[0] == 100);

// Evaluated at compile time. Bytes are compared as unsigned, as strcmp does, and the order must
// rise strictly, so a name entered twice fails too.
constexpr bool NamesSorted() {
    for (size_t i = 1; i < sizeof kEntities / sizeof kEntities[0]; ++i) {
        const char* a = kEntities[i - 1].name;
        const char* b = kEntities[i].name;
        while (*a != 0 && *a == *b) ++a, ++b;
        if (static_cast<u8>(*a) >= static_cast<u8>(*b)) return false;
    }
    return true;
}
static_assert(NamesSorted(), "the binary search needs the names in strcmp order");

// Length of the longest names in the table, such as "Aacute" and "middot". A longer entry would
// never be found, because the decoder gives up on a name beyond this length.
constexpr size_t kMaxName = 6;

// Binary search over the range from lo up to but not including hi: the name, if present, lies
// inside it, and an empty range means it is absent. 100 entries take at most 7 comparisons.
const Entity* FindEntity(const char* name) {
    size_t lo = 0;
    size_t hi = sizeof kEntities / sizeof kEntities[0];
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int cmp = strcmp(name, kEntities[mid].name);
        if (cmp == 0) return &kEntities[mid];
        if (cmp < 0) hi = mid;
        else lo = mid + 1;
    }
    return nullptr;
}

// Byte for the entity name, or -1 when "&" is to be copied as it is.
int EntityByte(const char* name) {
    // The table comes before the numeric reading because it overrides it: "#160" gives a blank
    // instead of 0xA0, and "#352" gives 0x8A although it lies above 255.
    const Entity* e = FindEntity(name);
    // Returned as an int, so that 0xFF ("yuml") stays 255 and differs from -1.
    if (e != nullptr) return e->value;
    if (name[0] != '#') return -1;
    long v = strtol(name + 1, nullptr, 10);
    // "#65" gives 65, while "#0" and "#8364" give "?". The lower bound keeps a zero byte from
    // ending the output early.
    return v >= 1 && v <= 255 ? static_cast<int>(v) : '?';
}

}  // namespace

// Writing cannot overtake reading, since a decoded entity uses up at least 3 source bytes for one
// byte of output; this is what lets out and text be the same buffer.
char* DecodeHtmlEntities(char* out, const char* text) {
    size_t w = 0;
    const char* p = text;
    while (*p != 0) {
        if (*p != '&') {
            out[w++] = *p++;
            continue;
        }
        size_t n = 0;
        while (n < kMaxName && p[1 + n] != 0 && p[1 + n] != ';') ++n;
        int byte = -1;
        if (p[1 + n] == ';') {
            char name[kMaxName + 1];
            memcpy(name, p + 1, n);
            name[n] = 0;
            byte = EntityByte(name);
        }
        if (byte < 0) {
            // Only the "&" is used up and the bytes behind it are scanned afresh: in "&&amp;" the
            // second "&" still starts an entity, giving "&&".
            out[w++] = *p++;
            continue;
        }
        out[w++] = static_cast<char>(byte);
        // Steps over "&", the name and ";". The decoded byte is not looked at again, so "&amp;lt;"
        // gives "&lt;".
        p += n + 2;
    }
    out[w] = 0;
    return out;
}
