// libFuzzer target: text from users and directory servers through the LDAP
// client's text helpers: a search filter value escaped and unescaped again
// must give the value back with no filter character left bare; a
// distinguished name split at its unescaped commas gives one trimmed
// component per comma plus one, and its first value is the last component
// of the stripped split.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "net/ldap/LdapText.h"

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void CheckEscape(const uint8_t* data, size_t size) {
    FString_G text;
    text.Append(data, static_cast<u32>(size));
    const bool changed = EscapeLdapFilterValue(text);
    const std::string escaped(reinterpret_cast<const char*>(text.Data() != nullptr ? text.Data() : data), text.Length());
    std::string back;
    for (size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        if (c == '*' || c == '(' || c == ')' || c == '\0') abort();
        if (c != '\\') {
            back += c;
            continue;
        }
        if (i + 2 >= escaped.size()) abort();
        const int high = HexValue(escaped[i + 1]), low = HexValue(escaped[i + 2]);
        if (high < 0 || low < 0) abort();
        back += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (back != std::string(reinterpret_cast<const char*>(data), size)) abort();
    if (changed != (escaped.size() != size)) abort();
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void CheckSplit(const std::string& dn) {
    CMyStringListT parts;
    const int rc = SplitDnComponents(dn.c_str(), false, parts);
    if ((rc == 1) != (dn.find('=') == std::string::npos)) abort();
    FString_G first;
    FirstDnValue(dn.c_str(), first);
    if (rc == 1) {
        if (parts.head != nullptr || strcmp(first.CStr(), dn.c_str()) != 0) abort();
        return;
    }
    size_t commas = 0;
    for (size_t i = 0; i < dn.size(); ++i) {
        if (dn[i] == '\\' && i + 1 < dn.size()) ++i;
        else if (dn[i] == ',') ++commas;
    }
    size_t count = 0;
    for (CMyStringListT::Node* n = parts.head; n != nullptr; n = n->next) {
        const char* text = n->Text();
        const size_t length = strlen(text);
        if (length > 0 && (IsBlank(text[0]) || IsBlank(text[length - 1]))) abort();
        ++count;
    }
    if (count != commas + 1) abort();
    CMyStringListT stripped;
    SplitDnComponents(dn.c_str(), true, stripped);
    if (stripped.tail == nullptr || strcmp(stripped.tail->Text(), first.CStr()) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    CheckEscape(data, size);
    // Names are C strings: the text up to the first NUL.
    CheckSplit(std::string(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size)));
    return 0;
}
