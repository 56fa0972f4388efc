/*
 * Checks file streams, path helpers and hex dumps by comparing what they report with what is
 * really on the disk or what another program computes. Tests that need files make them in a
 * CTestDir of their own, act through FFile or a path helper, and then look at the outcome through
 * stat, Exists or ReadText rather than trust the object under test. Stream tests often run several
 * operations on one FFile, so the order of the calls matters: positions and names carry over from
 * one step to the next. The hex dump rows are compared with those of a python3 script run on the
 * same bytes.
 */
#include "streams/ffile/FFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/FileTestSupport.h"
#include "core/errors/FX_NetworkError.h"
#include "streams/ffile/FilePathHelpers.h"
#include "support/CommandOutput.h"

namespace {

// Goes by the length and not by a terminator, so a zero byte inside the string would show up in a
// comparison.
std::string Str(FString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

// The buffer is cut to the count that Read returns, so a short read gives a shorter string and the
// end of the file gives "". Asking for 100 bytes with 7 left returns those 7.
std::string FileReadN(FFile& f, u32 n) {
    std::string out(n, 0);
    out.resize(f.Read(out.data(), n));
    return out;
}

TEST(FFile, OpenModes) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    std::string existing = dir / "existing";
    std::string missing = dir / "missing";
    struct Case {
        u32 mode;
        bool onExisting;  // open the existing file (else the missing name)
        bool opens;
        const char* contentAfter;  // of the existing file; null: not checked
    };
    // The modes are passed as plain numbers, so the table also holds the numeric values in place:
    // renumbering the mode constants of FFile would make rows fail.
    const Case cases[] = {
        {5, true, true, "old content"},     // read, open existing only
        {5, false, false, nullptr},         // ... fails when missing
        {14, true, false, "old content"},   // write, create exclusively: exists
        {14, false, true, nullptr},         // ... creates a missing file
        {11, true, true, ""},               // read-write, create and truncate
        {18, true, true, "old content"},    // write, create when missing: kept
        {18, false, true, nullptr},
        {6, false, false, nullptr},         // write, existing only
        {0, true, false, "old content"},    // no access bits
        {4, true, false, "old content"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const Case& c = cases[i];
        // Both files are put back for each row, because rows change them: mode 11 empties the
        // existing file, and modes 14 and 18 create the missing one. Without this a row would
        // depend on those before it.
        WriteText(existing, "old content");
        unlink(missing.c_str());
        std::string path = c.onExisting ? existing : missing;
        FFile f;
        EXPECT_EQ(f.Open(path.c_str(), c.mode), c.opens) << "case " << i << " mode " << c.mode;
        EXPECT_EQ(f.IsOpen(), c.opens) << "case " << i;
        if (c.opens) {
            // GetName gives a const reference; the cast lets CStr be called on it.
            EXPECT_STREQ(const_cast<FString_G&>(f.GetName()).CStr(), path.c_str()) << "case " << i;
            // Close-on-exec keeps the descriptor from being inherited by programs that the process
            // starts.
            int flags = fcntl(f.GetDescriptor(), F_GETFD);
            EXPECT_TRUE(flags & FD_CLOEXEC) << "case " << i;
        } else {
            EXPECT_TRUE(f.GetName().IsEmpty()) << "case " << i;
        }
        // The missing name must exist exactly when the open succeeded, so a refused open may not
        // leave a new file behind.
        if (!c.onExisting) {
            EXPECT_EQ(Exists(missing), c.opens) << "case " << i;
        }
        // The stream is still open and nothing was written, so the empty content in the row for
        // mode 11 comes from the open itself.
        if (c.contentAfter != nullptr) {
            EXPECT_EQ(ReadText(existing), c.contentAfter) << "case " << i;
        }
    }
}

TEST(FFile, NewFilesGetTheGivenPermissionsLessTheMask) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    // The mask belongs to the whole process. It is set to a known value for the expected bits
    // below, and the old one is kept to be put back after the last open.
    mode_t old = umask(022);
    FFile a, b;
    ASSERT_TRUE(a.Open((dir / "a").c_str(), FFile::kWrite | FFile::kCreateTruncate));
    ASSERT_TRUE(b.Open((dir / "b").c_str(), FFile::kWrite | FFile::kCreateTruncate, 0600));
    // With no mask bits the requested permissions reach the file unchanged, so 0600 must come out
    // as 0600.
    umask(0);
    FFile c;
    ASSERT_TRUE(c.Open((dir / "c").c_str(), FFile::kWrite | FFile::kCreateTruncate, 0600));
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
    // st_mode also carries the file type, which 0777 strips before the comparison.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat((dir / "b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / "c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // a clear mask never widens it
}

TEST(FFile, ReadAndWritePositionsAreSeparate) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    std::string path = dir / "f";
    FFile f;
    ASSERT_TRUE(f.Open(path.c_str(), FFile::kRead | FFile::kWrite | FFile::kCreateTruncate));
    ASSERT_TRUE(f.Write("0123456789", 10));
    EXPECT_EQ(FileReadN(f, 4), "0123");  // reads start at offset 0
    ASSERT_TRUE(f.Write("ab", 2));   // the write goes on at offset 10
    EXPECT_EQ(FileReadN(f, 3), "456");   // and the read at offset 4
    ASSERT_TRUE(f.Write("cd", 2));
    // The reads took 4 + 3 = 7 bytes and the writes 10 + 2 + 2 = 14. With one shared position the
    // second write would have landed at offset 4, over "45".
    EXPECT_EQ(f.GetReadPosition(), 7u);
    EXPECT_EQ(f.GetWritePosition(), 14u);
    EXPECT_EQ(ReadText(path), "0123456789abcd");
    // Only 14 - 7 = 7 bytes are left, so the request for 100 is answered short; the next one finds
    // nothing.
    EXPECT_EQ(FileReadN(f, 100), "789abcd");
    EXPECT_EQ(FileReadN(f, 100), "");  // end of the file

