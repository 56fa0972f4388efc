#pragma once
// HTTPexception: a parse error of an HTTP message. Thrown by value, caught by
// reference; the session that catches it prints the message and answers the
// client with the status code (400, or 431 for a header over the size caps).

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class HTTPexception {
public:
    // A constant text, not copied: it must outlive the exception.
    explicit HTTPexception(const char* text, u16 status = 400) : m_static(text), m_status(status) {}
    // A copy of text, owned by the exception.
    explicit HTTPexception(const FString& text, u16 status = 400) : m_static(nullptr), m_owned(text), m_status(status) {}

    // The message; valid while the exception lives.
    const char* GetText() const { return m_static ? m_static : const_cast<FString_G&>(m_owned).CStr(); }
    u16 GetStatus() const { return m_status; }

private:
    const char* m_static;
    FString_G m_owned;  // used when m_static is null
    u16 m_status;
};
