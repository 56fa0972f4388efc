// The search for a ZIP's end-of-central-directory record, against a plain
// backward scan over every position.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "unpack/zip/ZipRecords.h"

namespace {

i64 PlainSearch(const std::string& s) {
    if (s.size() < kZipEndSize) return -1;
    for (i64 i = static_cast<i64>(s.size() - kZipEndSize); i >= 0; i--)
        if (memcmp(s.data() + i, "PK\5\6", 4) == 0) return i;
    return -1;
}

i64 Find(const std::string& s) { return FindEndOfCentralDirectory(reinterpret_cast<const u8*>(s.data()), s.size()); }

// Records at the first and the last place a whole one fits, one byte too
// late (no room for the record), several (the last that fits wins), and
// bodies full of near misses ("PK\5" without its last byte, "PPK\5\6").
TEST(ZipRecords, EndRecordFoundWhereAPlainScanFindsIt) {
    std::mt19937 rng(3);
    const std::string record = std::string("PK\5\6") + std::string(18, '\0');
    for (size_t length : {size_t{0}, size_t{21}, size_t{22}, size_t{23}, size_t{100}, size_t{4096}}) {
        for (int round = 0; round < 40; round++) {
            std::string s(length, 0);
            for (char& c : s) c = "PK\5\6xP"[rng() % 6];
            if (length >= record.size() && round % 3 == 0) {
                const size_t at = round % 2 ? length - record.size() : rng() % (length - record.size() + 1);
                s.replace(at, record.size(), record);
            }
            if (length >= 4 && round % 5 == 0) s.replace(length - 4, 4, "PK\5\6");  // too late to count
            EXPECT_EQ(Find(s), PlainSearch(s)) << "length " << length << ", round " << round;
        }
    }
    EXPECT_EQ(Find(record), 0);
    EXPECT_EQ(Find("xx" + record), 2);
    EXPECT_EQ(Find(record.substr(0, 21)), -1);
    EXPECT_EQ(FindEndOfCentralDirectory(nullptr, 100), -1);
}

} // namespace
