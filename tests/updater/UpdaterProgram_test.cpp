// The built update program in scratch installations against a local HTTP
// server: databases made by q7vdb, differences made by the container
// library, signatures made by the openssl command line.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/text/Checksum.h"
#include "tests/net/TlsTestPeers.h"
#include "tests/support/SourceDir.h"
#include "tests/updater/UpdaterTestSupport.h"

namespace {

using tlstest::Child;
using tlstest::TempDir;

using updatertest::DatabaseBuild;
using updatertest::HaveOpenssl;
using updatertest::ReadFile;
using updatertest::Shell;
using updatertest::WriteFile;

void MakeDatabase(const std::string& path, u32 build, const std::vector<std::string>& names) {
    ASSERT_TRUE(updatertest::MakeDatabase(VX_Q7_TOOL, path, build, names));
}

void MakeDifference(const std::string& base, const std::string& next, const std::string& out) {
    ASSERT_TRUE(updatertest::MakeDifference(VX_Q7_TOOL, base, next, out));
}

// A scratch installation, an HTTP server with a files folder, and a signing
// key whose public half is installed in conf/.
struct Installation {
    TempDir dir;
    std::string root = dir / "install";
    std::string web = dir / "web";
    std::string key = dir / "sign.pem";
    std::unique_ptr<Child> server;
    int port = 0;

    Installation() {
        Shell("mkdir -p '" + root + "/bin' '" + root + "/conf' '" + root + "/zorvekq7' '" + web +
              "/cgi-bin' '" + web + "/files'");
        Shell("cp '" + std::string(VX_UPDATER_PATH) + "' '" + root + "/bin/vxupdate_l64'");
        Shell("openssl genpkey -algorithm ed25519 -out '" + key + "' 2>/dev/null");
        Shell("openssl pkey -in '" + key + "' -pubout -out '" + root + "/conf/update-key.pem' 2>/dev/null");
        server = std::make_unique<Child>(
            std::vector<std::string>{"python3", VxSourcePath("tests/updater/update_server.py"), web});
        port = server->PortAfter("PORT ");
        WriteFile(root + "/conf/vigilox.conf", "<autoupdate>\nwebserver http://127.0.0.1:" + std::to_string(port) +
                                                   "\n</autoupdate>\n<remotemanager>\nport 1\n</remotemanager>\n");
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/files/"; }
    // The update info the server gives for the product vglx_l64.
    void Offer(const std::string& up, const std::string& extra = "") {
        WriteFile(web + "/cgi-bin/vglx_l64.pl",
                  "<url>\nfull " + Url() + "\n</url>\n<up>\n" + up + "</up>\n" + extra);
    }
    // Puts a file on the server with a signature by signer (default: the
    // installed key).
    void Publish(const std::string& source, const std::string& name, const std::string& signer = "") {
        const std::string target = web + "/files/" + name;
        Shell("cp '" + source + "' '" + target + "'");
        Shell("openssl pkeyutl -sign -rawin -inkey '" + (signer.empty() ? key : signer) + "' -in '" + target +
              "' -out '" + target + ".sig'");
    }
    // Runs the program with the arguments; the exit status (as a signed byte).
    int Run(const std::vector<std::string>& args, std::string* output = nullptr) {
        std::vector<std::string> argv{root + "/bin/vxupdate_l64"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child child(argv);
        const int status = child.Wait(120000);
        if (output != nullptr) *output = child.Output();
        if (status == -1 || !WIFEXITED(status)) return 1000;
        return static_cast<signed char>(WEXITSTATUS(status));
    }
    std::string State() const { return ReadFile(root + "/update/update.data"); }
};

TEST(UpdaterProgram, InstallsDatabaseDifferenceThenHasNothingToDo) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    Installation inst;
    ASSERT_GT(inst.port, 0) << inst.server->Output();
    const std::string db2 = inst.dir / "db2.vdb", db3 = inst.dir / "db3.vdb", diff = inst.dir / "d.diff";
    MakeDatabase(db2, 2, {"Alpha", "Beta"});
    MakeDatabase(db3, 3, {"Alpha", "Beta", "Gamma"});
    MakeDifference(db2, db3, diff);
    Shell("cp '" + db2 + "' '" + inst.root + "/zorvekq7/Q7Sigs.vdb'");
    inst.Publish(diff, "q7sigs000000003-000000002.diff");
    inst.Offer("q7sigs 3\n");

    std::string out;
    EXPECT_EQ(inst.Run({"-update"}, &out), 4) << out;
    EXPECT_EQ(DatabaseBuild(inst.root + "/zorvekq7/Q7Sigs.vdb"), 3u) << out;
    EXPECT_EQ(Shell(std::string(VX_Q7_TOOL) + " check '" + inst.root + "/zorvekq7/Q7Sigs.vdb' >/dev/null"), 0);
    const std::string state = inst.State();
    EXPECT_NE(state.find("successful yes"), std::string::npos) << state;
    EXPECT_NE(state.find("done Q7-VDB has been patched: 2 -> 3"), std::string::npos) << state;
    EXPECT_NE(state.find("lasttry "), std::string::npos) << state;
    EXPECT_NE(ReadFile(inst.root + "/log/update.log").find("Q7-VDB has been patched: 2 -> 3"), std::string::npos);
    // The query carries the machine id, the system and the versions.
    const std::string requests = ReadFile(inst.dir / "requests.log");
    EXPECT_NE(requests.find("GET /cgi-bin/vglx_l64.pl?A="), std::string::npos) << requests;
    EXPECT_NE(requests.find("&C=1000000.0.0.2 "), std::string::npos) << requests;
    EXPECT_NE(requests.find("vglx_l64(0.0,0,0)"), std::string::npos) << requests;

    EXPECT_EQ(inst.Run({"-UPDATE"}, &out), 0) << out;
    EXPECT_NE(inst.State().find("successful yes"), std::string::npos);
}

// What a killed run leaves beside the files it replaces (a database half
// copied, a state file half written) goes when the next run replaces them.
TEST(UpdaterProgram, LeftoversOfAKilledRunGoWithTheNextReplacement) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    Installation inst;
    ASSERT_GT(inst.port, 0) << inst.server->Output();
    const std::string db2 = inst.dir / "db2.vdb", db3 = inst.dir / "db3.vdb", diff = inst.dir / "d.diff";
    MakeDatabase(db2, 2, {"Alpha"});
    MakeDatabase(db3, 3, {"Alpha", "Gamma"});
    MakeDifference(db2, db3, diff);
    Shell("cp '" + db2 + "' '" + inst.root + "/zorvekq7/Q7Sigs.vdb'");
    inst.Publish(diff, "q7sigs000000003-000000002.diff");
    inst.Offer("q7sigs 3\n");
    Shell("mkdir -p '" + inst.root + "/update'");
    const std::vector<std::string> leftovers = {"zorvekq7/Q7Sigs.vdb.0123456789abcdef", "update/update.data.00000000000000ab"};
    for (const std::string& name : leftovers) WriteFile(inst.root + "/" + name, "half");
    WriteFile(inst.root + "/zorvekq7/Q7Sigs.vdb.keep", "not a temporary file");

