// The shipped service program scanning downloads inside archives, in a
// network namespace of its own with the python origin beside it: EICAR
// inside every kind of archive the virus engine looks into (made by the
// real archivers, or written by scripts for the formats no tool here
// writes) is blocked, the same archives of a clean
// text and public archive files arrive byte-identical and scanned, and a
// compression bomb is refused "not scanned" (the factory policy) quickly
// and without unpacking its gigabyte.

#include <cstring>
#include <set>

#include "ProxyWithOrigin.h"
#include "support/ArchiveMaking.h"
#include "support/SanitizerScale.h"

namespace {

// Every log file below root, one after the other.
std::string AllLogs(const fs::path& root) {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) text += ReadFile(entry.path());
    return text;
}

// Waits up to a minute for text to appear in the logs below root.
bool WaitForLog(const fs::path& root, const std::string& text) {
    for (int i = 0; i < 600; i++) {
        if (AllLogs(root).find(text) != std::string::npos) return true;
        usleep(100000);
    }
    return false;
}

// The peak resident size of pid in KiB (VmHWM), or 0.
u64 PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

TEST(ArchiveScanProgram, InfectedArchivesBlockedCleanOnesArriveAndBombsAreRefusedNotScanned) {
    // The scan log (a debug log) tells clean from not scanned.
    ProxyWithOrigin proxy("<LOG>\n<LOG_DEBUG>\nenable yes\n</LOG_DEBUG>\n</LOG>\n");
    const fs::path work = proxy.tree.dir.path / "make";
    fs::create_directories(work);
    InstallTree::WriteText(work / "eicar.com", kEicar);
    InstallTree::WriteText(work / "notes.txt", "release notes\n" + std::string(4000, '-') + "\nnothing else\n");
    std::vector<std::string> kinds, missing;
    for (const ArchiveKind& kind : ArchiveKinds()) {
        if (!HaveTools(kind.tools)) {
            missing.push_back(kind.kind);
            continue;
        }
        const std::string infected = MakeArchive(work.string(), kind, "eicar.com");
        const std::string clean = MakeArchive(work.string(), kind, "notes.txt");
        ASSERT_FALSE(infected.empty() || clean.empty()) << kind.kind;
        const std::string name = std::to_string(kinds.size());
        proxy.AddFile("infected" + name, infected);
        proxy.AddFile("clean" + name, clean);
        kinds.push_back(kind.kind);
    }
    // Public archives of the kinds no tool here writes, compressed.
    const std::vector<std::string> fixtures = {"rar/rar3-solid.rar", "rar/test_read_format_rar_compress_normal.rar",
                                               "cab/mszip_lzx_qtm.cab", "lha/lha213_lh5.lzh", "arj/unarc_method1.arj",
                                               "ace/unarc_license1.ace", "zoo/unarc_default.zoo"};
    std::vector<std::string> present;
    for (const std::string& f : fixtures) {
        const fs::path path = fs::path(VxSourceDir()) / "tests/unpack/fixtures" / f;
        ASSERT_TRUE(fs::exists(path)) << path;
        proxy.AddFile("fixture" + std::to_string(present.size()), ReadFile(path));
        present.push_back(f);
    }
    // 1 GB of zeros, about 1 MB as gzip.
    std::string out;
    ASSERT_EQ(RunCommandOutput("head -c 1073741824 /dev/zero | gzip -c > '" + (proxy.files / "bomb.gz").string() + "'",
                               &out),
              0);
    ASSERT_LT(fs::file_size(proxy.files / "bomb.gz"), 2u << 20);
    proxy.Start();
    const fs::path logs = proxy.tree.dir.path / "log";
    const fs::path got = proxy.tree.dir.path / "got";

    // The bomb first, so that the peak size of the process is its own.
    const u64 peakBefore = PeakKiB(proxy.program.pid);
    const auto [bombStatus, bombTime] =
        proxy.Curl({"-o", got.string(), "-w", "%{time_total}", proxy.Url("/files/bomb.gz")});
    // Not scanned whole: refused by the factory policy ("recabortfilebad"),
    // with the page, or cut once its head went out.
    if (bombStatus == 18) {
        EXPECT_LT(ReadFile(got).size(), fs::file_size(proxy.files / "bomb.gz"));
    } else {
        EXPECT_EQ(bombStatus, 0);
        EXPECT_NE(ReadFile(got).find("Not scanned: archive compression ratio over the limit"), std::string::npos)
            << ReadFile(got).substr(0, 500);
    }
    EXPECT_TRUE(WaitForLog(logs, "refused, not scanned: archive compression ratio over the limit"));
    EXPECT_LT(std::stod(bombTime), vxtest::kSanitized ? 5.0 : 1.0) << bombTime;
    EXPECT_TRUE(WaitForLog(logs, "not scanned: engine code 6 (archive compression ratio over the limit)"))
        << AllLogs(logs).substr(0, 3000);
    const u64 peakAfter = PeakKiB(proxy.program.pid);
    EXPECT_LT(peakAfter - peakBefore, 128u << 10) << peakBefore << " KiB before, " << peakAfter << " KiB after";

    for (size_t i = 0; i < kinds.size(); i++) {
        const std::string name = std::to_string(i);
        const auto [status, page] = proxy.Curl({proxy.Url("/files/infected" + name)});
        const std::string infected = ReadFile(proxy.files / ("infected" + name));
        // The infected page; or, when the scan took long enough that the
        // download began to trickle out, a cut transfer without its last
        // byte (curl: 18).
        if (status == 18) {
            EXPECT_LT(page.size(), infected.size()) << kinds[i];
        } else {
            EXPECT_EQ(status, 0) << kinds[i];
            EXPECT_NE(page.find("EICAR-Test-File"), std::string::npos) << kinds[i] << "\n" << page.substr(0, 500);
        }
        EXPECT_NE(page, infected) << kinds[i];

        fs::remove(got);
        const auto [cleanStatus, cleanOut] = proxy.Curl({"-o", got.string(), proxy.Url("/files/clean" + name)});
        EXPECT_EQ(cleanStatus, 0) << kinds[i];
        EXPECT_EQ(Sha256(got), Sha256(proxy.files / ("clean" + name))) << kinds[i];
    }
    for (size_t i = 0; i < present.size(); i++) {
        const std::string name = "fixture" + std::to_string(i);
        fs::remove(got);
        const auto [status, unused] = proxy.Curl({"-o", got.string(), proxy.Url("/files/" + name)});
        EXPECT_EQ(status, 0) << present[i];
        EXPECT_EQ(Sha256(got), Sha256(proxy.files / name)) << present[i];
    }
    proxy.Stop();
    // Every archive but the bomb was scanned whole: clean or infected.
    const std::string log = AllLogs(logs);
    size_t notScanned = 0;
    for (size_t at = 0; (at = log.find("not scanned: engine code", at)) != std::string::npos; at++) notScanned++;
    EXPECT_EQ(notScanned, 1u) << log.substr(0, 3000);
    // The infected archives and the bomb.
    EXPECT_EQ(proxy.ReportCount("BLOCKED_INFECTED"), std::to_string(kinds.size() + 1) + "\n");
    if (!missing.empty()) GTEST_SKIP() << "archive tools missing for: " << ::testing::PrintToString(missing);
}

