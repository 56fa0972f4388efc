// Incremental databases by path: databases built by q7vdb, increments made
// and merged through the files' operations and the tool, the refusals of
// the merge, and a patch made by Debian's bsdiff inside an increment.

#include "unpack/vdb/VdbIncrementalFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <cstring>
#include <string>
#include <vector>

#include "codecs/compress/Bzip2Stream.h"
#include "codecs/compress/UclBlockStream.h"
#include "core/FileTestSupport.h"
#include "core/text/Checksum.h"
#include "scan/VdbTestFiles.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"
#include "support/CommandOutput.h"
#include "unpack/vdb/VdbContainer.h"
#include "unpack/vdb/VdbFiles.h"
#include "unpack/vdb/VdbIncremental.h"

namespace {

// The pattern number decides the section, 500,000 numbers to each from 64 on: 100 and 101 go to
// 64, 600000 to 65 and 9000001 to 82.
const char kV1[] = R"(version 100
date 2026-01-01 00:00:00
pattern 100 Test.One * 6f6e652d6d61726b6572
pattern 101 Test.Two * 74776f2d6d61726b6572
pattern 600000 Test.Gone * 676f6e652d6d61726b6572
pattern 9000001 Test.Kept * 6b6570742d6d61726b6572
)";
// Section 64 changes, 65 goes, 66 comes, 82 stays.
const char kV2[] = R"(version 101
date 2026-01-02 00:00:00
pattern 100 Test.One * 6f6e652d6d61726b6572
pattern 102 Test.Three * 74687265652d6d61726b6572
pattern 1000000 Test.New * 6e65772d6d61726b6572
pattern 9000001 Test.Kept * 6b6570742d6d61726b6572
)";