    std::string out;
    EXPECT_EQ(inst.Run({"-update"}, &out), 4) << out;
    EXPECT_EQ(DatabaseBuild(inst.root + "/zorvekq7/Q7Sigs.vdb"), 3u) << out;
    for (const std::string& name : leftovers) EXPECT_FALSE(std::filesystem::exists(inst.root + "/" + name)) << name;
    EXPECT_TRUE(std::filesystem::exists(inst.root + "/zorvekq7/Q7Sigs.vdb.keep"));
}

TEST(UpdaterProgram, RefusesBadSignatureAndKeepsDatabase) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    Installation inst;
    ASSERT_GT(inst.port, 0) << inst.server->Output();
    const std::string db2 = inst.dir / "db2.vdb", db3 = inst.dir / "db3.vdb", diff = inst.dir / "d.diff";
    MakeDatabase(db2, 2, {"Alpha"});
    MakeDatabase(db3, 3, {"Alpha", "Gamma"});
    MakeDifference(db2, db3, diff);
    Shell("cp '" + db2 + "' '" + inst.root + "/zorvekq7/Q7Sigs.vdb'");
    const std::string other = inst.dir / "other.pem";
    Shell("openssl genpkey -algorithm ed25519 -out '" + other + "' 2>/dev/null");
    // A difference and a full database signed by a key that is not installed.
    inst.Publish(diff, "q7sigs000000003-000000002.diff", other);
    inst.Publish(db3, "q7sigs000000003.vdb", other);
    inst.Offer("q7sigs 3\n");
    const std::string before = ReadFile(inst.root + "/zorvekq7/Q7Sigs.vdb");

    std::string out;
    EXPECT_EQ(inst.Run({"-update"}, &out), -3) << out;
    EXPECT_EQ(ReadFile(inst.root + "/zorvekq7/Q7Sigs.vdb"), before);
    EXPECT_NE(inst.State().find("successful no"), std::string::npos);
    EXPECT_NE(out.find("Signature check of 'q7sigs000000003-000000002.diff' failed"), std::string::npos) << out;
    // Nothing unsigned was kept for a later run.
    EXPECT_NE(access((inst.root + "/update/cache/q7sigs000000003.vdb").c_str(), F_OK), 0);

