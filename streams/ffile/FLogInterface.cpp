/*
 * Formats debug lines and passes them to a registry-owned file shared by the objects of one base
 * name. The variadic calls forward to their va_list forms, which check the level before formatting
 * and end in WriteLine.
 */
#include "streams/ffile/FLogInterface.h"

#include "streams/ffile/FLogFileRegistry.h"

FLogInterface::FLogInterface(const char* objectName, const char* baseName)
    : m_file(GetLogFileRegistry().GetOrCreate(objectName, baseName)), m_objectName(objectName) {}

void FLogInterface::Log(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    try {
        LogV(fmt, args);
    } catch (...) {
        // Writing may throw, and va_end must still run before the exception leaves.
        va_end(args);
        throw;
    }
    va_end(args);
}

void FLogInterface::LogV(const char* fmt, va_list args) {
    if (!IsEnabled()) return;
    FString text;
    text.AppendFormatV(fmt, args);
    WriteLine(text);
}

void FLogInterface::LogTo(FString& text, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    try {
        LogToV(text, fmt, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

void FLogInterface::LogToV(FString& text, const char* fmt, va_list args) {
    if (!IsEnabled()) return;
    text.CutRight(text.Length());
    text.AppendFormatV(fmt, args);
    WriteLine(text);
}

void FLogInterface::WriteLine(const FString& text) {
    // With m_offset 0x40 and this part at 0x1040, the line shows 0x1000.
    const void* container = reinterpret_cast<const u8*>(this) - m_offset;
    FString line;
    line.AppendFormat("%s[%p] ", m_objectName, container);
    line.Append(text.Data(), text.Length());
    m_file->WriteLogLine(line);
}