// Returns the tool's exit code, or -1 when it did not exit normally. The arguments pass through a
// shell without quoting, so paths in them must not contain spaces.
int Tool(const std::string& args) {
    std::string out;
    int status = RunCommandOutput(std::string(Q7_TOOL) + " " + args + " 2>/dev/null", &out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Leaves the list and the database side by side in dir, so each name may be used once per test. A
// failed build is reported, but the path is returned all the same.
std::string Build(const CTestDir& dir, const std::string& name, const std::string& list) {
    WriteText(dir / (name + ".txt"), list);
    std::string path = dir / (name + ".vdb");
    EXPECT_EQ(Tool("build " + dir / (name + ".txt") + " " + path), 0);
    return path;
}

// Every section of a database file: id -> unpacked content.
std::vector<std::pair<u32, std::string>> Sections(const std::string& path, u32* version = nullptr) {
    std::vector<std::pair<u32, std::string>> out;
    CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
    if (!file.OpenSequentialRead(path.c_str())) return out;
    VdbHeader h;
    if (ReadVdbHeader(&file, &h) != kVdbOk) return out;
    if (version) *version = h.version;
    // The ids are collected first because extracting a section moves the stream, and the entries
    // are read one after the other from where the header ended.
    std::vector<u16> ids;
    for (u32 i = 0; i < h.entryCount; i++) {
        VdbDirEntry e;
        file.ReadExact(&e, kVdbEntrySize);
        ids.push_back(e.id);
    }
    for (u16 id : ids) {
        CMyStreamBuf content(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
        EXPECT_EQ(ExtractVdbSection(&file, id, &content), kVdbOk) << path << " section " << id;
        std::string bytes(content.GetSize(), '\0');
        content.Seek(0, 0);
        if (!bytes.empty()) content.ReadExact(bytes.data(), u32(bytes.size()));
        out.emplace_back(id, bytes);
    }
    return out;
}

bool HasId(const std::vector<std::pair<u32, std::string>>& s, u32 id) {
    for (auto& p : s)
        if (p.first == id) return true;
    return false;
}

// A packed section as the builder stores it.
std::string Packed(const std::string& plain) {
    CMyStreamBuf in(0, CMyStreamBuf::kUnlimited, 0, 0, 0), out(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    in.Write(plain.data(), u32(plain.size()));
    in.Seek(0, 0);
    EXPECT_NE(UclPackStream(&in, &out, false, nullptr), 0u);
    std::string bytes(out.GetSize(), '\0');
    out.Seek(0, 0);
    out.ReadExact(bytes.data(), u32(bytes.size()));
    return bytes;
}

TEST(VdbIncrementalFiles, IncrementTurnsV1IntoV2) {
    CTestDir dir;
    std::string v1 = Build(dir, "v1", kV1), v2 = Build(dir, "v2", kV2);
    // Without an output the increment gets its standard name beside v2.
    ASSERT_EQ(Q7MakeIncVdb(v1.c_str(), v2.c_str(), nullptr), kVdbOk);
    // The standard name carries the new version first, then the base version, each with nine
    // digits.
    std::string inc = dir / "q7sigs000000101-000000100.diff";
    ASSERT_TRUE(Exists(inc));
    std::string merged = dir / "merged.vdb";
    ASSERT_EQ(Q7PatchVdb(v1.c_str(), merged.c_str(), inc.c_str()), kVdbOk);

    u32 version = 0;
    // Compares unpacked sections in directory order, so the two files must agree in ids, order and
    // content, whatever their packed bytes are.
    auto want = Sections(v2), got = Sections(merged, &version);
    EXPECT_EQ(version, 101u);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(HasId(Sections(v1), 65));
    EXPECT_FALSE(HasId(got, 65));
    EXPECT_TRUE(HasId(got, 66));
    EXPECT_EQ(Q7CheckVdb(merged.c_str()), kVdbOk);
    // The engine's own reader accepts the merge.
    EXPECT_EQ(Tool("check " + merged), 0);

    // The tool, with no output: the base is replaced in place, whole.
    std::string copy = dir / "copy.vdb";
    // The tool is about to overwrite its base, and v1 is needed unchanged for the mkinc call
    // below.
    WriteText(copy, ReadText(v1));
    ASSERT_EQ(Tool("patch " + copy + " " + inc), 0);
    EXPECT_EQ(Sections(copy), want);
    // An output naming a directory takes the standard name there.
    std::string sub = dir / "out";
    mkdir(sub.c_str(), 0755);
    ASSERT_EQ(Tool("mkinc " + v1 + " " + v2 + " " + sub), 0);
    EXPECT_EQ(ReadText(sub + "/q7sigs000000101-000000100.diff"), ReadText(inc));
}

TEST(VdbIncrementalFiles, MergeRefusalsLeaveTheTargetAlone) {
    CTestDir dir;
    std::string v1 = Build(dir, "v1", kV1), v2 = Build(dir, "v2", kV2);
    std::string otherKind = Build(dir, "k", std::string(kV1) + "kind 5\n");
    std::string inc = dir / "inc", kindInc = dir / "kind.inc";
    ASSERT_EQ(Q7MakeIncVdb(v1.c_str(), v2.c_str(), inc.c_str()), kVdbOk);
    EXPECT_EQ(Q7MakeIncVdb(v1.c_str(), otherKind.c_str(), kindInc.c_str()), kVdbKindMismatch);
    EXPECT_FALSE(Exists(kindInc));
    // An increment from the kind 5 database to itself. Its base version is 100, the same as v1, so
    // the merge with v1 gets past the version and fails on the kind alone.
    ASSERT_EQ(Q7MakeIncVdb(otherKind.c_str(), otherKind.c_str(), kindInc.c_str()), kVdbOk);

    // A base without the section that a patch entry changes (the others
    // as in the increment's base).
    std::string one = std::string(20000, 'a'), two = std::string(9000, 'b'), twoNew = two + "changed";
    // All three containers carry the same version, so the merge is not stopped by a version check.
    // Only section 2 changes, by 7 added bytes, and the base called lacking has just section 1.
    WriteText(dir / "c1.vdb", vdbtest::MakeContainer({{1, Packed(one), kVdbFlagPacked}, {2, Packed(two), kVdbFlagPacked}}));
    WriteText(dir / "c2.vdb", vdbtest::MakeContainer({{1, Packed(one), kVdbFlagPacked}, {2, Packed(twoNew), kVdbFlagPacked}}));
    std::string lacking = dir / "lacking.vdb", patchInc = dir / "patch.inc";
    WriteText(lacking, vdbtest::MakeContainer({{1, Packed(one), kVdbFlagPacked}}));
    ASSERT_EQ(Q7MakeIncVdb((dir / "c1.vdb").c_str(), (dir / "c2.vdb").c_str(), patchInc.c_str()), kVdbOk);
    std::string target = dir / "target.vdb";
    struct Case {
        const char* what;
        std::string base, increment;
        int rc;
    } cases[] = {
        {"increment for another base version", v2, inc, kVdbWrongBase},
        {"database kinds differ", v1, kindInc, kVdbKindMismatch},
        {"patch for a missing base section", lacking, patchInc, kVdbNoSection},
        {"base is no database", inc, inc, kVdbFormatError},
        {"increment is a database", v1, v2, kVdbFormatError},
        {"missing increment", v1, dir / "none", kVdbCannotOpen},
    };
    // Each case runs twice, through the function and through the tool, whose exit code has to be
    // the same number. The target is filled anew each time, so a change cannot carry over to the
    // next case.
    for (const Case& c : cases) {
        WriteText(target, "previous content");
        EXPECT_EQ(Q7PatchVdb(c.base.c_str(), target.c_str(), c.increment.c_str()), c.rc) << c.what;
        EXPECT_EQ(ReadText(target), "previous content") << c.what;
        EXPECT_EQ(Tool("patch " + c.base + " " + c.increment + " " + target), c.rc) << c.what;
    }
    EXPECT_EQ(Q7PatchVdb(nullptr, target.c_str(), inc.c_str()), kVdbNoFile);
    EXPECT_EQ(Q7MakeIncVdb(v1.c_str(), nullptr, nullptr), kVdbNoFile);
    // No temporary file is left behind by the failures.
    std::string listing;
    RunCommandOutput("ls " + dir.Path(), &listing);
    // A temporary file is recognized here by the target's name followed by a dot.
    EXPECT_EQ(listing.find("target.vdb."), std::string::npos) << listing;
}

TEST(VdbIncrementalFiles, KilledMergeLeavesOldOrNewDatabase) {
    CTestDir dir;
    // Large enough that the merge takes a while.
    std::string v1List = "version 100\ndate 2026-01-01 00:00:00\n", v2List = "version 101\ndate 2026-01-02 00:00:00\n";
    for (int i = 0; i < 20000; i++) {
        char line[128];
        // The numbers run from 100 to 740063 and fill sections 64 and 65. The unsigned product
        // wraps at 32 bits and scatters the first eight digits, so the lists do not shrink to
        // almost nothing when packed.
        snprintf(line, sizeof line, "pattern %d Test.N%d * %08x%08x\n", 100 + i * 37, i, i * 2654435761u, i);
        v1List += line;
        // Every fifth pattern is left out, so v2 has 16000 of the 20000 and the increment has real
        // changes to carry.
        if (i % 5 != 0) v2List += line;
    }
    std::string v1 = Build(dir, "v1", v1List), v2 = Build(dir, "v2", v2List);
    std::string inc = dir / "inc";
    ASSERT_EQ(Q7MakeIncVdb(v1.c_str(), v2.c_str(), inc.c_str()), kVdbOk);
    const std::string old = ReadText(v1), next = ReadText(v2);
    std::string target = dir / "Q7Sigs.vdb";
    // A fixed seed gives the same row of delays on each run.
    std::mt19937 rng(4711);
    for (int round = 0; round < 12; round++) {
        // An earlier round may have finished its merge, so the old database is put back first.
        WriteText(target, old);
        pid_t child = fork();
        if (child == 0) {
            execl(Q7_TOOL, Q7_TOOL, "patch", target.c_str(), inc.c_str(), static_cast<char*>(nullptr));
            // Reached only if the exec fails. _exit skips the exit handlers and buffered output
            // that the child copied from the test process.
            _exit(127);
        }
        ASSERT_GT(child, 0);
        // Between 0 and 0.4 seconds, so that the kill can fall at different points, from before
        // the tool starts to after it is done.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400000));
        // The child may already have ended. Its process id stays reserved until waitpid collects
        // it, so the signal cannot hit another process.
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        std::string now = ReadText(target);
        // A finished merge has to equal the built v2 byte for byte; a mix of the two or a
        // shortened file is a failure.
        EXPECT_TRUE(now == old || now == next) << "round " << round << ": " << now.size() << " bytes";
        EXPECT_EQ(Q7CheckVdb(target.c_str()), kVdbOk) << "round " << round;
    }
}

std::string Bunzip(const std::string& data) {
    CMyStreamBuf in(0, CMyStreamBuf::kUnlimited, 0, 0, 0), out(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    in.Write(data.data(), u32(data.size()));
    in.Seek(0, 0);
    EXPECT_EQ(Bzip2DecompressStream(&in, &out, 0, 0, false), kBzip2StreamEnd);
    std::string bytes(out.GetSize(), '\0');
    out.Seek(0, 0);
    if (!bytes.empty()) out.ReadExact(bytes.data(), u32(bytes.size()));
    return bytes;
}

// Reads 4 bytes, low byte first: 10 27 00 00 gives 0x2710, which is 10000. The cast to u8 keeps
// bytes above 127 from being sign-extended.
u32 Le(const std::string& b, size_t at) {
    u32 v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | u8(b[at + size_t(i)]);
    return v;
}

TEST(VdbIncrementalFiles, PatchFromDebianBsdiffMerges) {
    std::string out;
    if (RunCommandOutput("command -v bsdiff", &out) != 0) GTEST_SKIP() << "Debian bsdiff is not installed";
    CTestDir dir;
    std::string oldSection, newSection;
    for (int i = 0; i < 3000; i++) oldSection += "signature record " + std::to_string(i * 7) + ";";
    // 100 old bytes give way to 16 new ones and 4 are added at the end. The new section is thus 80
    // bytes shorter, and the patch needs matching, inserted and shifted parts.
    newSection = oldSection.substr(0, 20000) + "inserted records" + oldSection.substr(20100) + "tail";
    WriteText(dir / "old", oldSection);
    WriteText(dir / "new", newSection);
    ASSERT_EQ(RunCommandOutput("bsdiff " + dir / "old" + " " + dir / "new" + " " + dir / "p", &out), 0);
    // BSDIFF40 with bzip2 blocks into the plain form the increments carry.
    std::string patch = ReadText(dir / "p");
    ASSERT_EQ(patch.substr(0, 8), "BSDIFF40");
    // These fields are 8 bytes wide; the low 4 are enough for a patch of this size. The three
    // bzip2 blocks follow the 32-byte head in the order control, difference, extra.
    u32 ctrlLength = Le(patch, 8), diffLength = Le(patch, 16);
    std::string ctrl = Bunzip(patch.substr(32, ctrlLength));
    std::string diff = Bunzip(patch.substr(32 + ctrlLength, diffLength));
    std::string extra = Bunzip(patch.substr(32 + ctrlLength + diffLength));
    std::string plain = patch.substr(24, 8);  // new length
    // Two 8-byte lengths, with the upper halves left at zero. They give the unpacked sizes,
    // because the blocks are stored here without bzip2; the lengths in the original head measured
    // the compressed blocks.
    std::string lengths(16, '\0');
    for (int i = 0; i < 4; i++) {
        lengths[size_t(i)] = char(ctrl.size() >> (8 * i));
        lengths[size_t(8 + i)] = char(diff.size() >> (8 * i));
    }
    plain = lengths + plain + ctrl + diff + extra;

    std::string base = vdbtest::MakeContainer(
        {{1, Packed(oldSection), kVdbFlagPacked}, {3, Packed("names"), kVdbFlagPacked}});
    WriteText(dir / "base.vdb", base);
    // The increment by hand: one patch entry for section 1.
    std::string stored = Packed(plain);
    VdbIncHeader h{};
    std::memcpy(h.magic, "Q7INC", 5);
    h.headerSize = kVdbIncHeaderSize;
    h.format = 256;
    // Must equal the version MakeContainer writes, or the merge would refuse the base.
    h.baseVersion = 7;
    h.newVersion = 8;
    h.entryCount = 1;
    h.fileSize = kVdbIncHeaderSize + kVdbEntrySize + u32(stored.size());
    // The data starts right behind the only entry. Size and checksum cover the packed bytes, not
    // the patch inside them.
    VdbDirEntry e{1, u32(stored.size()), kVdbIncHeaderSize + kVdbEntrySize, kVdbFlagPacked,
                  CksumBuffer(stored.data(), stored.size())};
    // Both structs are written as they lie in memory, so their sizes have to equal
    // kVdbIncHeaderSize and kVdbEntrySize for the offset above to be right.
    WriteText(dir / "inc", std::string(reinterpret_cast<char*>(&h), sizeof h) +
                               std::string(reinterpret_cast<char*>(&e), sizeof e) + stored);
    ASSERT_EQ(Q7PatchVdb((dir / "base.vdb").c_str(), (dir / "merged.vdb").c_str(), (dir / "inc").c_str()), kVdbOk);
    u32 version = 0;
    auto got = Sections(dir / "merged.vdb", &version);
    EXPECT_EQ(version, 8u);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].second, newSection);
    // The increment has no entry for section 3, so the merge takes it over from the base.
    EXPECT_EQ(got[1].second, "names");
}

} // namespace
