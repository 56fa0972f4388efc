#pragma once
// Conversion of the UCS-4 arguments of the wide (W) file and module calls to
// the UTF-8 text that their narrow twins take.

#include <cstddef>

// Holds a heap UTF-8 copy of a wide text; null in, null out. Get() is null
// also when the copy could not be allocated.
class CUtf8FromWide {
public:
    explicit CUtf8FromWide(const wchar_t* text);
    ~CUtf8FromWide();
    CUtf8FromWide(const CUtf8FromWide&) = delete;
    CUtf8FromWide& operator=(const CUtf8FromWide&) = delete;
    const char* Get() const { return m_text; }
    // True when a non-null input could not be converted.
    bool Failed() const { return m_failed; }

private:
    char* m_text = nullptr;
    bool m_failed = false;
};

// Converts the UTF-8 text to UCS-4 into out of size characters (zero
// included). Returns the wide length, or 0 with nothing written when it
// does not fit; needed (when given) receives the characters it needs with
// the zero.
size_t Utf8ToWideBuffer(const char* text, wchar_t* out, size_t size, size_t* needed);
