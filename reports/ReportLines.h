#pragma once
// The text pieces of report data lines and of the page made from them:
// escaping of labels inside data lines, splitting a data line into its
// parts, and the escapes for script strings and numbers.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"

namespace ReportLines {

// Appends text with "\", "=", "|", CR and LF escaped by a backslash ("\\",
// "\=", "\|", "\r", "\n"), so the text is one part of a data line.
void AppendEscapedPart(FString& out, const char* text);

// Splits a data line at every "=" and "|" that is not escaped, drops empty
// parts and undoes the escapes. Returns the number of parts.
u64 SplitDataLine(const char* line, u64 length, CMyStringListT& parts);

// Appends text for a script string in single quotes: quotes, backslash,
// "<", ">", "&", "%", control characters and line separators as \xNN or \uNNNN
// escapes, so the text ends neither the string nor the script element.
void AppendScriptString(FString& out, const char* text);

// Appends text when it is a plain decimal number (sign, digits, one dot,
// exponent), else "null": values reach a script unquoted.
void AppendScriptNumber(FString& out, const char* text);

// Escapes a text for HTML element text and attribute values, "%" included
// ("&#37;"), so that no inserted text forms a placeholder of the page.
void EscapeHtml(FString& text);

} // namespace ReportLines
