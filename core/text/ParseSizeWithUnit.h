#pragma once
// Sizes written with a unit letter in configuration values and options.

#include "core/winport/WinTypes.h"

// An optional "-", decimal digits (no blanks skipped), then the first other
// byte chooses the factor: K/k 1024, M/m 2^20, G/g 2^30, T/t 2^40, B/b 1;
// any other byte, the end of the text included, gives unit. Digits after the
// unit letter are ignored. Returns the number times the factor, negated for
// the "-"; a null text gives 0. Arithmetic wraps modulo 2^64.
i64 ParseSizeWithUnit(const char* text, i64 unit);
