#pragma once
// CBoundedText: a short text that collects messages (the DNS failures of an
// SPF check) up to a fixed capacity. Entries are joined by the separator
// when one is set; once an entry does not fit with 4 bytes to spare the text
// is full, "..." stands in its place (with a separator set), and nothing is
// appended any more.

#include "core/winport/WinTypes.h"

class CBoundedText {
public:
    CBoundedText() = default;
    ~CBoundedText();
    CBoundedText(const CBoundedText&) = delete;
    CBoundedText& operator=(const CBoundedText&) = delete;

    // Capacity in bytes (the buffer is allocated on first use) and the
    // separator (0: none). Empties the text.
    void Setup(u32 capacity, char separator);
    void Clear();
    void AppendF(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The text ("" when nothing was appended).
    const char* Text() const { return m_buffer ? m_buffer : ""; }
    u32 Length() const { return m_length; }
    bool IsFull() const { return m_full; }

private:
    char* m_buffer = nullptr;
    u32 m_capacity = 1024;
    u32 m_length = 0;
    bool m_full = false;
    char m_separator = ',';
};
