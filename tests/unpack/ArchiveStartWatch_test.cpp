// The archive start watch over a stream cut into pieces: wherever the
// seams fall (inside a signature, inside a header the check must read
// whole, between a gzip header and its deflate data), it finds the start
// that a search over the whole stream finds, and nothing in chance
// signature bytes. Archives made by gzip and zip.
#include <gtest/gtest.h>

#include "UnpackTestSupport.h"
#include "unpack/frame/ArchiveStartSearch.h"
#include "unpack/frame/ArchiveStartWatch.h"

namespace {

using namespace unpacktest;

// The start the watch reports for data fed in pieces of size step (~0 none).
u64 Watched(const Bytes& data, size_t step) {
    ArchiveStartWatch watch;
    EXPECT_TRUE(watch.Start());
    const u8* p = reinterpret_cast<const u8*>(data.data());
    for (size_t at = 0; at < data.size() && !watch.Found(); at += step)
        watch.Feed(p + at, static_cast<u32>(std::min(step, data.size() - at)));
    watch.Finish();
    return watch.Found() ? watch.At() : ~u64{0};
}

TEST(ArchiveStartWatch, FindsTheStartAWholeSearchFindsWhereverThePiecesEnd) {
    vxtest::TempDir tmp;
    WriteFile(tmp.path() + "/notes.txt", TextBytes(6000, 3));
    ASSERT_EQ(Shell("cd " + tmp.path() + " && gzip -kn notes.txt && zip -q notes.zip notes.txt"), 0);
    const Bytes gz = ReadFile(tmp.path() + "/notes.txt.gz"), zip = ReadFile(tmp.path() + "/notes.zip");
    ASSERT_FALSE(gz.empty() || zip.empty());
    const Bytes text = TextBytes(40000, 4);
    // Chance gzip and ZIP signatures in text: no archive follows them.
    const Bytes chance = Bytes("\x1F\x8B\x08\0\0\0\0\0\0\3", 10) + "not deflate data at all" + Bytes("PK\3\4", 4) + "x";
    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"gzip after text", text + gz},
        {"zip after text", text + zip},
        {"gzip at once", gz + text},
        {"chance signatures only", text + chance + text},
        {"chance then gzip", chance + text + gz},
        {"nothing", text},
    };
    for (const Case& c : cases) {
        u32 at = 0;
        const ArchiveStartResult whole = FindArchiveStart(reinterpret_cast<const u8*>(c.data.data()),
                                                          static_cast<u32>(c.data.size()), 0, true, &at);
        const u64 want = whole == kArchiveStartFound ? at : ~u64{0};
        for (const size_t step : {size_t{1}, size_t{3}, size_t{511}, size_t{1024}, size_t{4099}, size_t{65536}})
            EXPECT_EQ(Watched(c.data, step), want) << c.name << ", pieces of " << step;
    }
    // The cases with an archive found it where it was put.
    EXPECT_EQ(Watched(text + gz, 7), text.size());
    EXPECT_EQ(Watched(chance + text + gz, 7), chance.size() + text.size());
}

}  // namespace