// ZIPs that the common unpackers read otherwise than by the end record
// alone: trailing data longer than an end record's comment (bsdtar and 7z
// stream the local headers from the start), leading bytes (unzip skips
// them, bsdtar too). EICAR deflated in each is blocked, EICAR
// stored behind one leading byte too (its head begins no known type at
// byte 0), and the clean twins arrive byte-identical. Each infected file is
// first shown to give EICAR to bsdtar or unzip. Before, the first was
// relayed as clean ("damaged archive" in the debug log only) and those with
// leading bytes passed unscanned.
TEST(ArchiveScanProgram, ZipsAreReadAsUnpackersReadThem) {
    ProxyWithOrigin proxy("");
    const fs::path work = proxy.tree.dir.path / "make";
    fs::create_directories(work);
    InstallTree::WriteText(work / "eicar.com", kEicar);
    InstallTree::WriteText(work / "notes.txt", "release notes\n" + std::string(4000, '-') + "\nnothing else\n");
    std::string out;
    for (const char* member : {"eicar.com", "notes.txt"}) {
        for (const char* method : {"ZIP_DEFLATED", "ZIP_STORED"}) {
            ASSERT_EQ(RunCommandOutput("cd '" + work.string() + "' && python3 -c \"import zipfile\n"
                                       "z = zipfile.ZipFile('" + member + "." + method + ".zip', 'w')\n"
                                       "z.write('" + member + "', compress_type=zipfile." + method + ")\n"
                                       "z.close()\"",
                                       &out),
                      0);
        }
    }
    const std::string tail = Content(100000, "", 31);
    const std::string lead = Content(1000, "", 32);
    struct Row {
        const char* name;
        std::string before, after;
        const char* method;
        const char* tool;  // the unpacker that extracts EICAR from it
    } rows[] = {
        {"trailing", "", tail, "ZIP_DEFLATED", "bsdtar -xOf"},
        {"newline", "\n", "", "ZIP_DEFLATED", "unzip -p"},
        {"newlinestored", "\n", "", "ZIP_STORED", "unzip -p"},
        {"stub", lead, "", "ZIP_DEFLATED", "unzip -p"},
    };
    for (const Row& row : rows) {
        const std::string eicarZip = ReadFile(work / (std::string("eicar.com.") + row.method + ".zip"));
        const std::string cleanZip = ReadFile(work / (std::string("notes.txt.") + row.method + ".zip"));
        proxy.AddFile(std::string("infected-") + row.name, row.before + eicarZip + row.after);
        proxy.AddFile(std::string("clean-") + row.name, row.before + cleanZip + row.after);
        const fs::path file = proxy.files / (std::string("infected-") + row.name);
        // unzip warns of the leading bytes (status 1) and extracts anyway.
        RunCommandOutput(std::string(row.tool) + " '" + file.string() + "' eicar.com 2>/dev/null", &out);
        ASSERT_NE(out.find(kEicar), std::string::npos) << row.name << ": " << row.tool;
    }
    proxy.Start();
    const fs::path got = proxy.tree.dir.path / "got";
    for (const Row& row : rows) {
        const std::string infected = std::string("infected-") + row.name;
        fs::remove(got);
        const auto [status, unused] = proxy.Curl({"-o", got.string(), proxy.Url("/files/" + infected)});
        const std::string page = ReadFile(got);
        // The infected page, or a transfer cut before its end.
        if (status == 18) {
            EXPECT_LT(page.size(), fs::file_size(proxy.files / infected)) << row.name;
        } else {
            EXPECT_EQ(status, 0) << row.name;
            EXPECT_NE(page.find("EICAR-Test-File"), std::string::npos) << row.name << "\n" << page.substr(0, 300);
        }
        EXPECT_NE(page, ReadFile(proxy.files / infected)) << row.name;
        const std::string clean = std::string("clean-") + row.name;
        fs::remove(got);
        EXPECT_EQ(proxy.Curl({"-o", got.string(), proxy.Url("/files/" + clean)}).first, 0) << row.name;
        EXPECT_EQ(Sha256(got), Sha256(proxy.files / clean)) << row.name;
    }
    proxy.Stop();
    EXPECT_EQ(proxy.ReportCount("BLOCKED_INFECTED"), std::to_string(std::size(rows)) + "\n");
}

