#pragma once
// Word helpers of the database description readers: they cut a line in
// place.

#include <cstring>

// Cuts the next blank-separated word off *text; null when there is none.
inline char* NextWord(char** text) {
    char* p = *text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '\0')
        return nullptr;
    char* word = p;
    while (*p != '\0' && *p != ' ' && *p != '\t')
        ++p;
    if (*p != '\0')
        *p++ = '\0';
    *text = p;
    return word;
}

// The rest of the line without the blanks around it; may be empty.
inline char* RestOfLine(char* text) {
    while (*text == ' ' || *text == '\t')
        ++text;
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t'))
        text[--n] = '\0';
    return text;
}
