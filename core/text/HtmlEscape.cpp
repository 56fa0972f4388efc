// HTML escaping of byte and 32-bit character texts.

#include "core/text/HtmlEscape.h"

#include "core/text/TextCopy.h"

namespace {

constexpr u32 kRoomAll = 8;       // "&szlig;" and the 0
constexpr u32 kRoomSpecials = 7;  // "&quot;" and the 0

// The apostrophe is escaped as well: without it, text placed into an
// attribute quoted with apostrophes could end the attribute.
const char* SpecialEntity(u8 c) {
    switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\'': return "&#39;";
    default: return nullptr;
    }
}

const char* UmlautEntity(u8 c) {
    switch (c) {
    case 0xC4: return "&Auml;";
    case 0xD6: return "&Ouml;";
    case 0xDC: return "&Uuml;";
    case 0xE4: return "&auml;";
    case 0xF6: return "&ouml;";
    case 0xFC: return "&uuml;";
    case 0xDF: return "&szlig;";
    default: return nullptr;
    }
}

// Writes the entity or the byte at out[*w]; the caller has checked that at
// least the room for the longest entity and the 0 is free.
void PutByte(char* out, u32 size, u32* w, u8 c, const char* entity) {
    if (entity == nullptr) {
        out[(*w)++] = static_cast<char>(c);
        return;
    }
    CopyStringChecked(out + *w, size - *w, entity);
    while (out[*w] != 0) ++*w;
}

char* Encode(char* out, const char* text, u32 size, bool specials, bool umlauts, u32 room) {
    if (size == 0) return out;
    u32 w = 0;
    for (const u8* p = reinterpret_cast<const u8*>(text); *p != 0 && size - w >= room; ++p) {
        const char* entity = specials ? SpecialEntity(*p) : nullptr;
        if (entity == nullptr && umlauts) entity = UmlautEntity(*p);
        PutByte(out, size, &w, *p, entity);
    }
    out[w] = 0;
    return out;
}

}  // namespace

char* EncodeHtmlUmlauts(char* out, const char* text, u32 size) {
    return Encode(out, text, size, false, true, kRoomAll);
}

char* EncodeHtmlSpecials(char* out, const char* text, u32 size) {
    return Encode(out, text, size, true, false, kRoomSpecials);
}

char* EncodeHtmlEntities(char* out, const char* text, u32 size) {
    return Encode(out, text, size, true, true, kRoomAll);
}

char* EncodeHtmlEntitiesW(char* out, const wchar_t* text, u32 size) {
    if (size == 0) return out;
    u32 w = 0;
    for (const wchar_t* p = text; *p != 0 && size - w >= kRoomAll; ++p) {
        i32 v = static_cast<i32>(*p);
        if (v < 128) {
            // A negative value stands for its low byte, which may itself be
            // a special.
            u8 c = static_cast<u8>(v);
            PutByte(out, size, &w, c, SpecialEntity(c));
            continue;
        }
        char digits[16];
        u32 n = 0;
        for (u32 u = static_cast<u32>(v); u != 0; u /= 10) digits[n++] = static_cast<char>('0' + u % 10);
        // "&#", the digits, ";" and the 0.
        if (size - w < n + 4) break;
        out[w++] = '&';
        out[w++] = '#';
        while (n > 0) out[w++] = digits[--n];
        out[w++] = ';';
    }
    out[w] = 0;
    return out;
}