// A ZIP held back whole until its verdict trickles out no whole member: its
// first member is EICAR deflated (about 110 bytes, within one 120-byte
// trickle), 3 MiB of stored filler follow. bsdtar gets nothing of EICAR from
// what reached the client. Before, the first trickle went out before the
// verdict and held the whole member.
TEST(ArchiveScanProgram, TheTrickleBeforeAVerdictHoldsNoWholeMember) {
    ProxyWithOrigin proxy("");
    const fs::path work = proxy.tree.dir.path / "make";
    fs::create_directories(work);
    InstallTree::WriteText(work / "eicar.com", kEicar);
    InstallTree::WriteText(work / "filler.bin", Content(3u << 20, "", 33));
    std::string out;
    ASSERT_EQ(RunCommandOutput("cd '" + work.string() + "' && python3 -c \"import zipfile\n"
                               "z = zipfile.ZipFile('made.zip', 'w')\n"
                               "z.write('eicar.com', compress_type=zipfile.ZIP_DEFLATED)\n"
                               "z.write('filler.bin', compress_type=zipfile.ZIP_STORED)\n"
                               "z.close()\"",
                               &out),
              0);
    proxy.AddFile("first.zip", ReadFile(work / "made.zip"));
    proxy.Start();
    const fs::path got = proxy.tree.dir.path / "got.zip";
    proxy.Curl({"-o", got.string(), proxy.Url("/files/first.zip")});
    RunCommandOutput("bsdtar -xOf '" + got.string() + "' eicar.com 2>/dev/null", &out);
    EXPECT_EQ(out.find(kEicar), std::string::npos) << out;
    proxy.Stop();
    EXPECT_EQ(proxy.ReportCount("BLOCKED_INFECTED"), "1\n");
}

