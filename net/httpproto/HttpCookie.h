#pragma once
// The value of one cookie in the text of a "Cookie" request header
// ("name=value; name2=value2"): found by its exact name, never by a piece
// of another cookie's name or value.

#include "core/winport/WinTypes.h"

// Points *value at the value of the first cookie called name and stores its
// length; false when header holds no such cookie.
bool FindCookieValue(const char* header, const char* name, const char** value, u32* length);
