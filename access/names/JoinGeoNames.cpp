/*
 * Turns a set of country or continent positions into a separated list of codes. Both public
 * functions share one joining loop and differ only in the position limit and in how a position
 * maps to its code.
 */
#include "access/names/JoinGeoNames.h"

#include <cstdlib>
#include <cstring>

#include "access/names/GeoTables.h"
#include "core/strings/FString.h"

namespace {

// Joins name(position) for every set position below limit, from the highest
// down; empty names add nothing but still make the result non-null.
template <typename Name> char* JoinNames(const UrlFilterNameSet& set, u32 limit, const char* separator, Name name) {
    FString_G text;
    bool any = false;
    for (u32 p = limit; p-- > 0;) {
        if (!set.Test(p))
            continue;
        const char* n = name(p);
        if (n == nullptr || n[0] == '\0') {
            any = true;
            continue;
        }
        // Testing the text rather than the position keeps empty names from leaving stray
        // separators. Continent positions 4 and 1 with "," give "EU,AF"; adding position 0 changes
        // nothing, while position 0 alone gives an empty text, not null.
        if (text.Length() != 0 && separator != nullptr)
            text.AppendCString(separator);
        text.AppendCString(n);
        any = true;
    }
    if (!any)
        return nullptr;
    char* out = static_cast<char*>(std::malloc(text.Length() + 1));
    if (out == nullptr)
        return nullptr;
    std::memcpy(out, text.CStr(), text.Length() + 1);
    return out;
}

} // namespace

char* JoinCountryNames(const UrlFilterNameSet& set, const char* separator) {
    return JoinNames(set, kNameTableMaxEntries, separator,
                     [](u32 p) { return p < kGeoCountryCount ? kGeoCountryCodes[p] : nullptr; });
}

char* JoinContinentNames(const UrlFilterNameSet& set, const char* separator) {
    return JoinNames(set, 64, separator,
                     [](u32 p) { return p >= 1 && p <= kGeoContinentCount ? kGeoContinentCodes[p - 1] : nullptr; });
}