    // A correctly signed full database is taken instead.
    inst.Publish(db3, "q7sigs000000003.vdb");
    EXPECT_EQ(inst.Run({"-update"}, &out), 4) << out;
    EXPECT_EQ(ReadFile(inst.root + "/zorvekq7/Q7Sigs.vdb"), ReadFile(db3));
}

// The download base comes from the update server's answer: one naming
// another server that leads to this host (localhost, where the configured
// server is 127.0.0.1) is never connected to, and the log says why; the
// configured server itself still serves the files.
TEST(UpdaterProgram, DownloadBaseOnThisHostOpensOnlyAsTheConfiguredServer) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    Installation inst;
    ASSERT_GT(inst.port, 0) << inst.server->Output();
    const std::string db2 = inst.dir / "db2.vdb", db3 = inst.dir / "db3.vdb", diff = inst.dir / "d.diff";
    MakeDatabase(db2, 2, {"Alpha"});
    MakeDatabase(db3, 3, {"Alpha", "Gamma"});
    MakeDifference(db2, db3, diff);
    Shell("cp '" + db2 + "' '" + inst.root + "/zorvekq7/Q7Sigs.vdb'");
    inst.Publish(diff, "q7sigs000000003-000000002.diff");
    WriteFile(inst.web + "/cgi-bin/vglx_l64.pl",
              "<url>\nfull http://localhost:" + std::to_string(inst.port) + "/files/\n</url>\n<up>\nq7sigs 3\n</up>\n");

    std::string out;
    EXPECT_LT(inst.Run({"-update"}, &out), 0) << out;
    EXPECT_EQ(DatabaseBuild(inst.root + "/zorvekq7/Q7Sigs.vdb"), 2u);
    EXPECT_NE(out.find("refused: the update server named a server on this host"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(inst.dir / "requests.log").find("/files/"), std::string::npos)
        << ReadFile(inst.dir / "requests.log");

    inst.Offer("q7sigs 3\n");
    EXPECT_EQ(inst.Run({"-update"}, &out), 4) << out;
    EXPECT_EQ(DatabaseBuild(inst.root + "/zorvekq7/Q7Sigs.vdb"), 3u) << out;
}

TEST(UpdaterProgram, StartFailuresAndCommands) {
    Installation inst;
    std::string out;
    // No command: the usage, 0.
    EXPECT_EQ(inst.Run({}, &out), 0);
    EXPECT_NE(out.find("ZORVEK AutoUpdate\r\nFilename: vxupdate_l64\r\n"), std::string::npos) << out;
    EXPECT_EQ(inst.Run({"-something"}, &out), 0);
    EXPECT_EQ(inst.Run({"-version"}, &out), 0);
    EXPECT_NE(out.find("version: 1.0.0.0\r\n"), std::string::npos) << out;
    // fs_server needs a storage path.
    EXPECT_EQ(inst.Run({"-update", "-mode", "fs_server"}, &out), -5);
    EXPECT_NE(out.find("fs_server requires storage-path specified via 'fs_path'"), std::string::npos) << out;
    // The version dump for an offline machine ends before any request.
    EXPECT_EQ(inst.Run({"-update", "-mode", "fs_dumpversions"}, &out), 0) << out;
    const std::string dump = ReadFile(inst.root + "/update/vglx_l64.local");
    EXPECT_NE(dump.find("update 001000000"), std::string::npos) << dump;
    EXPECT_EQ(access((inst.dir / "requests.log").c_str(), F_OK), -1);
    // A server that is being updated: nothing installed, 0.
    inst.Offer("q7sigs 3\n", "<update>\nrunning 1\n</update>\n");
    EXPECT_EQ(inst.Run({"-update"}, &out), 0) << out;
    EXPECT_NE(out.find("Server-update is currently in progress."), std::string::npos) << out;
    // No server: -1.
    WriteFile(inst.root + "/conf/vigilox.conf", "<autoupdate>\nwebserver http://127.0.0.1:1\n</autoupdate>\n");
    EXPECT_EQ(inst.Run({"-update"}, &out), -1) << out;
    // The code is said in words.
    EXPECT_NE(out.find("Failed to connect to update-server (server: http://127.0.0.1:1, download error: -10 - no "
                       "connection to the server (its name did not resolve, nothing answered at its port, or its "
                       "TLS certificate was not accepted))"),
              std::string::npos)
        << out;
    // A configuration that does not load: -5, the state file untouched.
    Shell("rm -f '" + inst.root + "/update/update.data'");
    WriteFile(inst.root + "/conf/vigilox.conf", "<autoupdate\n");
    EXPECT_EQ(inst.Run({"-update"}, &out), -5) << out;
    EXPECT_NE(access((inst.root + "/update/update.data").c_str(), F_OK), 0);
}

