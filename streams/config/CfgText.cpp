/*
 * Checks which names and values survive being written to a configuration line and read back, and
 * trims blanks in place; the two Writable tests build on the control-character and quoting tests.
 */
#include "streams/config/CfgText.h"

#include <cstring>

bool CfgHasLineBreak(const char* text) {
    return strpbrk(text, "\r\n") != nullptr;
}

bool CfgHasControlCharacter(const char* text) {
    for (; *text; text++) {
        // As a signed char, UTF-8 bytes from 0x80 up would be negative and count as control
        // characters.
        const unsigned char c = static_cast<unsigned char>(*text);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    }
    return false;
}

bool CfgNameNeedsQuotes(const char* name) {
    if (name[0] == 0 || name[0] == '"' || name[0] == '<' || name[0] == '#') return true;
    // Written first in a text, the loader would skip these bytes as a
    // byte-order mark and read another name.
    if (name[0] == kCfgByteOrderMark[0] && name[1] == kCfgByteOrderMark[1] && name[2] == kCfgByteOrderMark[2])
        return true;
    return strpbrk(name, " \t") != nullptr;
}

bool CfgValueNameWritable(const char* name) {
    if (CfgHasControlCharacter(name)) return false;
    // A quoted name ends at the next double quote, so a"b passes bare but a "b is refused.
    return !CfgNameNeedsQuotes(name) || strchr(name, '"') == nullptr;
}

bool CfgSectionNameWritable(const char* name) {
    return !CfgHasControlCharacter(name) && name[0] != '/' && strchr(name, '>') == nullptr;
}

char* CfgStripBlanks(char* text) {
    while (CfgIsBlank(*text))
        text++;
    // Blank-only text is already at its terminator here, so n is 0.
    size_t n = strlen(text);
    while (n > 0 && CfgIsBlank(text[n - 1]))
        n--;
    text[n] = 0;
    return text;
}
