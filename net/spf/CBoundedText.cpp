/*
 * Collects formatted messages in one buffer that the first AppendF allocates. An entry that does
 * not fit sets m_full, and from then on AppendF does nothing until Clear or Setup resets it.
 */
#include "net/spf/CBoundedText.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

CBoundedText::~CBoundedText() { free(m_buffer); }

void CBoundedText::Setup(u32 capacity, char separator) {
    free(m_buffer);
    m_buffer = nullptr;
    m_capacity = capacity;
    m_separator = separator;
    Clear();
}

void CBoundedText::Clear() {
    m_length = 0;
    m_full = false;
    if (m_buffer) m_buffer[0] = 0;
}

void CBoundedText::AppendF(const char* format, ...) {
    if (m_full || m_capacity < 8) return;
    if (m_buffer == nullptr) {
        m_buffer = static_cast<char*>(malloc(m_capacity));
        if (m_buffer == nullptr) return;
        m_buffer[0] = 0;
    }
    char entry[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(entry, sizeof(entry), format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the uncut length, so the length is measured: a 2000-character message
    // counts as 1023.
    u32 entryLength = u32(strlen(entry));
    u32 separatorLength = (m_length && m_separator) ? 1 : 0;
    // With capacity 16, 8 characters stored and a separator, an entry of 3 fits exactly: 8 + 1 + 3
    // + 4 = 16.
    if (m_length + separatorLength + entryLength + 4 <= m_capacity) {
        if (separatorLength) m_buffer[m_length++] = m_separator;
        memcpy(m_buffer + m_length, entry, entryLength + 1);
        m_length += entryLength;
        return;
    }
    m_full = true;
    if (m_separator && m_length + separatorLength + 4 <= m_capacity) {
        if (separatorLength) m_buffer[m_length++] = m_separator;
        memcpy(m_buffer + m_length, "...", 4);
        m_length += 3;
    }
}
