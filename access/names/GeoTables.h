#pragma once
// The built-in geographic tables: two-letter country codes with their
// English names and continents, and the seven continent codes with their
// names. The country and continent name tables of the URL filter are built
// from them.

#include "core/winport/WinTypes.h"

inline constexpr u32 kGeoCountryCount = 254;
inline constexpr u32 kGeoContinentCount = 7;

extern const char* const kGeoCountryCodes[kGeoCountryCount];
extern const char* const kGeoCountryNames[kGeoCountryCount];
extern const char* const kGeoCountryContinents[kGeoCountryCount];
extern const char* const kGeoContinentCodes[kGeoContinentCount];
extern const char* const kGeoContinentNames[kGeoContinentCount];
