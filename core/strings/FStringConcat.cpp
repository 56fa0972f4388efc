// FString number output and the concatenation helpers that build a new
// string with a single allocation.

#include <cstring>

#include "core/strings/FString.h"

namespace {

// Writes value in base 2..36 to out, most significant digit first; returns
// the number of digits (at most 64).
u32 WriteDigits(u8* out, u64 value, u32 base) {
    u32 n = 0;
    do {
        u32 d = static_cast<u32>(value % base);
        out[n++] = static_cast<u8>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
    } while (value);
    for (u32 i = 0, j = n - 1; i < j; ++i, --j) {
        u8 t = out[i];
        out[i] = out[j];
        out[j] = t;
    }
    return n;
}

// Sets the capacity to cap rounded down to 16; FX_NoMem beyond 32 bits.
void SetRoundedCapacity(FString& s, u64 cap) {
    cap &= ~u64{15};
    if (cap > 0xFFFFFFF0u) throw FX_NoMem();
    s.SetCapacity(static_cast<u32>(cap));
}

// a + decimal digits of n, with room for the digits reserved up front.
FString JoinNumber(const FString& a, u64 n) {
    FString s;
    SetRoundedCapacity(s, u64{a.Length()} + 48);
    s.AppendBytes(a.Data(), a.Length());
    u8 digits[24];
    s.AppendBytes(digits, WriteDigits(digits, n, 10));
    return s;
}

}  // namespace

FString FString::Join(const void* a, u32 alen, const void* b, u32 blen) {
    FString s;
    u64 len = u64{alen} + blen;
    SetRoundedCapacity(s, len + 16);
    if (alen) std::memcpy(s.m_buf, a, alen);
    if (blen) std::memcpy(s.m_buf + alen, b, blen);
    s.m_len = static_cast<u32>(len);
    s.m_buf[len] = 0;
    return s;
}

void FString::PutNumber(u32 value, u32 base, u32 offset) {
    if (u64{offset} + 33 >= m_cap) SetRoundedCapacity(*this, u64{offset} + 48);
    m_len = offset + WriteDigits(m_buf + offset, value, base);
}

FString ConcatStrings(const FString& a, const FString& b) { return FString::Join(a.Data(), a.Length(), b.Data(), b.Length()); }

FString ConcatStringCStr(const FString& a, const char* text) {
    return FString::Join(a.Data(), a.Length(), text, static_cast<u32>(std::strlen(text)));
}

FString ConcatCStrString(const char* text, const FString& b) {
    return FString::Join(text, static_cast<u32>(std::strlen(text)), b.Data(), b.Length());
}

FString ConcatStringChar(const FString& a, u8 c) { return FString::Join(a.Data(), a.Length(), &c, 1); }

FString ConcatStringNumber(const FString& a, u32 n) { return JoinNumber(a, n); }

FString ConcatStringU64(const FString& a, u64 n) { return JoinNumber(a, n); }

FString ConcatNumberString(u32 n, const FString& b) {
    FString s;
    SetRoundedCapacity(s, u64{b.Length()} + 48);
    s.PutNumber(n, 10, 0);
    s.AppendBytes(b.Data(), b.Length());
    return s;
}
