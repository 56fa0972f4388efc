#pragma once
// The codes of a country or continent name set as one text, for block pages
// and logs.

#include "access/names/UrlFilterNameTable.h"

// The two-letter codes of the positions set in a country set (position 0:
// "--", no country known), from the highest position down, joined by
// separator. A heap text the caller frees with free(); null for an empty set
// or when the heap fails.
char* JoinCountryNames(const UrlFilterNameSet& set, const char* separator);
// The same for the first 64 positions of a continent set; position 0 (no
// continent known) has the empty name.
char* JoinContinentNames(const UrlFilterNameSet& set, const char* separator);
