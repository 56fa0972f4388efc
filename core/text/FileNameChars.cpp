// Replacement of characters that must not reach a file name.

#include "core/text/FileNameChars.h"

char* ReplaceUnsafeFileNameChars(char* text) {
    for (char* p = text; *p != 0; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The path separators are replaced too: a name holding them would
        // reach into other directories.
        if (c < 32 || c == '<' || c == '>' || c == '?' || c == '*' || c == '|' || c == '/' || c == '\\') *p = '_';
    }
    return text;
}