    // A read before any write, then a write: the write starts at 0.
    FFile g;
    // Opened without truncating, so the 14 bytes written through the first stream are still there.
    // This stream has a descriptor and positions of its own, both starting at 0.
    ASSERT_TRUE(g.Open(path.c_str(), FFile::kRead | FFile::kWrite | FFile::kOpenExisting));
    EXPECT_EQ(FileReadN(g, 5), "01234");
    ASSERT_TRUE(g.Write("XY", 2));
    EXPECT_EQ(FileReadN(g, 2), "56");
    // The write replaced "01" at offset 0 although five bytes had been read before, and the next
    // read still went on at offset 5.
    EXPECT_EQ(ReadText(path), "XY23456789abcd");

    // Seek and Tell work on the descriptor and leave both positions alone.
    EXPECT_EQ(g.GetSize(), 14u);
    // Moving 0 bytes from the end gives the file size, 14. The read position stays at 5 + 2 = 7.
    EXPECT_EQ(g.Seek(0, 2), 14);
    EXPECT_EQ(g.Tell(), 14);
    EXPECT_EQ(g.GetReadPosition(), 7u);
    EXPECT_EQ(g.Truncate(3), 0);
    EXPECT_EQ(g.GetSize(), 3u);
    EXPECT_EQ(ReadText(path), "XY2");
}

TEST(FFile, FailedOperationsReportThroughResults) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    // A stream that was never opened answers each call with a result and no exception: closing
    // succeeds because there is nothing to do, reading gives 0 bytes and writing reports failure.
    FFile closed;
    EXPECT_TRUE(closed.Close());
    char buf[4];
    EXPECT_EQ(closed.Read(buf, 4), 0u);
    EXPECT_FALSE(closed.Write("x", 1));
    EXPECT_EQ(closed.GetSize(), 0u);
    // Without a name there is nothing to remove, which counts as success. A stream whose named
    // file is already gone gets false instead, as DeleteAndRename checks.
    EXPECT_TRUE(closed.Delete());  // no name

    // A write to a read-only descriptor fails and keeps the positions.
    std::string path = dir / "ro";
    WriteText(path, "abc");
    FFile ro;
    ASSERT_TRUE(ro.Open(path.c_str(), FFile::kRead | FFile::kOpenExisting));
    EXPECT_FALSE(ro.Write("zz", 2));
    // A position that moved on a failed write would leave a gap before the next successful one.
    EXPECT_EQ(ro.GetWritePosition(), 0u);
    EXPECT_EQ(FileReadN(ro, 3), "abc");

    // A full device: the failed write keeps the positions.
    FFile full;
    // On Linux, writes to this device fail for lack of space. Where it cannot be opened the check
    // is skipped.
    if (full.Open("/dev/full", FFile::kWrite | FFile::kOpenExisting)) {
        EXPECT_FALSE(full.Write("abc", 3));
        EXPECT_EQ(full.GetWritePosition(), 0u);
    }
}