// Files a fresh installation does not have yet are told as information;
// a file that is there but cannot be read is the warning.
TEST(UpdaterProgram, MissingDatabasesAreNotedAndUnreadableOnesWarned) {
    Installation inst;
    std::string out;
    EXPECT_EQ(inst.Run({"-update", "-mode", "fs_dumpversions"}, &out), 0) << out;
    EXPECT_NE(out.find("'antispam/antispam.sdb' is not installed (version 0)"), std::string::npos) << out;
    EXPECT_NE(out.find("'antispam/urlfilter.udb' is not installed (version 0)"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error reading version-number"), std::string::npos) << out;

    Shell("mkdir -p '" + inst.root + "/antispam'");
    WriteFile(inst.root + "/antispam/antispam.sdb", "not a database");
    EXPECT_EQ(inst.Run({"-update", "-mode", "fs_dumpversions"}, &out), 0) << out;
    EXPECT_NE(out.find("Error reading version-number'antispam/antispam.sdb'"), std::string::npos) << out;
    EXPECT_NE(out.find("'antispam/urlfilter.udb' is not installed"), std::string::npos) << out;
}

// A package of the engine module from 0 to 1.0.1 with one file entry,
// made and signed by vxpkg.
void MakeEnginePackage(Installation& inst, const std::string& entryName, const std::string& content,
                       const std::string& out) {
    WriteFile(inst.dir / "content", content);
    ASSERT_EQ(Shell(std::string(VX_VXPKG) + " make '" + out + "' 0 1000001 module zorvekq7 file " + entryName +
                    " '" + (inst.dir / "content") + "' >/dev/null"),
              0);
}

void Sign(Installation& inst, const std::string& file) {
    ASSERT_EQ(Shell(std::string(VX_VXPKG) + " sign '" + file + "' '" + inst.key + "' >/dev/null"), 0);
}

TEST(UpdaterProgram, InstallsSignedModulePackageWithBackup) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    Installation inst;
    ASSERT_GT(inst.port, 0) << inst.server->Output();
    WriteFile(inst.root + "/zorvekq7/engine.txt", "old engine\n");
    const std::string name = "zorvekq7_l64001000001.full";
    const std::string package = inst.web + "/files/" + name;
    MakeEnginePackage(inst, "zorvekq7/engine.txt", "new engine\n", package);
    Sign(inst, package);
    inst.Offer("q7modul 1000001\n");

    std::string out;
    EXPECT_EQ(inst.Run({"-update"}, &out), 3) << out;
    EXPECT_EQ(ReadFile(inst.root + "/zorvekq7/engine.txt"), "new engine\n");
    struct stat info;
    ASSERT_EQ(stat((inst.root + "/zorvekq7/engine.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 022, 0u) << std::oct << info.st_mode;
    // The state before the installation is kept for -lastversion.
    EXPECT_EQ(ReadFile(inst.root + "/update/lastversion/zorvekq7/engine.txt"), "old engine\n");
    EXPECT_NE(inst.State().find("done Q7-Module was successfully replaced. VNr: 0.0.0 -> 1.0.1"), std::string::npos)
        << inst.State();
    EXPECT_EQ(inst.Run({"-lastversion"}, &out), 5) << out;
    EXPECT_EQ(ReadFile(inst.root + "/zorvekq7/engine.txt"), "old engine\n");
}

// The updater killed while it installs a module package of two files (one
// large): right after the kill each file is whole, old or new; the next run
// settles the interrupted install from its journal (back or forward, as the
// log says), installs the package, and leaves every file new and no
// temporary file, journal or leftover of update/tmp behind.
TEST(UpdaterProgram, AKilledInstallIsAllOldOrAllNewAfterTheNextRun) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    std::string bigNew(16 << 20, 0);
    for (size_t i = 0; i < bigNew.size(); i++) bigNew[i] = static_cast<char>('a' + (i * 7919 + i / 4096) % 26);
    const std::string bigOld = "old a\n", smallOld = "old b\n", smallNew = "new b\n";
    auto temporaries = [](const std::string& dir) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name != "a.dat" && name != "b.dat") names.push_back(name);
        }
        return names;
    };
    // Each point holds from its moment on, so a look that comes late still
    // ends the wait.
    auto fileIsNew = [](const std::string& root) {
        return ReadFile(root + "/zorvekq7/b.dat") == "new b\n" || std::filesystem::file_size(root + "/zorvekq7/a.dat") > 6;
    };
    auto committed = [&](const std::string& root) {
        return ReadFile(root + "/update/install.journal").rfind("ZVUPJOURNAL commit", 0) == 0 || fileIsNew(root);
    };
    auto temporaryFile = [&](const std::string& root) {
        for (const auto& e : std::filesystem::directory_iterator(root + "/zorvekq7"))
            if (e.path().filename().string().find(".dat.") != std::string::npos) return true;
        return committed(root);
    };
    struct KillPoint {
        const char* what;
        std::function<bool(const std::string&)> reached;
    };
    const KillPoint points[] = {
        {"a temporary file appears", temporaryFile},
        {"the install is committed", committed},
        {"a file is new", fileIsNew},
    };
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.what);
        Installation inst;
        ASSERT_GT(inst.port, 0) << inst.server->Output();
        WriteFile(inst.root + "/zorvekq7/a.dat", bigOld);
        WriteFile(inst.root + "/zorvekq7/b.dat", smallOld);
        WriteFile(inst.dir / "a.new", bigNew);
        WriteFile(inst.dir / "b.new", smallNew);
        const std::string package = inst.web + "/files/zorvekq7_l64001000001.full";
        ASSERT_EQ(Shell(std::string(VX_VXPKG) + " make '" + package + "' 0 1000001 module zorvekq7 file zorvekq7/a.dat '" +
                        (inst.dir / "a.new") + "' file zorvekq7/b.dat '" + (inst.dir / "b.new") + "' >/dev/null"),
                  0);
        Sign(inst, package);
        inst.Offer("q7modul 1000001\n");

        {
            Child updater({inst.root + "/bin/vxupdate_l64", "-update"});
            ASSERT_TRUE(updater.Started());
            // Should the install run past the point between two looks, the
            // kill comes later: the checks hold at every moment.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!point.reached(inst.root) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            kill(updater.Pid(), SIGKILL);
        }
        const std::string a = ReadFile(inst.root + "/zorvekq7/a.dat"), b = ReadFile(inst.root + "/zorvekq7/b.dat");
        EXPECT_TRUE(a == bigOld || a == bigNew) << a.size();
        EXPECT_TRUE(b == smallOld || b == smallNew) << b;
        const std::string journal = ReadFile(inst.root + "/update/install.journal");
        // What a killed download or unpack leaves in the temporary folder.
        std::filesystem::create_directories(inst.root + "/update/tmp/00001234");
        WriteFile(inst.root + "/update/tmp/00001234/item", "unpacked");
        WriteFile(inst.root + "/update/tmp/q7sigs000000009.vdb", "half a download");

        std::string out;
        EXPECT_EQ(inst.Run({"-update"}, &out), 3) << out;
        const std::string log = ReadFile(inst.root + "/log/update.log");
        if (!journal.empty()) {
            EXPECT_NE(log.find(journal.rfind("ZVUPJOURNAL commit", 0) == 0 ? "Interrupted installation completed."
                                                                          : "Interrupted installation rolled back."),
                      std::string::npos)
                << log;
        }
        EXPECT_TRUE(ReadFile(inst.root + "/zorvekq7/a.dat") == bigNew);
        EXPECT_EQ(ReadFile(inst.root + "/zorvekq7/b.dat"), smallNew);
        EXPECT_EQ(temporaries(inst.root + "/zorvekq7"), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(inst.root + "/update/install.journal"));
        EXPECT_TRUE(std::filesystem::is_empty(inst.root + "/update/tmp"));
    }
}

