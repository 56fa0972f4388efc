/*
 * Prepares text for LDAP searches and takes distinguished names apart. The filter escaping
 * rewrites its argument in place, while the name functions leave the input alone and fill an
 * output. FirstDnValue builds on SplitDnComponents and relies on its reversed order.
 */
#include "net/ldap/LdapText.h"

#include <cstring>

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"

bool EscapeLdapFilterValue(FString& text) {
    const u32 length = text.Length();
    const u8* data = text.Data();
    bool needed = false;
    // Looks first whether anything needs escaping, so that ordinary text is left untouched and
    // costs no copy.
    for (u32 i = 0; i < length && !needed; ++i)
        needed = data[i] == '*' || data[i] == '(' || data[i] == ')' || data[i] == '\\' || data[i] == 0;
    if (!needed)
        return false;
    FString_G escaped;
    // A byte grows to at most three characters. For "a*b" this reserves 10, and the result "a\2ab"
    // takes 5 and a terminator.
    escaped.SetCapacity(length * 3 + 1);
    for (u32 i = 0; i < length; ++i) {
        const u8 c = data[i];
        switch (c) {
            case '*': escaped.Append("\\2a", 3); break;
            case '(': escaped.Append("\\28", 3); break;
            case ')': escaped.Append("\\29", 3); break;
            case '\\': escaped.Append("\\5c", 3); break;
            case 0: escaped.Append("\\00", 3); break;
            default: escaped.AppendChar(c); break;
        }
    }
    text.AssignFString(escaped);
    return true;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Adds text[begin, end) trimmed, reduced to what follows its first "=".
void AddComponent(const char* begin, const char* end, bool stripNames, CMyStringListT& out) {
    if (stripNames) {
        // The search is limited to this component and stops at its first "=", so "ou=a=b" yields
        // "a=b".
        const char* eq = static_cast<const char*>(memchr(begin, '=', static_cast<size_t>(end - begin)));
        if (eq != nullptr)
            begin = eq + 1;
    }
    while (begin < end && IsBlank(*begin))
        ++begin;
    while (end > begin && IsBlank(end[-1]))
        --end;
    out.InsertBefore(out.head, begin, static_cast<u64>(end - begin));
}

}  // namespace

int SplitDnComponents(const char* text, bool stripNames, CMyStringListT& out) {
    if (text == nullptr || strchr(text, '=') == nullptr)
        return 1;
    const char* start = text;
    for (const char* p = text;; ++p) {
        // A backslash takes the next character with it, so "cn=Doe\, John,ou=x" splits only at the
        // second comma; the backslash stays in the component. The test of p[1] keeps the loop from
        // stepping over the terminator.
        if (*p == '\\' && p[1] != '\0') {
            ++p;
            continue;
        }
        if (*p == ',' || *p == '\0') {
            AddComponent(start, p, stripNames, out);
            if (*p == '\0')
                break;
            start = p + 1;
        }
    }
    return 0;
}

void FirstDnValue(const char* text, FString& out) {
    CMyStringListT parts;
    // Components are inserted at the head, so the first one of the name is at the tail.
    if (SplitDnComponents(text, true, parts) != 0 || parts.tail == nullptr) {
        out.SetCStr(text != nullptr ? text : "");
        return;
    }
    out.SetCStr(parts.tail->Text());
}