TEST(FFile, DeleteAndRename) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    std::string a = dir / "a", b = dir / "b", c = dir / "c";
    FFile f;
    ASSERT_TRUE(f.Open(a.c_str(), FFile::kWrite | FFile::kCreateTruncate));
    ASSERT_TRUE(f.Write("hello", 5));
    // Kept open: the new name is stored and writing goes on.
    ASSERT_TRUE(f.Rename(b.c_str(), true));
    EXPECT_TRUE(f.IsOpen());
    EXPECT_STREQ(const_cast<FString_G&>(f.GetName()).CStr(), b.c_str());
    // Renaming changes the directory entry and not the open file, so the same descriptor goes on
    // at offset 5 and the text ends up under the new name.
    ASSERT_TRUE(f.Write(" you", 4));
    EXPECT_FALSE(Exists(a));
    EXPECT_EQ(ReadText(b), "hello you");
    // Without keep open the file is closed first.
    ASSERT_TRUE(f.Rename(c.c_str(), false));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(ReadText(c), "hello you");
    // After a rename that closed the file, the object cannot move it a second time. The file
    // itself stays at c, where the next stream opens it.
    EXPECT_FALSE(f.Rename((dir / "d").c_str(), false));  // b is gone

    FFile g;
    ASSERT_TRUE(g.Open(c.c_str(), FFile::kRead | FFile::kOpenExisting));
    // Delete on an open stream also closes it, so no separate Close is needed.
    EXPECT_TRUE(g.Delete());
    EXPECT_FALSE(g.IsOpen());
    EXPECT_FALSE(Exists(c));
    EXPECT_FALSE(g.Delete());  // already removed
}

TEST(FFile, LineTooLongThrowsANetworkErrorFromTheFile) {
    FFile f;
    // The call goes through the base class, as code that knows only FBufferMedia would make it,
    // and must still name this stream as the source. The stream needs no open file for that.
    FBufferMedia& media = f;
    try {
        media.OnLineTooLong();
        FAIL() << "no exception";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(e.GetSource(), &f);
        EXPECT_STREQ(e.GetText(), "Maximum line-length reached");
        EXPECT_EQ(e.GetCode(), 0u);
    }
}

TEST(FilePathHelpers, JoinPaths) {
    struct Case {
        const char* base;
        const char* relative;
        const char* want;
    };
    // The base counts as a directory, and ".." in the relative part takes off one level:
    // "/opt/app" with "../log/" goes to "/opt" and then "/opt/log/". Going above the root stays at
    // "/", an absolute relative part replaces the base, doubled slashes become one, and a missing
    // leading slash is added.
    const Case cases[] = {
        {"/opt/app", "../log/", "/opt/log/"},
        {"/opt/app", "/var/x", "/var/x"},
        {"/opt", "./a//b", "/opt/a/b"},
        {"/a", "../../..", "/"},
        {"/a", "../../../", "/"},
        {"/opt/app", "", "/opt/app"},
        {"opt//app/", "x/", "/opt/app/x/"},
        {"/opt/../app", "y", "/opt/../app/y"},  // the base is taken as it is
        {"", "", "/"},
        {"/base", "/", "/"},
    };
    for (const Case& c : cases) {
        FString out;
        // Old text in the output shows that JoinPaths replaces it and does not append.
        out.AssignCStr("old");
        EXPECT_EQ(Str(JoinPaths(out, c.base, c.relative)), c.want) << c.base << " + " << c.relative;
    }
    // The base may be the output's own text.
    FString_G same;
    same.AssignCStr("/opt/app");
    // The base points into the string being written, so it must be read before that text is
    // overwritten or its memory released.
    JoinPaths(same, same.CStr(), "../lib");
    EXPECT_EQ(Str(same), "/opt/lib");
}

TEST(FilePathHelpers, NormalizeSlashes) {
    struct Case {
        const char* in;
        u32 flags;
        const char* want;
    };
    // With flags 1 backslashes become slashes and a closing slash is dropped; with 3 the result
    // ends in exactly one slash, even for empty input; with 0 the text stays as it is.
    const Case cases[] = {
        {"C:\\logs", 3, "C:/logs/"}, {"a/b/", 1, "a/b"}, {"a\\b\\", 1, "a/b"}, {"a/b/", 3, "a/b/"},
        {"a/b", 1, "a/b"},           {"", 3, "/"},       {"", 1, ""},          {"x\\y", 0, "x\\y"},
    };
    for (const Case& c : cases) {
        FString s;
        s.AssignCStr(c.in);
        s.NormalizeSlashes(c.flags);
        EXPECT_EQ(Str(s), c.want) << "'" << c.in << "' flags " << c.flags;
    }
}