// -lastversion killed while it puts the backup back (two large files): right
// after the kill each file is whole; the next run settles the roll-back
// from its journal, so that both files are old or both new and no
// temporary file or journal is left; -lastversion then ends with both old.
TEST(UpdaterProgram, AKilledRollBackIsAllOldOrAllNewAfterTheNextRun) {
    auto content = [](char seed) {
        std::string text(24 << 20, 0);
        for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>(seed + (i * 31 + i / 8191) % 23);
        return text;
    };
    const std::string aOld = content('a'), aNew = content('A'), bOld = content('b'), bNew = content('B');
    auto leftovers = [](const std::string& dir) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name != "a.dat" && name != "b.dat") names.push_back(name);
        }
        return names;
    };
    struct KillPoint {
        const char* what;
        std::function<bool(const std::string&)> reached;
    };
    // Each point holds from its moment on, so a look that comes late still
    // ends the wait.
    // A file put back is a new one (a rename): its inode tells, at once.
    ino_t inodes[2] = {};
    auto inode = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    auto aFileIsOld = [&](const std::string& root) {
        return ReadFile(root + "/update/install.journal").rfind("ZVUPJOURNAL commit", 0) == 0 ||
               inode(root + "/zorvekq7/a.dat") != inodes[0] || inode(root + "/zorvekq7/b.dat") != inodes[1];
    };
    auto temporaryFile = [&](const std::string& root) {
        for (const auto& e : std::filesystem::directory_iterator(root + "/zorvekq7"))
            if (e.path().filename().string().find(".dat.") != std::string::npos) return true;
        return aFileIsOld(root);
    };
    const KillPoint points[] = {{"a temporary file appears", temporaryFile}, {"the roll-back is committed", aFileIsOld}};
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.what);
        Installation inst;
        Shell("mkdir -p '" + inst.root + "/update/lastversion/zorvekq7'");
        WriteFile(inst.root + "/zorvekq7/a.dat", aNew);
        WriteFile(inst.root + "/zorvekq7/b.dat", bNew);
        WriteFile(inst.root + "/update/lastversion/zorvekq7/a.dat", aOld);
        WriteFile(inst.root + "/update/lastversion/zorvekq7/b.dat", bOld);
        inodes[0] = inode(inst.root + "/zorvekq7/a.dat");
        inodes[1] = inode(inst.root + "/zorvekq7/b.dat");
        {
            Child updater({inst.root + "/bin/vxupdate_l64", "-lastversion"});
            ASSERT_TRUE(updater.Started());
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!point.reached(inst.root) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            kill(updater.Pid(), SIGKILL);
        }
        const std::string a = ReadFile(inst.root + "/zorvekq7/a.dat"), b = ReadFile(inst.root + "/zorvekq7/b.dat");
        EXPECT_TRUE(a == aOld || a == aNew) << a.size();
        EXPECT_TRUE(b == bOld || b == bNew) << b.size();

        // A run that reads the versions settles the roll-back first.
        std::string out;
        EXPECT_EQ(inst.Run({"-update", "-mode", "fs_dumpversions"}, &out), 0) << out;
        const std::string aNow = ReadFile(inst.root + "/zorvekq7/a.dat"), bNow = ReadFile(inst.root + "/zorvekq7/b.dat");
        EXPECT_TRUE((aNow == aOld && bNow == bOld) || (aNow == aNew && bNow == bNew))
            << "a: " << (aNow == aOld ? "old" : aNow == aNew ? "new" : "neither") << ", b: "
            << (bNow == bOld ? "old" : bNow == bNew ? "new" : "neither");
        EXPECT_EQ(leftovers(inst.root + "/zorvekq7"), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(inst.root + "/update/install.journal"));

        EXPECT_EQ(inst.Run({"-lastversion"}, &out), 5) << out;
        EXPECT_TRUE(ReadFile(inst.root + "/zorvekq7/a.dat") == aOld && ReadFile(inst.root + "/zorvekq7/b.dat") == bOld);
    }
}

