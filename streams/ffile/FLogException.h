#pragma once
// The exception of log set-up and of the dated debug log files: a log file
// or its directory could not be opened. It carries its message as a heap
// string, so it may be caught on any thread.

#include "core/strings/FString.h"

class FLogException {
public:
    FLogException() = default;
    explicit FLogException(const char* text) { m_text.SetCStr(text); }
    explicit FLogException(const FString& text) { m_text.AssignFString(text); }

    const FString_G& GetMessage() const { return m_text; }
    // The message as a zero-terminated text ("" when there is none).
    const char* GetText() { return m_text.CStr(); }

private:
    FString_G m_text;
};
