#pragma once
// Decimal text of finite, non-negative doubles for the printing engine's
// %e, %f and %g conversions. The text is described as a list of parts (digit
// runs and runs of zeros) so that large precisions need no large buffer.

#include "core/winport/WinTypes.h"

struct FloatText {
    struct Part {
        const char* text;   // null: a run of '0'
        u64 length;
    };
    // Digits of the value as the C library produced them; parts point here.
    char digits[352];
    int digitCount = 0;
    char exponent[8];
    Part parts[10];
    int partCount = 0;

    FloatText() {}
    FloatText(const FloatText&) = delete;
    FloatText& operator=(const FloatText&) = delete;
};

// %f: fixed form with precision fraction digits (digits from fcvt_r; those
// beyond what it delivers are zeros). The point is shown when precision > 0
// or alt is set.
void BuildFixedText(FloatText* out, double magnitude, int precision, bool alt);
// %e/%E: one digit, the point (when precision > 0 or alt), precision digits,
// then "e" and a signed exponent of at least two digits.
void BuildExpText(FloatText* out, double magnitude, int precision, bool alt, bool upper);
// %g/%G with precision significant digits (at least 1): exponent form when
// the decimal exponent is below -4 or not below precision, else fixed form;
// trailing zeros are kept, the point is left out when no digit follows it
// unless alt is set.
void BuildGeneralText(FloatText* out, double magnitude, int precision, bool alt, bool upper);

// Characters of the whole text.
u64 FloatTextLength(const FloatText& text);
