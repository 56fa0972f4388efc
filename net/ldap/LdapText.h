#pragma once
// Text helpers of the LDAP client: filter values and distinguished names.
// The texts come from users and directory servers: untrusted input.

class CMyStringListT;
class FString;

// Escapes the characters that carry meaning in a search filter value as
// RFC 4515 hex pairs: "*" "\2a", "(" "\28", ")" "\29", "\" "\5c", NUL "\00".
// True when the text changed.
bool EscapeLdapFilterValue(FString& text);

// Splits a distinguished name at its unescaped "," into components (blanks
// around them trimmed), each reduced to the part after its first "=" when
// stripNames is set, and adds them to out in reverse order (the first
// component of the name ends up last). Returns 1 (out unchanged) when the
// text holds no "=", else 0.
int SplitDnComponents(const char* text, bool stripNames, CMyStringListT& out);

// The value of the first component of a distinguished name ("admins" for
// "cn=admins,ou=groups,dc=example,dc=com"); the whole text when it is not a
// distinguished name.
void FirstDnValue(const char* text, FString& out);
