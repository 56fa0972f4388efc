#pragma once
// HTML escaping of texts placed into HTML pages and mail bodies (notice
// templates, inserted disclaimers), as element text or attribute values.
//
// Each function copies its input into out (size bytes, counting the
// terminating 0) and ends it with 0. Once fewer than 8 bytes are free (7 for
// EncodeHtmlSpecials) it stops, silently cutting the text. A size of 0
// writes nothing.

#include <cwchar>

#include "core/winport/WinTypes.h"

// The Latin-1 umlauts and sharp s (0xC4, 0xD6, 0xDC, 0xE4, 0xF6, 0xFC, 0xDF)
// become "&Auml;", "&Ouml;", "&Uuml;", "&auml;", "&ouml;", "&uuml;", "&szlig;".
char* EncodeHtmlUmlauts(char* out, const char* text, u32 size);
// The double quote, "&", "<", ">" and the apostrophe become "&quot;",
// "&amp;", "&lt;", "&gt;" and "&#39;".
char* EncodeHtmlSpecials(char* out, const char* text, u32 size);
// Both sets.
char* EncodeHtmlEntities(char* out, const char* text, u32 size);
// For 32-bit characters: the specials as above; any other value below 128
// (negative values included) as its low byte, whose specials are escaped
// too; every value from 128 up as "&#%u;". A numeric form that does not fit
// with the 0 ends the output.
char* EncodeHtmlEntitiesW(char* out, const wchar_t* text, u32 size);
