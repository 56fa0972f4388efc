// Country and continent sets joined into texts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "access/names/JoinGeoNames.h"

namespace {

// Position 0 is a named entry ("--"), so it must not be confused with an empty set, which gives
// null. A set holding just unnamed positions gives an empty text instead.
TEST(JoinGeoNames, CodesFromTheHighestPositionDown) {
    struct Case {
        std::vector<u32> countries;
        const char* separator;
        const char* want;  // null: none
    } cases[] = {
        {{}, ",", nullptr},
        {{0}, ",", "--"},
        {{15}, ",", "AT"},
        {{15, 56, 225}, ", ", "US, DE, AT"},
        {{253, 1}, nullptr, "BQAP"},
        // Positions beyond the built-in codes have no name.
        {{254, 255}, ",", ""},
    };
    for (const Case& c : cases) {
        UrlFilterNameSet set;
        for (u32 p : c.countries)
            set.Set(p);
        char* text = JoinCountryNames(set, c.separator);
        // EXPECT_STREQ treats two null pointers as equal, so a null want demands a null result and
        // not "".
        EXPECT_STREQ(text, c.want) << (c.want ? c.want : "(null)");
        // The caller owns the text and releases it with free, which accepts the null of the empty
        // set.
        std::free(text);
    }

    struct Continent {
        std::vector<u32> positions;
        const char* want;
    } continents[] = {{{}, nullptr}, {{0}, ""}, {{4}, "EU"}, {{1, 7}, "SA;AF"}, {{0, 4}, "EU"}, {{8, 63}, ""}};
    for (const Continent& c : continents) {
        UrlFilterNameSet set;
        for (u32 p : c.positions)
            set.Set(p);
        // It is set in the empty case too, where the result must still be null, so high positions
        // do not even make the set count as filled.
        set.Set(100);  // beyond the first 64 bits: not a continent
        char* text = JoinContinentNames(set, ";");
        EXPECT_STREQ(text, c.want) << (c.want ? c.want : "(null)");
        std::free(text);
    }
}

} // namespace
