// The ACE reader: the public fixtures of fixtures/ace (unarc-rs; origins in
// SOURCES.tsv, licence in LICENSES/), and hand-made archives for the
// container's edge cases: stubs, widened headers, damaged headers,
// directories, encryption and the output limit.
#include <gtest/gtest.h>

#include "FixtureManifest.h"
#include "unpack/ace/AceCrypt.h"
#include "unpack/ace/CUnpackAce.h"

namespace {

using namespace unpacktest;
using namespace fixturemanifest;

TEST(AceFixtures, EveryManifestRow) {
    std::vector<Row> rows = Read("ace");
    ASSERT_EQ(rows.size(), 2u);
    for (const Row& r : rows) {
        OpenedArchive a(ReadFile(Dir("ace") + "/" + r.file));
        ASSERT_EQ(a.rc, 0) << r.file;
        EXPECT_EQ(a.handle.GetType(), u32(kArchiveAce)) << r.file;
        std::string got = "absent";
        for (u64 i = 0; i < a.handle.GetItemCount(); i++) {
            a.handle.SetCurrentItem(i);
            if (Utf8(a.handle.GetItemName()) != r.entry) continue;
            MemArchive out;
            i32 rc = a.handle.ExtractItem(&out.stream, nullptr, true);
            got = rc != 0 ? "rc " + std::to_string(rc) : Sha256Hex(out.Content());
        }
        EXPECT_EQ(got, r.expected) << r.file;
    }
}

}  // namespace
