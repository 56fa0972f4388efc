#include "core/text/PrintfFloat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Fraction digits asked of fcvt_r: glibc delivers no more than 17, and this
// bound keeps the digits of the largest double (309 integer digits) within
// the area. Further digits print as zeros.
constexpr int kMaxFixedDigits = 17;
// Significant digits taken for the exponent forms; further digits are zeros.
constexpr int kMaxSignificant = 330;

void AddPart(FloatText* out, const char* text, u64 length) {
    if (length == 0) return;
    out->parts[out->partCount++] = FloatText::Part{text, length};
}

// Adds count digits starting at digit index first; indices outside the
// digits the C library delivered are zeros.
void AddDigitRange(FloatText* out, i64 first, u64 count) {
    if (first < 0) {
        u64 zeros = static_cast<u64>(-first) < count ? static_cast<u64>(-first) : count;
        AddPart(out, nullptr, zeros);
        count -= zeros;
        first = 0;
    }
    if (first < out->digitCount && count > 0) {
        u64 avail = out->digitCount - first;
        u64 take = avail < count ? avail : count;
        AddPart(out, out->digits + first, take);
        count -= take;
    }
    AddPart(out, nullptr, count);
}

// Significant digits of magnitude, correctly rounded, and the decimal
// exponent of the first one (0 for zero). Trailing zeros are kept.
int SignificantDigits(FloatText* out, double magnitude, int significant) {
    if (significant > kMaxSignificant) significant = kMaxSignificant;
    char area[sizeof(out->digits) + 16];
    snprintf(area, sizeof(area), "%.*e", significant - 1, magnitude);
    int n = 0;
    const char* p = area;
    for (; *p != 0 && *p != 'e'; p++) {
        if (*p >= '0' && *p <= '9') out->digits[n++] = *p;
    }
    out->digits[n] = 0;
    out->digitCount = n;
    return *p == 'e' ? atoi(p + 1) : 0;
}

// Fixed form of the digits in out, whose first digit has weight
// 10^(decpt - 1), with fraction digits after the point.
void AddFixed(FloatText* out, int decpt, u64 fraction, bool alt) {
    if (decpt > 0)
        AddDigitRange(out, 0, decpt);
    else
        AddPart(out, "0", 1);
    if (fraction > 0 || alt) AddPart(out, ".", 1);
    AddDigitRange(out, decpt, fraction);
}

void AddExponentForm(FloatText* out, int exponent, int precision, bool alt, bool upper) {
    AddDigitRange(out, 0, 1);
    if (precision > 0 || alt) AddPart(out, ".", 1);
    AddDigitRange(out, 1, precision);
    int mag = exponent < 0 ? -exponent : exponent;
    int n = snprintf(out->exponent, sizeof(out->exponent), "%c%c%02d", upper ? 'E' : 'e', exponent < 0 ? '-' : '+', mag);
    AddPart(out, out->exponent, n);
}

}  // namespace

void BuildFixedText(FloatText* out, double magnitude, int precision, bool alt) {
    int asked = precision < kMaxFixedDigits ? precision : kMaxFixedDigits;
    int decpt = 0;
    int sign = 0;
    if (fcvt_r(magnitude, asked, &decpt, &sign, out->digits, sizeof(out->digits)) != 0) {
        out->digits[0] = 0;
    }
    out->digitCount = static_cast<int>(strlen(out->digits));
    // A value that rounds to zero has no significant digit; its decimal
    // point position from the C library means nothing then.
    bool nonZero = false;
    for (int i = 0; i < out->digitCount; i++) nonZero |= out->digits[i] != '0';
    if (!nonZero) {
        out->digitCount = 0;
        decpt = 1;
    }
    AddFixed(out, decpt, precision, alt);
}

void BuildExpText(FloatText* out, double magnitude, int precision, bool alt, bool upper) {
    int exponent = SignificantDigits(out, magnitude, precision + 1);
    AddExponentForm(out, exponent, precision, alt, upper);
}

void BuildGeneralText(FloatText* out, double magnitude, int precision, bool alt, bool upper) {
    int exponent = SignificantDigits(out, magnitude, precision);
    if (exponent < -4 || exponent >= precision)
        AddExponentForm(out, exponent, precision - 1, alt, upper);
    else
        AddFixed(out, exponent + 1, precision - 1 - exponent, alt);
}

u64 FloatTextLength(const FloatText& text) {
    u64 n = 0;
    for (int i = 0; i < text.partCount; i++) n += text.parts[i].length;
    return n;
}
