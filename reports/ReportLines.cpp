/*
 * Turns report texts into forms that can sit inside a data line, a script or HTML, and takes data
 * lines apart again. A non-empty text written by AppendEscapedPart comes back from SplitDataLine
 * as one part, so both must know the same escapes. The functions share no state, and the appending
 * ones keep what out already holds.
 */
#include "reports/ReportLines.h"

#include <cstring>

#include "net/httpproto/HtmlEscapers.h"

namespace ReportLines {

void AppendEscapedPart(FString& out, const char* text) {
    if (text == nullptr) return;
    for (const char* p = text; *p != 0; ++p) {
        switch (*p) {
        case '\\': out.Append("\\\\", 2); break;
        case '=': out.Append("\\=", 2); break;
        case '|': out.Append("\\|", 2); break;
        case '\r': out.Append("\\r", 2); break;
        case '\n': out.Append("\\n", 2); break;
        default: out.AppendChar(static_cast<u8>(*p)); break;
        }
    }
}

// The line "a\=b=c||d" adds the parts "a=b", "c" and "d" and returns 3.
u64 SplitDataLine(const char* line, u64 length, CMyStringListT& parts) {
    FString_G part;
    u64 added = 0;
    auto flush = [&] {
        if (part.Length() != 0) {
            parts.AddTail(part.Data(), part.Length());
            ++added;
        }
        part.SetCStr("");
    };
    for (u64 i = 0; i < length; ++i) {
        const char c = line[i];
        // A backslash at the very end has nothing to escape and is kept as text.
        if (c == '\\' && i + 1 < length) {
            const char e = line[++i];
            part.AppendChar(static_cast<u8>(e == 'n' ? '\n' : e == 'r' ? '\r' : e));
        } else if (c == '=' || c == '|') {
            flush();
        } else {
            part.AppendChar(static_cast<u8>(c));
        }
    }
    flush();
    return added;
}

void AppendScriptString(FString& out, const char* text) {
    static const char kHex[] = "0123456789abcdef";
    if (text == nullptr) return;
    for (const u8* p = reinterpret_cast<const u8*>(text); *p != 0; ++p) {
        // The look ahead below cannot pass the end of the text: a terminating zero fails its
        // comparison before the next byte is read.
        const u8 c = *p;
        // U+2028 and U+2029 end a line in older script engines.
        if (c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
            out.AppendCString(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
            p += 2;
            continue;
        }
        if (c < 0x20 || c == 0x7F || c == '\'' || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' ||
            c == '%') {
            // A single quote, 0x27, becomes \x27. The array has no terminating zero, hence the
            // explicit length.
            const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            out.Append(escape, 4);
        } else {
            out.AppendChar(c);
        }
    }
}

// "-1.5e3" is copied unchanged; "1e", ".", "12 " and a null text give "null".
void AppendScriptNumber(FString& out, const char* text) {
    const char* p = text != nullptr ? text : "";
    const char* start = p;
    if (*p == '-' || *p == '+') ++p;
    bool digits = false, dot = false;
    for (; *p != 0; ++p) {
        if (*p >= '0' && *p <= '9')
            digits = true;
        else if (*p == '.' && !dot)
            dot = true;
        else
            break;
    }
    if (digits && (*p == 'e' || *p == 'E')) {
        ++p;
        if (*p == '-' || *p == '+') ++p;
        if (*p < '0' || *p > '9') digits = false;
        while (*p >= '0' && *p <= '9') ++p;
    }
    if (digits && *p == 0)
        out.AppendCString(start);
    else
        out.AppendCString("null");
}

void EscapeHtml(FString& text) {
    EscapeHtmlAttribute(text);
    // Comes second so that the "&" of "&#37;" does not itself go through EscapeHtmlAttribute.
    text.Replace("%", 1, "&#37;", 5);
}

} // namespace ReportLines