TEST(FilePathHelpers, MakeDirectoryAndRemove) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    std::string sub = dir / "one";
    EXPECT_EQ(MakeDirectory(sub.c_str()), 0);
    EXPECT_EQ(MakeDirectory(sub.c_str()), -1);  // exists
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    // The bits 0077 belong to group and others. A mask can only clear bits, so the check holds
    // whatever mask the test runs under.
    EXPECT_EQ(st.st_mode & 0077, 0u);  // 0700 less the mask
    // Missing parents are made on the way, and the doubled slash does not count as a level of its
    // own.
    MakeDirectoryLevels((dir / "two//three/four").c_str());
    EXPECT_TRUE(Exists(dir / "two/three/four"));
    // Only the innermost directory goes. "two" still holds "three", which is why the next removal
    // fails.
    EXPECT_EQ(RemoveDirectory((dir / "two/three/four").c_str()), 0);
    EXPECT_EQ(RemoveDirectory((dir / "two").c_str()), -1);  // not empty
    // The directory is given with its closing slash. The probe may leave no file named _ctest_
    // behind, as the next line checks.
    EXPECT_TRUE(ProbeDirectoryWritable((dir.Path() + "/").c_str()));
    EXPECT_FALSE(Exists(dir / "_ctest_"));
    EXPECT_FALSE(ProbeDirectoryWritable((dir / "nothere/").c_str()));
    WriteText(dir / "r", "x");
    EXPECT_TRUE(RenamePath((dir / "r").c_str(), (dir / "s").c_str()));
    EXPECT_TRUE(UnlinkFile((dir / "s").c_str()));
    EXPECT_FALSE(UnlinkFile((dir / "s").c_str()));
}

// The expected dumps, built by python3 from the same bytes (given in hex),
// one run for all of them; each dump ends with a zero byte, which no dump
// holds itself.
std::vector<std::string> PythonHexDumps(const std::vector<std::string>& inputs) {
    // Each input becomes one hex argument, which needs no shell quoting. An empty input would
    // vanish between the blanks and give no dump, so inputs must not be empty.
    std::string args;
    static const char digits[] = "0123456789abcdef";
    for (const std::string& data : inputs) {
        args += " ";
        // Unsigned, because a negative char would index outside the digits. 0x7f gives digits 7
        // and 15, "7f".
        for (unsigned char c : data) {
            args += digits[c >> 4];
            args += digits[c & 15];
        }
    }
    // A row is 48 characters of hex, a blank, 16 of text and a line end of two: 67 bytes. Latin-1
    // turns each character into one byte. The text column shows 0x7f as it is and puts dots for
    // bytes below 32 and from 128 up.
    std::string script =
        "import sys\n"
        "for arg in sys.argv[1:]:\n"
        "    d = bytes.fromhex(arg)\n"
        "    out = b''\n"
        "    for i in range(0, len(d), 16):\n"
        "        c = d[i:i+16]\n"
        "        h = ''.join('%02X ' % b for b in c).ljust(48)\n"
        "        a = ''.join(chr(b) if 32 <= b < 128 else '.' for b in c).ljust(16)\n"
        "        out += (h + ' ' + a + '\\r\\n').encode('latin-1')\n"
        "    sys.stdout.buffer.write(out + b'\\0')\n";
    CTestDir dir;
    WriteText(dir / "dump.py", script);
    std::string out;
    std::vector<std::string> dumps;
    // On failure the empty result makes the caller's size check fail with its message.
    if (RunCommandOutput("python3 '" + (dir / "dump.py") + "'" + args, &out) != 0) return dumps;
    size_t pos = 0, end;
    // Each zero byte closes one dump, so the number of dumps equals the number of arguments the
    // script received.
    while ((end = out.find('\0', pos)) != std::string::npos) {
        dumps.push_back(out.substr(pos, end - pos));
        pos = end + 1;
    }
    return dumps;
}

TEST(FStringHexDump, MatchesPython) {
    FString two = FString::HexDump("\x41\x0a", 2);
    // Two bytes take 6 hex characters, and 42 blanks fill up the 48. After the separating blank
    // come "A." and 14 blanks, then the line end: 48 + 1 + 16 + 2 = 67.
    std::string want = "41 0A " + std::string(42, ' ') + " A." + std::string(14, ' ') + "\r\n";
    ASSERT_EQ(want.size(), 67u);
    EXPECT_EQ(Str(two), want);
    EXPECT_EQ(FString::HexDump("", 0).Length(), 0u);

    std::string all;
    for (int i = 0; i < 256; i++) all += static_cast<char>(i);
    // The lengths lie around the row size: 1, 15, exactly 16, and 17, where the last byte starts a
    // second row. The final input has all 256 byte values in 16 rows.
    std::vector<std::string> inputs = {all.substr(0, 1), all.substr(0, 15), all.substr(16, 16),
                                       "GET / HTTP/1.1\r\n\x7f", all};
    std::vector<std::string> dumps = PythonHexDumps(inputs);
    // Stops here on a mismatch, since the loop below indexes the dumps by input.
    ASSERT_EQ(dumps.size(), inputs.size()) << "python3 failed";
    for (size_t i = 0; i < inputs.size(); i++) {
        FString dump = FString::HexDump(inputs[i].data(), static_cast<u32>(inputs[i].size()));
        // Even a partly filled row is padded to full width: 17 input bytes give 2 * 67 = 134.
        EXPECT_EQ(dump.Length() % 67, 0u) << i;
        EXPECT_EQ(Str(dump), dumps[i]) << "input " << i << " of length " << inputs[i].size();
    }
}

} // namespace
