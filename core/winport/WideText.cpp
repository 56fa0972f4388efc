/*
 * Bridges zero-terminated wide and UTF-8 texts by measuring the converted length first and then
 * filling a heap block or the caller's buffer.
 */
#include "core/winport/WideText.h"

#include <cstdlib>
#include <cwchar>

#include "core/text/Charset.h"

CUtf8FromWide::CUtf8FromWide(const wchar_t* text) {
    if (text == nullptr)
        return;
    m_text = static_cast<char*>(std::malloc(WcsUtf8Length(text) + 1));
    if (m_text == nullptr) {
        m_failed = true;
        return;
    }
    WcsToUtf8(m_text, text);
}

CUtf8FromWide::~CUtf8FromWide() { std::free(m_text); }

size_t Utf8ToWideBuffer(const char* text, wchar_t* out, size_t size, size_t* needed) {
    size_t count = Utf8CharCount(text);
    if (needed != nullptr)
        *needed = count + 1;
    // A text of 3 characters needs a size of at least 4.
    if (out == nullptr || count + 1 > size)
        return 0;
    Utf8ToWcs(out, text);
    return count;
}
