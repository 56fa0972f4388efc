#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "codecs/digest/CMsgDigest.h"
#include "support/SampleFiles.h"

namespace {

// DigestFileToHex against sha256sum and md5sum on files of 0 bytes, 1 byte
// and 1 MiB of random data (and the sizes around the block boundaries).
TEST(DigestFile, EqualsTheSystemTools) {
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    struct Tool { const char* name; i32 algorithm; };
    const Tool tools[] = {{"sha256sum", CMsgDigest::kSha256}, {"md5sum", CMsgDigest::kMd5}};
    for (const vxtest::Sample& sample : vxtest::MakeSamples(dir.path())) {
        for (const Tool& tool : tools) {
            std::istringstream out(vxtest::RunCapture(std::string(tool.name) + " '" + sample.path + "'"));
            std::string want;
            out >> want;
            ASSERT_FALSE(want.empty()) << tool.name << " did not run";
            char got[CMsgDigest::kMaxHexSize];
            EXPECT_EQ(std::string(DigestFileToHex(sample.path.c_str(), got, tool.algorithm)), want)
                << tool.name << " of " << sample.name;
        }
    }
}

TEST(DigestFile, MissingFileGivesTheEmptyText) {
    vxtest::TempDir dir;
    char out[CMsgDigest::kMaxHexSize] = "junk";
    EXPECT_EQ(DigestFileToHex((dir.path() + "/missing").c_str(), out, CMsgDigest::kSha256), out);
    EXPECT_STREQ(out, "");
}

}  // namespace
