#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/sync/WinportStore.h"
#include "core/text/Checksum.h"
#include "core/winport/FileHandles.h"
#include "support/SampleFiles.h"

namespace {

// CksumFile against POSIX cksum on files of 0 bytes, 1 byte, 1 MiB of random
// data and the sizes in between; the handle's position does not matter.
TEST(CksumFile, EqualsCksum) {
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const vxtest::Sample& sample : vxtest::MakeSamples(dir.path())) {
        std::istringstream out(vxtest::RunCapture("cksum < '" + sample.path + "'"));
        unsigned long long want = 0;
        ASSERT_TRUE(out >> want) << "cksum did not run";
        HANDLE h = CreateFileA(sample.path.c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        SetFilePointer(h, static_cast<i32>(sample.data.size() / 2), nullptr, FILE_BEGIN);
        EXPECT_EQ(CksumFile(h), want) << sample.name;
        CloseHandle(h);
    }
}

}  // namespace