// Every kind of archive with 100 KB of other bytes after it: each one that
// 7z or bsdtar still extracts EICAR from is blocked.
TEST(ArchiveScanProgram, ArchivesWithTrailingDataAreScanned) {
    ProxyWithOrigin proxy("");
    const fs::path work = proxy.tree.dir.path / "make";
    fs::create_directories(work);
    InstallTree::WriteText(work / "eicar.com", kEicar);
    const std::string tail = Content(100000, "", 34);
    std::vector<std::string> kinds;
    std::string out;
    for (const ArchiveKind& kind : ArchiveKinds()) {
        if (!HaveTools(kind.tools)) continue;
        const std::string infected = MakeArchive(work.string(), kind, "eicar.com") + tail;
        const fs::path file = proxy.files / ("trailing" + std::to_string(kinds.size()));
        InstallTree::WriteText(file, infected);
        bool extracts = false;
        for (const std::string tool : {"7z e -so", "bsdtar -xOf"}) {
            RunCommandOutput(tool + " '" + file.string() + "' 2>/dev/null", &out);
            extracts = extracts || out.find(kEicar) != std::string::npos;
        }
        if (!extracts) {
            fs::remove(file);
            continue;
        }
        kinds.push_back(kind.kind);
    }
    ASSERT_FALSE(kinds.empty());
    proxy.Start();
    for (size_t i = 0; i < kinds.size(); i++) {
        const std::string name = "trailing" + std::to_string(i);
        const auto [status, page] = proxy.Curl({proxy.Url("/files/" + name)});
        EXPECT_EQ(page.find(kEicar), std::string::npos) << kinds[i];
        EXPECT_TRUE(page.find("EICAR-Test-File") != std::string::npos || status == 18)
            << kinds[i] << ": curl " << status << "\n" << page.substr(0, 300);
    }
}

}  // namespace

