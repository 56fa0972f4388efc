// Name tables of categories, countries and continents, and the filter that
// classifies nothing.

#include <zlib.h>

#include <gtest/gtest.h>

#include <string>

#include "access/names/GeoTables.h"
#include "access/names/UrlFilterNameTable.h"
#include "access/urlfilter/CURLfilter.h"
#include "core/containers/HeapCString.h"

namespace {

TEST(UrlFilterNamesTest, TablesAndLookup) {
    UrlFilterNameTable* countries = BuildCountryNameTable();
    ASSERT_NE(countries, nullptr);
    EXPECT_EQ(countries->count, 254u);
    EXPECT_STREQ(countries->Name(0), "none");
    EXPECT_STREQ(countries->Name(1), "AP");
    EXPECT_STREQ(countries->Name(253), "BQ");
    struct Case {
        const char* name;
        i32 position;
    };
    // Matching ignores case, so at and AT both give 15, and None finds the entry none at 0. That
    // makes 0 a real position; a miss, the empty string included, is -1.
    const Case cases[] = {{"at", 15}, {"AT", 15}, {"de", 56}, {"None", 0}, {"--", -1}, {"xx", -1}, {"", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(LookupNameNoCase(countries, c.name), c.position) << c.name;
    EXPECT_STREQ(kGeoCountryCodes[15], "AT");
    EXPECT_STREQ(kGeoCountryNames[15], "Austria");
    EXPECT_STREQ(kGeoCountryContinents[15], "EU");
    // The literal is split because a hex escape takes as many hex digits as follow: unsplit, the a
    // of ao would join \xe7. The byte is c with cedilla in Latin-1.
    EXPECT_STREQ(kGeoCountryNames[10], "Cura\xe7" "ao");

    UrlFilterNameTable* continents = BuildContinentNameTable();
    EXPECT_EQ(continents->count, 8u);
    EXPECT_EQ(LookupNameNoCase(continents, "oc"), 6);

    // The checksum is the CRC-32 of the packed names without the final
    // inversion: zlib's value inverted.
    std::string packed;
    // Each name goes in with its terminating zero, so the terminators count towards the checksum.
    for (u32 i = 0; i < continents->count; ++i)
        packed += std::string(continents->Name(i)) + '\0';
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(packed.data()), static_cast<uInt>(packed.size()));
    EXPECT_EQ(continents->checksum, static_cast<u32>(crc ^ 0xFFFFFFFFu));

    // The clone must own its strings: the source is freed, and the caller's pointer cleared by
    // Free, before the copy is read.
    UrlFilterNameTable* copy = UrlFilterNameTable::Clone(countries);
    UrlFilterNameTable::Free(countries);
    EXPECT_EQ(countries, nullptr);
    EXPECT_STREQ(copy->Name(56), "DE");  // points into the copy
    UrlFilterNameTable::Free(copy);
    UrlFilterNameTable::Free(continents);
}

TEST(UrlFilterNamesTest, LongCategoryListsAreCut) {
    std::vector<std::string> names;
    std::vector<const char*> pointers;
    for (int i = 0; i < 300; ++i)
        names.push_back("cat" + std::to_string(i));
    // Pointers are taken once names has stopped growing. A push_back that reallocates moves the
    // strings, and short ones may hold their text inside the object, so earlier c_str results
    // would dangle.
    for (const std::string& n : names)
        pointers.push_back(n.c_str());
    UrlFilterNameTable* table = BuildCategoryNameTable(pointers.data(), 300);
    EXPECT_EQ(table->count, kNameTableMaxEntries);
    // Position 0 is not one of the caller's names, so input i lands at i + 1: cat254 takes 255,
    // the last position, and cat255 finds no room.
    EXPECT_EQ(LookupNameNoCase(table, "cat254"), 255);
    EXPECT_EQ(LookupNameNoCase(table, "cat255"), -1);
    UrlFilterNameTable::Free(table);
}

TEST(UrlFilterNamesTest, PublishCountsGenerations) {
    PublishedNameTable published;
    EXPECT_EQ(published.GetGeneration(), 0u);
    const char* const a[] = {"news", "games"};
    const char* const b[] = {"news", "shop"};
    // The test does not free a table after handing it to Publish; it frees the clones.
    published.Publish(BuildCategoryNameTable(a, 2));
    EXPECT_EQ(published.GetGeneration(), 1u);
    // The same names again change nothing.
    published.Publish(BuildCategoryNameTable(a, 2));
    EXPECT_EQ(published.GetGeneration(), 1u);
    published.Publish(BuildCategoryNameTable(b, 2));
    EXPECT_EQ(published.GetGeneration(), 2u);
    UrlFilterNameTable* clone = published.CloneCurrent();
    EXPECT_EQ(LookupNameNoCase(clone, "SHOP"), 2);
    EXPECT_EQ(LookupNameNoCase(clone, "games"), -1);
    UrlFilterNameTable::Free(clone);
    published.ResetToBuiltIn();
    clone = published.CloneCurrent();
    EXPECT_EQ(clone->count, 1u);
    UrlFilterNameTable::Free(clone);
}

TEST(UrlFilterNamesTest, NoneFilterClassifiesNothing) {
    CURLfilter::base* filter = GetCurrentUrlFilter();
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(filter->GetName(), "none");
    UrlFilterNameSet set;
    // A stale value in a later word shows that Categorize clears old results as well as setting
    // bit 0, the position of none.
    set.bits[2] = 7;
    filter->Categorize(set, "http://www.example.com/");
    EXPECT_EQ(set.bits[0], 1u);
    EXPECT_EQ(set.bits[2], 0u);
    UrlFilterNameSet countries, continents;
    EXPECT_TRUE(filter->Geolocate(countries, continents, 0x7F000001, 0));
    EXPECT_EQ(countries.bits[0], 1u);
    EXPECT_EQ(continents.bits[0], 1u);
    char* text = nullptr;
    // Old text makes the switch to the shared empty string visible.
    AssignCStringCopy(&text, "old");
    filter->GetCountryName("en", "at", &text);
    EXPECT_TRUE(IsSharedEmptyString(text));
    EXPECT_FALSE(filter->Configure(nullptr, nullptr));
    UrlFilterInfoText[0] = 'x';
    EXPECT_TRUE(filter->Load());
    EXPECT_EQ(UrlFilterInfoText[0], '\0');
}

}  // namespace