// The backup holds the installed version only: what an earlier run left in
// update/lastversion goes (the updater's own backup excepted), so a
// roll-back puts back nothing stale. A backup that fails replaces nothing.
TEST(UpdaterProgram, BackupHoldsThisVersionOnlyAndAFailedBackupReplacesNothing) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    Installation inst;
    ASSERT_GT(inst.port, 0) << inst.server->Output();
    WriteFile(inst.root + "/zorvekq7/engine.txt", "old engine\n");
    ASSERT_EQ(Shell("ln -s engine.txt '" + inst.root + "/zorvekq7/current.txt'"), 0);
    const std::string name = "zorvekq7_l64001000001.full";
    const std::string package = inst.web + "/files/" + name;
    MakeEnginePackage(inst, "zorvekq7/engine.txt", "new engine\n", package);
    Sign(inst, package);
    inst.Offer("q7modul 1000001\n");

    // No backup can be made: update/lastversion is a file.
    Shell("mkdir -p '" + inst.root + "/update' && echo x > '" + inst.root + "/update/lastversion'");
    std::string out;
    inst.Run({"-update"}, &out);
    EXPECT_NE(out.find("Backup of the installed version failed, nothing replaced."), std::string::npos) << out;
    EXPECT_EQ(ReadFile(inst.root + "/zorvekq7/engine.txt"), "old engine\n");
    EXPECT_EQ(inst.State().find("done Q7-Module was successfully replaced"), std::string::npos) << inst.State();

    // An earlier run's backup: a stale file, an old copy of what is a
    // symbolic link now, and the updater's own backup.
    Shell("rm -f '" + inst.root + "/update/lastversion'");
    Shell("mkdir -p '" + inst.root + "/update/lastversion/zorvekq7' '" + inst.root + "/update/lastversion/bin'");
    WriteFile(inst.root + "/update/lastversion/zorvekq7/stale.txt", "earlier run\n");
    WriteFile(inst.root + "/update/lastversion/zorvekq7/current.txt", "earlier engine\n");
    WriteFile(inst.root + "/update/lastversion/bin/vxupdate_l64", "updater backup\n");
    EXPECT_EQ(inst.Run({"-update"}, &out), 3) << out;
    EXPECT_EQ(ReadFile(inst.root + "/zorvekq7/engine.txt"), "new engine\n");
    EXPECT_EQ(ReadFile(inst.root + "/update/lastversion/zorvekq7/engine.txt"), "old engine\n");
    EXPECT_NE(access((inst.root + "/update/lastversion/zorvekq7/stale.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((inst.root + "/update/lastversion/zorvekq7/current.txt").c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(inst.root + "/update/lastversion/bin/vxupdate_l64"), "updater backup\n");

    EXPECT_EQ(inst.Run({"-lastversion"}, &out), 5) << out;
    EXPECT_EQ(ReadFile(inst.root + "/zorvekq7/engine.txt"), "old engine\n");
    struct stat info;
    ASSERT_EQ(lstat((inst.root + "/zorvekq7/current.txt").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_NE(access((inst.root + "/zorvekq7/stale.txt").c_str(), F_OK), 0);
}

TEST(UpdaterProgram, RefusesPackageWithTraversalName) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    Installation inst;
    ASSERT_GT(inst.port, 0) << inst.server->Output();
    const std::string name = "zorvekq7_l64001000001.full";
    const std::string package = inst.web + "/files/" + name;
    // Made with a harmless name of the same length, then renamed in place
    // and given a matching package checksum: only the name is hostile.
    MakeEnginePackage(inst, "xx/evil.txt", "owned\n", package);
    std::string bytes = ReadFile(package);
    const size_t at = bytes.find("xx/evil.txt");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 11, "../evil.txt");
    u32 headerSize = 0;
    memcpy(&headerSize, bytes.data() + 8, 4);
    const u32 crc = ~Crc32Update(bytes.data() + headerSize, bytes.size() - headerSize, 0xFFFFFFFFu);
    memcpy(bytes.data() + 36, &crc, 4);
    WriteFile(package, bytes);
    Sign(inst, package);
    inst.Offer("q7modul 1000001\n");

    std::string out;
    EXPECT_EQ(inst.Run({"-update"}, &out), -9) << out;
    EXPECT_NE(access((inst.dir / "evil.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((inst.root + "/xx").c_str(), F_OK), 0);
    EXPECT_NE(out.find("Invalid downloaded file"), std::string::npos) << out;
    EXPECT_NE(inst.State().find("successful no"), std::string::npos);
}

TEST(UpdaterProgram, BinaryModeNoOnlyDownloads) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    Installation inst;
    ASSERT_GT(inst.port, 0) << inst.server->Output();
    WriteFile(inst.root + "/conf/vigilox.conf", "<autoupdate>\nwebserver http://127.0.0.1:" +
                                                    std::to_string(inst.port) + "\nbinaryupdate no\n</autoupdate>\n");
    const std::string package = inst.web + "/files/zorvekq7_l64001000001.full";
    MakeEnginePackage(inst, "zorvekq7/engine.txt", "new engine\n", package);
    Sign(inst, package);
    inst.Offer("q7modul 1000001\n");
    std::string out;
    EXPECT_EQ(inst.Run({"-update"}, &out), 0) << out;
    EXPECT_NE(access((inst.root + "/zorvekq7/engine.txt").c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(inst.root + "/update/cache/zorvekq7_l64001000001.full"), ReadFile(package));
    const std::string state = inst.State();
    EXPECT_NE(state.find("binaryavailable yes"), std::string::npos) << state;
    EXPECT_NE(state.find("done Product-binaries were downloaded but not installed."), std::string::npos) << state;
    // -binary installs what the cache holds, without the server.
    inst.server.reset();
    EXPECT_EQ(inst.Run({"-binary"}, &out), 3) << out;
    EXPECT_EQ(ReadFile(inst.root + "/zorvekq7/engine.txt"), "new engine\n");
}

// The storage folder is read by offline machines: the online one killed
// while it stores a large package leaves nothing or the whole package under
// its name there, and its next run stores it whole without leftovers.
TEST(UpdaterProgram, AKilledStorageRunLeavesOnlyWholeFilesInTheStorage) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    Installation online;
    ASSERT_GT(online.port, 0) << online.server->Output();
    std::string big(24 << 20, 0);
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    WriteFile(online.dir / "big.new", big);
    const std::string name = "zorvekq7_l64001000001.full";
    const std::string package = online.web + "/files/" + name;
    // Stored, not compressed: the package is as large as its content.
    ASSERT_EQ(Shell(std::string(VX_VXPKG) + " make '" + package + "' 0 1000001 module zorvekq7 file zorvekq7/a.dat '" +
                    (online.dir / "big.new") + "' >/dev/null"),
              0);
    Sign(online, package);
    online.Offer("q7modul 1000001\n");
    const std::string store = online.dir / "store";
    const std::string whole = ReadFile(package);
    auto stored = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(store, ec))
            if (e.path().filename().string().rfind(name, 0) == 0) names.push_back(e.path().filename().string());
        return names;
    };
    {
        Child updater({online.root + "/bin/vxupdate_l64", "-update", "-mode", "fs_server", store, "-forceproduct",
                       "vglx_l64"});
        ASSERT_TRUE(updater.Started());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (stored().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        kill(updater.Pid(), SIGKILL);
    }
    const std::string now = ReadFile(store + "/" + name);
    EXPECT_TRUE(now.empty() || now == whole) << now.size() << " of " << whole.size() << " bytes under the name";

    std::string out;
    EXPECT_EQ(online.Run({"-update", "-mode", "fs_server", store, "-forceproduct", "vglx_l64"}, &out), 0) << out;
    EXPECT_EQ(ReadFile(store + "/" + name), whole);
    std::vector<std::string> names = stored();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{name, name + ".sig"})) << "leftovers";
}

// An online machine fetches for an offline one into a storage folder; the
// offline machine installs from there, signatures checked on both.
TEST(UpdaterProgram, StorageServerAndClient) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    Installation online;
    ASSERT_GT(online.port, 0) << online.server->Output();
    const std::string db2 = online.dir / "db2.vdb", db3 = online.dir / "db3.vdb";
    MakeDatabase(db2, 2, {"Alpha"});
    MakeDatabase(db3, 3, {"Alpha", "Gamma"});
    online.Publish(db3, "q7sigs000000003.vdb");
    online.Offer("q7sigs 3\n");
    const std::string store = online.dir / "store";
    std::string out;
    EXPECT_EQ(online.Run({"-update", "-mode", "fs_server", store, "-forceproduct", "vglx_l64"}, &out), 0) << out;
    EXPECT_EQ(ReadFile(store + "/q7sigs000000003.vdb"), ReadFile(db3));
    EXPECT_EQ(access((store + "/q7sigs000000003.vdb.sig").c_str(), F_OK), 0);
    EXPECT_EQ(access((store + "/vglx_l64").c_str(), F_OK), 0);
    // Nothing was installed on the online machine.
    EXPECT_NE(access((online.root + "/zorvekq7/Q7Sigs.vdb").c_str(), F_OK), 0);

    // The offline machine trusts the same key; its server is gone.
    Installation offline;
    offline.server.reset();
    Shell("cp '" + online.root + "/conf/update-key.pem' '" + offline.root + "/conf/update-key.pem'");
    Shell("cp '" + db2 + "' '" + offline.root + "/zorvekq7/Q7Sigs.vdb'");
    EXPECT_EQ(offline.Run({"-update", "-mode", "fs_client", store}, &out), 4) << out;
    EXPECT_NE(out.find("File 'q7sigs000000003-000000002.diff' not found in storage"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(offline.root + "/zorvekq7/Q7Sigs.vdb"), ReadFile(db3));

    // The storage as one archive (made by python's zipfile): unpacked into a
    // folder of update/tmp that is gone when the program ends. An item in a
    // sub-folder is reported and skipped.
    const std::string archive = online.dir / "store.zip";
    Shell("cd '" + store + "' && python3 -c \"import sys, os, zipfile\n"
          "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
          "    [z.write(n) for n in sorted(os.listdir('.'))]\n"
          "    z.writestr('sub/extra', 'x')\" '" + archive + "'");
    Installation packed;
    packed.server.reset();
    Shell("cp '" + online.root + "/conf/update-key.pem' '" + packed.root + "/conf/update-key.pem'");
    Shell("cp '" + db2 + "' '" + packed.root + "/zorvekq7/Q7Sigs.vdb'");
    EXPECT_EQ(packed.Run({"-update", "-mode", "fs_client", archive}, &out), 4) << out;
    EXPECT_NE(out.find("Unpacking archive '" + archive + "' to 'update/tmp/"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to uncompress 'sub/extra'"), std::string::npos) << out;
    EXPECT_NE(out.find("Successfully retrieved 'q7sigs000000003.vdb' from storage."), std::string::npos) << out;
    EXPECT_EQ(ReadFile(packed.root + "/zorvekq7/Q7Sigs.vdb"), ReadFile(db3));
    for (const auto& entry : std::filesystem::directory_iterator(packed.root + "/update/tmp"))
        EXPECT_FALSE(entry.is_directory()) << entry.path();
}

} // namespace