// Archives that common unpackers open and no reader here takes (xz, zstd,
// cpio, ar), also behind leading bytes where 7z finds them (cpio, xz behind
// 300 bytes of text), each of a text file: 7z or
// bsdtar first shows it gives the text, then through the proxy each is
// logged not scanned ("archive type not unpacked") and refused by the
// factory policy. A text holding a signature's bytes only past the 64 KiB searched
// is no archive. Before, each head was no known type and the body passed
// without a scan.
TEST(ArchiveScanProgram, ArchivesNoReaderHereTakesAreNotScannedWhereverTheyBegin) {
    ProxyWithOrigin proxy("<LOG>\n<LOG_DEBUG>\nenable yes\n</LOG_DEBUG>\n</LOG>\n");
    const fs::path work = proxy.tree.dir.path / "make";
    fs::create_directories(work);
    const std::string notes = "release notes\n" + std::string(4000, '-') + "\nnothing else\n";
    InstallTree::WriteText(work / "notes.txt", notes);
    std::string out;
    const struct {
        const char* name;
        const char* make;  // run in work, writing made
        bool lead;         // behind 300 bytes of text
    } rows[] = {
        {"xz", "xz -c notes.txt > made", false},
        {"zstd", "zstd -q -c notes.txt > made", false},
        {"cpio", "echo notes.txt | cpio -o -H newc > made 2>/dev/null", false},
        {"ar", "rm -f made && ar rc made notes.txt", false},
        {"leadcpio", "echo notes.txt | cpio -o -H odc > made 2>/dev/null", true},
        {"leadxz", "xz -c notes.txt > made", true},
    };
    std::vector<std::string> names;
    for (const auto& row : rows) {
        if (RunCommandOutput("cd '" + work.string() + "' && " + row.make, &out) != 0) continue;
        std::string lead;
        while (row.lead && lead.size() < 300) lead += "lead text\n";
        proxy.AddFile(row.name, lead + ReadFile(work / "made"));
        bool extracts = false;
        for (const std::string tool : {"7z e -so", "bsdtar -xOf"}) {
            RunCommandOutput(tool + " '" + (proxy.files / row.name).string() + "' 2>/dev/null", &out);
            extracts = extracts || out.find(notes) != std::string::npos;
        }
        ASSERT_TRUE(extracts) << row.name;
        names.push_back(row.name);
    }
    ASSERT_FALSE(names.empty());
    proxy.AddFile("fartext", std::string(70000, 'x') + "7z\xBC\xAF\x27\x1C" + "\n");
    proxy.Start();
    const fs::path got = proxy.tree.dir.path / "got";
    for (const std::string& name : names) {
        fs::remove(got);
        proxy.Curl({"-o", got.string(), proxy.Url("/files/" + name)});
        // Refused by the factory policy on content not scanned.
        EXPECT_NE(Sha256(got), Sha256(proxy.files / name)) << name;
    }
    fs::remove(got);
    EXPECT_EQ(proxy.Curl({"-o", got.string(), proxy.Url("/files/fartext")}).first, 0);
    EXPECT_EQ(Sha256(got), Sha256(proxy.files / "fartext"));
    proxy.Stop();
    const std::string log = AllLogs(proxy.tree.dir.path / "log");
    size_t notScanned = 0;
    for (size_t at = 0; (at = log.find("(archive type not unpacked)", at)) != std::string::npos; at++) notScanned++;
    EXPECT_EQ(notScanned, names.size()) << log.substr(0, 3000);
}

