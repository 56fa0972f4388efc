#pragma once
// The part that the service's worker classes embed to write debug lines
// "<object name>[<address>] <text>" into the dated log file of their base
// name ("gw", "global", "cache", "scan", ...). Formatting is skipped when
// that file is switched off.

#include <cstdarg>

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "streams/ffile/FDatedLogFile.h"

class FLogInterface {
public:
    // Registers objectName (not copied: a constant text such as "HTTPgw")
    // with the process's log-file registry under baseName. Throws FX_NoMem
    // when the registry cannot take the name.
    FLogInterface(const char* objectName, const char* baseName);

    FLogInterface(const FLogInterface&) = delete;
    FLogInterface& operator=(const FLogInterface&) = delete;

    // The offset of this part inside the object that contains it, so that
    // lines show the containing object's address (0: this part's own).
    void SetContainerOffset(i64 offset) { m_offset = offset; }

    // When the file is on: formats the text and writes it with WriteLine.
    void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void LogV(const char* fmt, va_list args);
    // As Log, but the caller's text is emptied and receives the formatted
    // text, which the caller keeps. Nothing changes when the file is off.
    void LogTo(FString& text, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void LogToV(FString& text, const char* fmt, va_list args);
    // Writes "%s[%p] %s" with the object name, the containing object's
    // address and text. May throw FLogException (see FDatedLogFile).
    void WriteLine(const FString& text);

    bool IsEnabled() const { return m_file->GetLevel() != 0; }
    FDatedLogFile* GetFile() const { return m_file; }
    const char* GetObjectName() const { return m_objectName; }

private:
    i64 m_offset = 0;
    FDatedLogFile* m_file;
    const char* m_objectName;
};
