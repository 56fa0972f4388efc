// FString ASCII case: only A-Z and a-z change, as in the "C" locale.

#include "core/strings/AsciiCase.h"
#include "core/strings/FString.h"

void FString::ChangeCase(bool lower) {
    for (u32 i = 0; i < m_len; ++i) m_buf[i] = lower ? AsciiToLower(m_buf[i]) : AsciiToUpper(m_buf[i]);
}

void FString::MakeLower() { ChangeCase(true); }

void FString::MakeUpper() { ChangeCase(false); }

FString FString::LowerCopy(const FString& src) {
    FString s(src);
    s.MakeLower();
    return s;
}

FString FString::UpperCopy(const FString& src) {
    FString s(src);
    s.MakeUpper();
    return s;
}