namespace {

// Whether 7z, bsdtar or unzip extracts text from the file at path, the way
// a client opens a download it cannot name the type of.
bool AnUnpackerExtracts(const fs::path& path, const std::string& text) {
    std::string out;
    for (const std::string tool : {"7z e -so", "bsdtar -xOf", "unzip -p"}) {
        RunCommandOutput(tool + " '" + path.string() + "' 2>/dev/null", &out);
        if (out.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// Archives behind leading bytes whose head is no known type: 600 bytes sent
// before a pause (the body is judged on its first bytes before the archive
// arrives), 70 KB (past the engine's 64 KiB look at a head), 9 MB (past
// 7z's 8 MiB search: only a ZIP is still found, through its end record).
// Wherever 7z, bsdtar or unzip extracts EICAR from the file, the client
// gets nothing they extract it from: blocked, or refused not scanned where
// the engine reads no such archive. Where none of them extracts it (.Z and
// ar behind leading bytes, a gzip past 8 MiB) the body arrives as sent.
// Clean twins of the archives the engine reads arrive byte-identical.
// Before, each body was judged unscannable on its head and relayed.
TEST(ArchiveScanProgram, ArchivesFurtherIntoABodyAreFoundWhereUnpackersFindThem) {
    ProxyWithOrigin proxy("");
    const fs::path work = proxy.tree.dir.path / "make";
    fs::create_directories(work);
    InstallTree::WriteText(work / "eicar.com", kEicar);
    const std::string notes = "release notes\n" + std::string(4000, '-') + "\nnothing else\n";
    InstallTree::WriteText(work / "notes.txt", notes);
    std::vector<ArchiveKind> kinds;
    for (const char* name : {"gz", "tar", "bz2", "7z", "rar", "cab", "lzh", "arj", "Z"})
        for (const ArchiveKind& kind : ArchiveKinds())
            if (kind.kind == std::string(name)) kinds.push_back(kind);
    kinds.push_back({"zip", {"zip"}, "zip -q $O.zip $F && mv $O.zip $O"});
    kinds.push_back({"zstd", {"zstd"}, "zstd -q -c $F > $O"});
    kinds.push_back({"xz", {"xz"}, "xz -c $F > $O"});
    kinds.push_back({"cpio", {"cpio"}, "echo $F | cpio -o -H newc > $O 2>/dev/null"});
    kinds.push_back({"ar", {"ar"}, "rm -f $O && ar rc $O $F"});
    // Formats whose members the engine reads: their clean twins arrive.
    const std::set<std::string> read = {"gz", "tar", "bz2", "7z", "rar", "cab", "lzh", "arj", "zip"};
    struct Row {
        std::string name, kind;
        size_t lead;
        bool infected;
        bool extracts;  // by one of the unpackers
    };
    std::vector<Row> rows;
    for (const ArchiveKind& kind : kinds) {
        if (!HaveTools(kind.tools)) continue;
        const std::string infected = MakeArchive(work.string(), kind, "eicar.com");
        const std::string clean = MakeArchive(work.string(), kind, "notes.txt");
        ASSERT_FALSE(infected.empty() || clean.empty()) << kind.kind;
        std::vector<size_t> leads = {600, 70000};
        if (kind.kind == std::string("zip") || kind.kind == std::string("gz")) leads.push_back(9000000);
        for (const size_t lead : leads) {
            const std::string before = Content(lead, "\n", static_cast<unsigned>(40 + rows.size()));
            for (const bool bad : {true, false}) {
                if (!bad && (read.count(kind.kind) == 0 || lead > 70000)) continue;
                const std::string name = std::string(bad ? "lead" : "clean") + std::to_string(rows.size());
                proxy.AddFile(name, before + (bad ? infected : clean));
                const bool extracts = AnUnpackerExtracts(proxy.files / name, bad ? kEicar : notes);
                rows.push_back({name, kind.kind, lead, bad, extracts});
            }
        }
    }
    ASSERT_FALSE(rows.empty());
    proxy.Start();
    const fs::path got = proxy.tree.dir.path / "got";
    for (const Row& row : rows) {
        const std::string what = row.kind + " behind " + std::to_string(row.lead) + " bytes";
        // The leading bytes first, then a pause, then the archive.
        const std::string path = (row.lead == 600 ? "/pause/" : "/files/") + row.name +
                                 (row.lead == 600 ? "?" + std::to_string(row.lead) : "");
        fs::remove(got);
        const auto [status, unused] = proxy.Curl({"-o", got.string(), proxy.Url(path)});
        if (!row.infected) {
            EXPECT_EQ(status, 0) << what;
            EXPECT_EQ(Sha256(got), Sha256(proxy.files / row.name)) << what << " (clean)\n" << ReadFile(got).substr(0, 300);
        } else if (row.extracts) {
            EXPECT_FALSE(AnUnpackerExtracts(got, kEicar)) << what;
            EXPECT_NE(Sha256(got), Sha256(proxy.files / row.name)) << what;
        } else {
            // No unpacker opens it there: left alone.
            EXPECT_EQ(status, 0) << what;
            EXPECT_EQ(Sha256(got), Sha256(proxy.files / row.name)) << what << " (opened by none)";
        }
    }
    // The cross-check found what the common unpackers open behind leading
    // bytes, and what none of them does.
    auto extracted = [&](const std::string& kind, size_t lead) {
        for (const Row& row : rows)
            if (row.infected && row.kind == kind && row.lead == lead) return row.extracts;
        return false;
    };
    EXPECT_TRUE(extracted("gz", 70000) && extracted("zip", 9000000) && extracted("tar", 600));
    EXPECT_FALSE(extracted("Z", 600) || extracted("gz", 9000000));
}

// An untyped head followed by a chance signature that no unpacker opens is
// relayed as it came: short signatures stand in other data.
TEST(ArchiveScanProgram, ChanceSignaturesFurtherIntoABodyAreLeftAlone) {
    ProxyWithOrigin proxy("");
    std::string body = Content(200000, "\n", 50);
    for (const char* chance : {"\x1F\x8B\x08\x00", "BZh9", "PK\3\4", "\x60\xEA\x10\x00", "-lh5-", "ustar",
                               "7z\xBC\xAF\x27\x1C", "070701", "\x28\xB5\x2F\xFD"})
        body += chance + Content(3000, "", 51);
    proxy.AddFile("chance", body);
    std::string out;
    const std::string file = (proxy.files / "chance").string();
    ASSERT_NE(RunCommandOutput("7z t '" + file + "' >/dev/null 2>&1", &out), 0);
    ASSERT_NE(RunCommandOutput("bsdtar -tf '" + file + "' >/dev/null 2>&1", &out), 0);
    proxy.Start();
    const fs::path got = proxy.tree.dir.path / "got";
    EXPECT_EQ(proxy.Curl({"-o", got.string(), proxy.Url("/files/chance")}).first, 0);
    EXPECT_EQ(Sha256(got), Sha256(proxy.files / "chance"));
}

// Bodies whose head is a type the scan relays with only its last 64 KiB
// held back (a PDF, a text, an HTML page, a GIF) with a ZIP further on
// (EICAR deflated first, 3 MiB of stored filler after it): with a length
// (the kernel relay), chunked and close-delimited (the ring). And bodies
// sent gzip-coded whose decoded head is no known type with the same ZIP
// further on (fetched decoding, as a browser does). Both kinds also
// answered "206 Partial Content" unasked. From the ZIP's start on each is
// held back: the client gets nothing 7z, bsdtar or unzip
// extracts EICAR from; the clean twins arrive byte-identical. Before, all
// but the last 64 KiB went out before the verdict (the coded ones without
// a scan), and 7z extracts the first member from such a cut body.
TEST(ArchiveScanProgram, AnArchiveFurtherIntoAScannedBodyIsHeldFromItsStart) {
    ProxyWithOrigin proxy("");
    const fs::path work = proxy.tree.dir.path / "make";
    fs::create_directories(work);
    InstallTree::WriteText(work / "eicar.com", kEicar);
    InstallTree::WriteText(work / "notes.txt", "release notes\n" + std::string(4000, '-') + "\nnothing else\n");
    InstallTree::WriteText(work / "filler.bin", Content(3u << 20, "", 60));
    std::string out;
    for (const char* first : {"eicar.com", "notes.txt"})
        ASSERT_EQ(RunCommandOutput("cd '" + work.string() + "' && python3 -c \"import zipfile\n"
                                   "z = zipfile.ZipFile('" + first + ".zip', 'w')\n"
                                   "z.write('" + first + "', compress_type=zipfile.ZIP_DEFLATED)\n"
                                   "z.write('filler.bin', compress_type=zipfile.ZIP_STORED)\n"
                                   "z.close()\"",
                                   &out),
                  0);
    const std::string infectedZip = ReadFile(work / "eicar.com.zip"), cleanZip = ReadFile(work / "notes.txt.zip");
    std::string lines;
    while (lines.size() < 400000) lines += "line " + std::to_string(lines.size()) + " of a long document\n";
    const struct {
        const char* name;
        std::string head;
    } heads[] = {
        {"pdf", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n" + lines},
        {"text", lines},
        {"html", "<!DOCTYPE html>\n<html><head><title>t</title></head><body><pre>\n" + lines},
        {"gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13) + lines},
    };
    struct Row {
        std::string name, path;
        bool infected;
        bool coded;
    };
    std::vector<Row> rows;
    for (const auto& head : heads) {
        for (const bool bad : {true, false}) {
            const std::string name = std::string(bad ? "bad-" : "clean-") + head.name;
            proxy.AddFile(name, head.head + (bad ? infectedZip : cleanZip));
            for (const char* road : {"/files/", "/chunked/", "/close/"}) rows.push_back({name, road + name, bad, false});
        }
    }
    // Coded: the decoded head is binary of no known type; gzip (whose
    // coded head the scan knows) and deflate (whose coded head it does not).
    const std::string binary = Content(8000, std::string("\x00\x01\x02\x03", 4), 61);
    for (const char* coding : {"gzip", "deflate"}) {
        for (const bool bad : {true, false}) {
            const std::string name = std::string(bad ? "bad-" : "clean-") + coding;
            InstallTree::WriteText(work / name, binary + (bad ? infectedZip : cleanZip));
            const std::string make = coding == std::string("gzip")
                                         ? "gzip -c -n"
                                         : "python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress("
                                           "sys.stdin.buffer.read()))' <";
            ASSERT_EQ(RunCommandOutput(make + " '" + (work / name).string() + "' > '" +
                                           (proxy.files / name).string() + "'",
                                       &out),
                      0);
            rows.push_back({name, "/coded/" + std::string(coding) + "/" + name, bad, true});
        }
    }
    // Answered "206 Partial Content" unasked (the proxy drops a client's
    // Range while it scans): the client keeps the body all the same. A
    // PDF head, and a head of no known type.
    for (const bool bad : {true, false}) {
        const std::string name = std::string(bad ? "bad" : "clean") + "-binary";
        const std::string body = binary + (bad ? infectedZip : cleanZip);
        proxy.AddFile(name, body);
        const std::string range = "Content-Range%3A%20bytes%200-" + std::to_string(body.size() - 1) + "%2F" +
                                  std::to_string(body.size());
        rows.push_back({name, "/rawpart/" + name + "?" + range, bad, false});
        const std::string pdf = std::string(bad ? "bad" : "clean") + "-pdf";
        const size_t pdfSize = fs::file_size(proxy.files / pdf);
        rows.push_back({pdf,
                        "/rawpart/" + pdf + "?Content-Range%3A%20bytes%200-" + std::to_string(pdfSize - 1) + "%2F" +
                            std::to_string(pdfSize),
                        bad, false});
    }
    // Each infected body as sent (decoded) gives EICAR to bsdtar or unzip.
    for (const Row& row : rows) {
        if (!row.infected) continue;
        const fs::path whole = row.coded ? work / row.name : proxy.files / row.name;
        bool extracts = false;
        for (const std::string tool : {"7z e -so", "bsdtar -xOf", "unzip -p"}) {
            RunCommandOutput(tool + " '" + whole.string() + "' eicar.com 2>/dev/null", &out);
            extracts = extracts || out.find(kEicar) != std::string::npos;
        }
        ASSERT_TRUE(extracts) << row.name;
    }
    proxy.Start();
    const fs::path got = proxy.tree.dir.path / "got";
    size_t infected = 0;
    for (const Row& row : rows) {
        fs::remove(got);
        std::vector<std::string> args = {"-o", got.string(), proxy.Url(row.path)};
        if (row.coded) args.insert(args.begin(), "--compressed");
        const auto [status, unused] = proxy.Curl(args);
        if (row.infected) {
            infected++;
            for (const std::string tool : {"7z e -so", "bsdtar -xOf", "unzip -p"}) {
                RunCommandOutput(tool + " '" + got.string() + "' eicar.com 2>/dev/null", &out);
                EXPECT_EQ(out.find(kEicar), std::string::npos) << row.path << ": " << tool;
            }
            EXPECT_LT(fs::exists(got) ? fs::file_size(got) : 0, 3000000u) << row.path << ": curl " << status;
        } else {
            EXPECT_EQ(status, 0) << row.path;
            const fs::path want = row.coded ? work / row.name : proxy.files / row.name;
            EXPECT_EQ(Sha256(got), Sha256(want)) << row.path;
        }
    }
    proxy.Stop();
    EXPECT_EQ(proxy.ReportCount("BLOCKED_INFECTED"), std::to_string(infected) + "\n");
}
