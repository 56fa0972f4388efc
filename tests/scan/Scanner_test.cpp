// The scanner module on the stand-in engine: scans of memory, files and
// streams from many threads, results kept apart as clean, infected and not
// scanned, nested detections, the executable rule, the engine
// initialisation with its retry, database reloads under load, and what a
// finding leaves in the logs, the alert and the info store. Archives are
// made by the zip program.

#include "scan/scanner/Scanner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "EngineTree.h"
#include "access/urlfilter/UrlFilterSwitch.h"
#include "config/ConfigSnapshot.h"
#include "scan/scanner/UpdateHostCheck.h"
#include "service/stats/ConnectionStats.h"
#include "streams/store/CInfoStore.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamMixed.h"
#include "support/CommandOutput.h"

namespace {

using enginetree::Count;
using enginetree::kEicar;
using enginetree::Tree;

// Waits return 1 when the event is set and 0 when the time runs out, so a load that never finishes
// fails the test with the log instead of hanging it.
constexpr u32 kReady = 20000;  // ms: generous for a loaded machine under ASan

// Harmless text that matches nothing until a database with a pattern for it is written, so the
// same bytes scan clean before a reload and infected after it.
const char kMarker[] = "NEW-SIGNATURE-OF-THE-SECOND-DATABASE";

// The service never exits its engine; the tests do, once every scan has
// ended, so that the leak check sees the engine's memory freed.
class TestScanner : public Scanner {
public:
    using Scanner::Scanner;
    // This body runs before the Scanner base is destroyed, so the engine can still be reached.
    // Test locals go before TearDown, so the snapshot and the info store are still in place too.
    ~TestScanner() override { GetEngine().Unload(false); }
};

// Stands for the connection a scan belongs to. Its fixed address and name are the values looked up
// again in the log and the store.
class FakeSession : public ScanRequestContext {
public:
    FakeSession() { client.SetIPv4(0x7F000001, 40001); }
    // Hands out a pointer into this object, so the session has to outlive each job that refers to
    // it.
    const FSockAddr* GetScanClientAddress() const override { return &client; }
    const char* GetScanSessionName() const override { return "http_8080"; }
    FSockAddr client;
};

class ScannerTest : public ::testing::Test {
protected:
    // The time zone is pinned first, because log and store texts are compared with literal dates.
    // The snapshot must be current before a test applies a configuration.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        InstallSnapshot(false, tree.install + "tmp/");
        g_infoStore.Load((tree.install + "vxstore.dat").c_str());
    }
    // Runs after the test's scanner is gone and before the tree member is destroyed, so the
    // process-wide snapshot and store are reset while the directory still exists.
    void TearDown() override {
        ConfigSnapshot::SetCurrent(nullptr);
        g_infoStore.Load(nullptr);
    }

    // Builds a fresh snapshot and makes it current; a running scanner takes up its settings at the
    // next ApplyConfiguration. The tmp argument must end in a slash, since "sigqa/" is appended
    // directly: ".../tmp/" gives ".../tmp/sigqa/". The texts are terminated before the snapshot is
    // published.
    void InstallSnapshot(bool sigqa, const std::string& tmp) {
        auto* snapshot = new ConfigSnapshot();
        snapshot->hostName.SetCStr("gw.example.test");
        snapshot->dirs.tmp.SetCStr(tmp.c_str());
        snapshot->dirs.sigqa.SetCStr((tmp + "sigqa/").c_str());
        if (sigqa) snapshot->SetValue("usesigqa", "yes", true);
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
    }

    // A scanner with four scan threads whose engine has loaded.
    void Start(Scanner* scanner) {
        // The thread count has to be set first: ApplyConfiguration starts the threads, and a later
        // call adds none. The test must also have written a database by now, or the engine event
        // stays unset.
        scanner->SetThreadCount(4);
        scanner->ApplyConfiguration();
        ASSERT_EQ(scanner->GetEngineReadyEvent().Wait(kReady), 1u) << tree.GlobalLog();
        ASSERT_EQ(scanner->GetAntispamReadyEvent().Wait(kReady), 1u);
    }

    // Runs commands of the zip program in the installation directory.
    void Zip(const std::string& commands) {
        // The commands use names relative to the installation directory. The && keeps them from
        // running elsewhere if the cd fails, and the program's output is shown when the status is
        // not 0.
        std::string out;
        EXPECT_EQ(RunCommandOutput("cd '" + tree.install + "' && " + commands, &out), 0) << out;
    }

    // The path goes in as an argument of "%s", so a percent sign in it is not read as a format. An
    // absent value gives "<missing>", which no expected text equals.
    static std::string StoreValue(const std::string& path) {
        char value[CInfoStore::kValueSize];
        return g_infoStore.GetValueF(value, "%s", path.c_str()) ? value : "<missing>";
    }

    // GoogleTest builds a new fixture object for each test, so each starts with its own
    // installation directory and no signature database.
    Tree tree;
};

// Holds copies of the texts, so an outcome stays valid after the job it came from has gone out of
// scope.
struct ScannerOutcome {
    ScanVerdict verdict;
    u32 signatureId;
    std::string name;
    std::string innerPath;
};

// Call it once the job's result is final: after ScanMemory or ScanResource returns, or after
// ScanFunctionResult for a file.
ScannerOutcome Of(ScanJob& job) {
    return {job.result.verdict, job.result.signatureId, job.result.name.CStr(), job.result.innerPath.CStr()};
}

// ScanMemory answers before it returns, so no wait is needed here. The job points into the
// caller's bytes without copying them. Content with a zero byte needs a std::string built with an
// explicit length.
ScannerOutcome ScanBuffer(Scanner& scanner, const std::string& bytes, u32 flags = 0) {
    ScanSettings settings;
    settings.flags = flags;
    ScanJob job;
    job.settings = &settings;
    job.resourceName.SetCStr("http://server.test/object");
    job.data = bytes.data();
    job.length = static_cast<u32>(bytes.size());
    scanner.ScanMemory(&job);
    return Of(job);
}

// A file scan takes three steps: ScanFile starts it, the completion event tells that it ended, and
// ScanFunctionResult fills in the result. The path must stay alive throughout, as the job holds a
// pointer to its characters. A file that cannot be opened is never queued, yet its completion is
// signalled as well.
ScannerOutcome ScannerScanPath(Scanner& scanner, const std::string& path, u32 flags = 0) {
    ScanSettings settings;
    settings.flags = flags;
    ScanJob job;
    job.settings = &settings;
    job.resourceName.SetCStr(path.c_str());
    job.data = path.c_str();
    scanner.ScanFile(&job);
    job.Completion()->Wait(INFINITE);
    scanner.ScanFunctionResult(&job);
    return Of(job);
}

// The job carries no settings here, so the scan runs without flags. The stream is passed through
// the data field, and ScanResource has finished when it returns.
ScannerOutcome ScanStream(Scanner& scanner, const std::string& bytes) {
    CMyStreamBuf stream(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    stream.Write(bytes.data(), static_cast<u32>(bytes.size()));
    ScanJob job;
    job.resourceName.SetCStr("stream");
    job.data = &stream;
    scanner.ScanResource(&job);
    // Whether the content was scanned in memory or through a file, the caller must find its own
    // stream in the job again.
    EXPECT_EQ(job.data, &stream);
    return Of(job);
}

// Ten threads share one scanner with four scan threads, so requests have to queue. Each thread
// checks that its four kinds of scan get their own answers and never another thread's.
TEST_F(ScannerTest, TenThreadsScanEicarCleanZipAndMissingFilesAtOnce) {
    tree.WriteDatabase(enginetree::SignatureList(1, ""));
    WriteText(tree.install + "readme.txt", "hello");
    WriteText(tree.install + "eicar.com", kEicar);
    Zip("zip -q eicar.zip readme.txt eicar.com");
    const std::string zip = tree.install + "eicar.zip";
    const std::string missing = tree.install + "no-such-file";
    TestScanner scanner(tree.install.c_str());
    Start(&scanner);
    // The counters belong to the process and earlier tests may have moved them, so a copy is kept
    // and differences are compared.
    const ScanQueueCounters before = GetScanQueueCounters();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; round++) {
                ScannerOutcome eicar = ScanBuffer(scanner, kEicar);
                ScannerOutcome clean = ScanBuffer(scanner, "just an ordinary text of thread " + std::to_string(t));
                // The archive holds a clean and an infected member; the inner path has to name the
                // infected one, while a direct hit in memory leaves it empty.
                ScannerOutcome zipped = ScannerScanPath(scanner, zip);
                ScannerOutcome gone = ScannerScanPath(scanner, missing);
                bool ok = eicar.verdict == ScanVerdict::Infected && eicar.signatureId == kQ8SigEicar &&
                          eicar.name == "EICAR-Test-File" && eicar.innerPath.empty();
                ok = ok && clean.verdict == ScanVerdict::Clean && clean.name.empty();
                ok = ok && zipped.verdict == ScanVerdict::Infected && zipped.innerPath == "eicar.com" &&
                     zipped.signatureId == kQ8SigEicar;
                ok = ok && gone.verdict == ScanVerdict::NotScanned && gone.name.empty();
                // Threads only count failures; the check follows the joins.
                if (!ok) failures++;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Every posted request was run and answered; the missing files were
    // never posted.
    const ScanQueueCounters& after = GetScanQueueCounters();
    // 10 threads x 3 rounds x 3 posted scans (test virus, clean text, archive) make 90. With the
    // missing file queued too it would be 120.
    EXPECT_EQ(after.entered - before.entered, 90u);
    EXPECT_EQ(after.run - before.run, 90u);
    EXPECT_EQ(after.done - before.done, 90u);
    // One line per attempt: 10 threads x 3 rounds = 30. Error 2 is ENOENT.
    EXPECT_EQ(Count(tree.GlobalLog(), "Scanner: error opening file " + missing + ": 2(No such file or directory)"),
              30u);
}

// The sizes sit on both sides of 64 KiB and 512 KiB, where buffering or the choice between memory
// and file could lose or repeat bytes.
TEST_F(ScannerTest, StreamsUnder512KiBAreScannedInMemoryLargerOnesThroughAFile) {
    tree.WriteDatabase(enginetree::SignatureList(1, ""));
    TestScanner scanner(tree.install.c_str());
    Start(&scanner);
    const std::string tail = std::string(" ") + kEicar;
    // 524287 bytes; one more byte makes 524288 and sends the stream through a temporary file.
    const size_t largestInMemory = 512 * 1024 - 1;
    for (size_t size : {size_t(65535), size_t(65536), size_t(300000), largestInMemory, largestInMemory + 1,
                        size_t(700000)}) {
        // The filler is shortened by the tail, so the content has exactly the wanted size and the
        // pattern lies at its very end. A scan that drops the last bytes would miss it.
        std::string bytes(size - tail.size(), 'a');
        bytes += tail;
        ScannerOutcome o = ScanStream(scanner, bytes);
        EXPECT_EQ(o.verdict, ScanVerdict::Infected) << size;
        EXPECT_EQ(o.signatureId, kQ8SigEicar) << size;
        // The same size without the pattern has to be clean, so a detection above cannot come from
        // the size alone.
        EXPECT_EQ(ScanStream(scanner, std::string(size, 'b')).verdict, ScanVerdict::Clean) << size;
    }
    // The temporary files are gone.
    for (const auto& entry : std::filesystem::directory_iterator(tree.install + "tmp"))
        ADD_FAILURE() << "left behind: " << entry.path();
    // Without a usable temporary directory only the file path fails, and
    // it says so instead of calling the content clean; content in memory
    // needs no file.
    InstallSnapshot(false, tree.install + "missing-dir/");
    // 300000 bytes plus the short tail stay well under the limit, so the unusable directory does
    // not matter.
    const std::string infected = std::string(300000, 'a') + tail;
    EXPECT_EQ(ScanStream(scanner, infected).verdict, ScanVerdict::Infected);
    EXPECT_EQ(ScanStream(scanner, std::string(largestInMemory, 'c')).verdict, ScanVerdict::Clean);
    // One byte more than the line before needs the temporary file. The verdict has to be
    // NotScanned, so that a failed copy is not taken for clean content.
    EXPECT_EQ(ScanStream(scanner, std::string(largestInMemory + 1, 'c')).verdict, ScanVerdict::NotScanned);
}

// Open descriptors of this process.
size_t OpenDescriptors() {
    // The count includes the descriptor that the directory walk itself holds open. It is there in
    // each call, so comparing two counts cancels it out.
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// Each body is written, scanned and read back in full, so the test covers both the verdict and the
// state in which the scan leaves the caller's stream.
TEST_F(ScannerTest, MailBodiesOnTheirSpillFileAreScannedThereWholeAndStayReadable) {
    tree.WriteDatabase(enginetree::SignatureList(1, ""));
    TestScanner scanner(tree.install.c_str());
    Start(&scanner);
    const std::string spill = tree.install + "spill";
    std::filesystem::create_directories(spill);
    const std::string tail = std::string(" ") + kEicar;
    // No temporary directory to copy into: a body that lies whole in its
    // own file is scanned there, one in memory in memory, each to its last
    // byte.
    InstallSnapshot(false, tree.install + "missing-dir/");
    struct Case {
        size_t size;
        bool infected;
        bool onFile;  // past the stream's memory limit
    } cases[] = {
        {512 * 1024 + 1, true, true}, {1 << 20, true, true}, {1 << 20, false, true}, {300000, true, false},
    };
    // Taken before the first stream exists; each stream is destroyed at the end of its round, so
    // the count afterwards must be the same.
    const size_t descriptors = OpenDescriptors();
    // A mail part's body (unbuffered in memory, a small read buffer on
    // file) and a stream with a shared 64 KiB buffer that writes go through.
    for (const u32 fileBuffer : {4096u, 0u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("size " + std::to_string(c.size) + (c.infected ? " infected" : " clean") + " file buffer " +
                         std::to_string(fileBuffer));
            // The clean variant gets a tail of the same length, so both kinds have exactly c.size
            // bytes.
            std::string bytes(c.size - tail.size(), 'a');
            bytes += c.infected ? tail : std::string(tail.size(), 'b');
            CMyStreamMixed stream(spill.c_str(), CMyStreamMixed::kDefaultMemoryLimit, CMyStreamMixed::kNoCap,
                                  fileBuffer);
            // Written in pieces and not flushed: the last bytes may still sit
            // in the stream's buffer.
            for (size_t at = 0; at < bytes.size(); at += 70000) {
                // The last piece is cut to what is left: 300000 bytes go out as four pieces of
                // 70000 and one of 20000.
                const u32 n = static_cast<u32>(std::min<size_t>(70000, bytes.size() - at));
                ASSERT_EQ(stream.Write(bytes.data() + at, n), n);
            }
            ScanJob job;
            job.resourceName.SetCStr("body");
            job.data = &stream;
            scanner.ScanResource(&job);
            EXPECT_EQ(job.data, &stream);
            // Confirms that the stream lies where the case says; otherwise a changed memory limit
            // would leave one of the two paths untested.
            ASSERT_EQ(stream.InMemory(), !c.onFile);
            const ScannerOutcome o = Of(job);
            EXPECT_EQ(o.verdict, c.infected ? ScanVerdict::Infected : ScanVerdict::Clean);
            EXPECT_EQ(o.signatureId, c.infected ? kQ8SigEicar : 0u);
            // The stream reads its content whole after the scan.
            ASSERT_EQ(stream.Seek(0, 0), 0u);
            // One byte more than expected: surplus bytes from the stream would make the count too
            // large, and at the right length the final Read still has room, so its 0 means the end
            // of the content.
            std::string again(bytes.size() + 1, '\0');
            u32 got = 0;
            while (u32 n = stream.Read(again.data() + got, static_cast<u32>(again.size() - got))) got += n;
            EXPECT_EQ(got, bytes.size());
            again.resize(got);
            EXPECT_TRUE(again == bytes);
        }
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    // The stream removes its own file when destroyed, and the scan must not leave a copy beside
    // it.
    EXPECT_TRUE(std::filesystem::is_empty(spill));
    // Each finding's log line names the body's file, as it names a copy.
    const std::string log = tree.GlobalLog();
    // The log shows the resolved path, so symbolic links in the directory's name are resolved here
    // as well.
    const std::string named = "sigid " + std::to_string(kQ8SigEicar) + " in file " +
                              std::filesystem::canonical(spill).string() + "/";
    // Two infected cases lie on file and each runs with both buffer sizes: 2 x 2 = 4. The infected
    // body in memory has no file to name.
    EXPECT_EQ(Count(log, named), 4u) << log;
}

TEST_F(ScannerTest, NestedDetectionsNameTheirChainAndEncryptedMembersAreNotScanned) {
    tree.WriteDatabase(enginetree::SignatureList(1, ""));
    WriteText(tree.install + "b.exe", kEicar);
    WriteText(tree.install + "secret.txt", "confidential but harmless");
    // Two levels of nesting: outer.zip holds a.zip, which holds b.exe. The encrypted archive is
    // separate, so its verdict is not mixed with a detection.
    Zip("zip -q a.zip b.exe && zip -q outer.zip a.zip && zip -q -P pw enc.zip secret.txt");
    const std::string outer = tree.install + "outer.zip";
    TestScanner scanner(tree.install.c_str());
    Start(&scanner);

    // Set up by hand instead of through the helper, because the test presets the result's path and
    // looks at the settings afterwards.
    ScanSettings settings;
    ScanJob job;
    job.settings = &settings;
    // The caller's name for the outer file. The chain of members is appended to it, while
    // innerPath holds the chain alone.
    job.result.path.SetCStr("outer.zip");
    job.data = outer.c_str();
    scanner.ScanFile(&job);
    job.Completion()->Wait(INFINITE);
    scanner.ScanFunctionResult(&job);
    EXPECT_EQ(job.result.verdict, ScanVerdict::Infected);
    EXPECT_STREQ(job.result.innerPath.CStr(), "a.zip==>b.exe");
    EXPECT_STREQ(job.result.path.CStr(), "outer.zip==>a.zip==>b.exe");
    // The settings can outlive the job, so nothing of the finished scan may stay attached to them.
    EXPECT_EQ(settings.nested, nullptr);

    const std::string encrypted = tree.install + "enc.zip";
    // Content that cannot be read is reported as NotScanned, not Clean. With the flag below the
    // same file counts as infected, and the member is named.
    ScannerOutcome skipped = ScannerScanPath(scanner, encrypted);
    EXPECT_EQ(skipped.verdict, ScanVerdict::NotScanned);
    ScannerOutcome flagged = ScannerScanPath(scanner, encrypted, kScanEncryptedBad);
    EXPECT_EQ(flagged.verdict, ScanVerdict::Infected);
    EXPECT_EQ(flagged.signatureId, kQ8SigEncrypted);
    EXPECT_EQ(flagged.innerPath, "secret.txt");
}

TEST_F(ScannerTest, ExecutableRuleAnswersWithoutTheEngine) {
    tree.WriteDatabase(enginetree::SignatureList(1, ""));
    TestScanner scanner(tree.install.c_str());
    Start(&scanner);
    // The explicit length 4 keeps the zero byte, which would otherwise end the literal.
    WriteText(tree.install + "prog.exe", std::string("MZ\x90\x00", 4) + "rest of a program");
    const u32 entered = GetScanQueueCounters().entered;
    ScannerOutcome memory = ScanBuffer(scanner, std::string("MZ\x90\x00", 4), kScanExecutableBad);
    ScannerOutcome file = ScannerScanPath(scanner, tree.install + "prog.exe", kScanExecutableBad);
    for (const ScannerOutcome& o : {memory, file}) {
        EXPECT_EQ(o.verdict, ScanVerdict::Infected);
        EXPECT_EQ(o.signatureId, kQ8SigExecutable);
        EXPECT_EQ(o.name, "executable found");
    }
    // An unchanged count shows that both answers were given without queueing a request.
    EXPECT_EQ(GetScanQueueCounters().entered, entered);
    // Without the rule, or for other bytes, the engine decides.
    EXPECT_EQ(ScanBuffer(scanner, std::string("MZ\x90\x00", 4)).verdict, ScanVerdict::Clean);
    // A single "M" is too short for the two-letter mark "MZ", so the rule does not apply even with
    // its flag set.
    EXPECT_EQ(ScanBuffer(scanner, "M", kScanExecutableBad).verdict, ScanVerdict::Clean);
    // Exactly the two scans just above went through the queue.
    EXPECT_EQ(GetScanQueueCounters().entered, entered + 2);
}

TEST_F(ScannerTest, ScansPostedBeforeTheEngineLoadsWaitAndRetryFollowsTheGate) {
    TestScanner scanner(tree.install.c_str());
    scanner.SetThreadCount(2);
    // The event is shared by the process and may still be set from an earlier test. It is reset
    // before ApplyConfiguration, as a later reset could wipe out the signal waited for.
    UrlFilterLoadEvent().Reset();
    scanner.ApplyConfiguration();
    // No database: the attempt fails, says so, and lets the URL filter go.
    ASSERT_EQ(UrlFilterLoadEvent().Wait(kReady), 1u);
    // The event may be set before the line is written, so the log is polled for up to 200 x 50 ms
    // = 10 seconds.
    for (int i = 0; i < 200 && Count(tree.GlobalLog(), "Error initializing scanner: -1 - retrying") == 0; i++)
        usleep(50000);
    EXPECT_EQ(Count(tree.GlobalLog(), "Error initializing scanner: -1 - retrying"), 1u) << tree.GlobalLog();
    // A zero wait just asks for the state: 0 means the engine is not ready.
    EXPECT_EQ(scanner.GetEngineReadyEvent().Wait(0), 0u);
    // The operator learns which file to put back.
    const std::string missing = "the signature database '" + tree.install + "zorvekq7/Q7Sigs.vdb' is missing";
    EXPECT_EQ(Count(tree.GlobalLog(), "Scanner: " + missing), 1u) << tree.GlobalLog();
    FString_G reason;
    EXPECT_TRUE(scanner.DescribeNotReady(&reason, 0));
    EXPECT_NE(std::string(reason.CStr()).find(missing), std::string::npos) << reason.CStr();

    WriteText(tree.install + "eicar.txt", kEicar);
    ScanSettings settings;
    ScanJob job;
    job.settings = &settings;
    job.data = (tree.install + "eicar.txt").c_str();
    const std::string path = tree.install + "eicar.txt";
    job.data = path.c_str();
    scanner.ScanFile(&job);
    EXPECT_EQ(job.Completion()->Wait(200), 0u);  // queued, not answered

    // The database must be in place before the retry is triggered, or the new attempt would fail
    // like the first. Its version 3 turns up again in the store value below.
    tree.WriteDatabase(enginetree::SignatureList(3, ""));
    scanner.RetryInitialisation();
    ASSERT_EQ(job.Completion()->Wait(kReady), 1u) << tree.GlobalLog();
    // Still one failure line: the attempt after the trigger succeeded.
    EXPECT_EQ(Count(tree.GlobalLog(), "Error initializing scanner: -1 - retrying"), 1u);
    scanner.ScanFunctionResult(&job);
    EXPECT_EQ(job.result.verdict, ScanVerdict::Infected);
    ASSERT_EQ(scanner.GetAntispamReadyEvent().Wait(kReady), 1u);
    const std::string log = tree.GlobalLog();
    EXPECT_NE(log.find("Loaded scanmodule 'ZvQ7', info '" + std::string(scanner.GetVersions().engineVersion) + "'"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Scanner-init finished"), std::string::npos);
    // The start line is written once, although initialisation took more than one attempt.
    EXPECT_EQ(Count(log, "Scanner-init started"), 1u);
    EXPECT_FALSE(scanner.DescribeNotReady(&reason, 0));
    EXPECT_EQ(StoreValue("modules/vdb"), "04.03.2026 05:06:07 (3)");
    EXPECT_EQ(StoreValue("modules/zorvekq7"), scanner.GetVersions().engineVersion);
    // The first engine version on a fresh tree is no update: no alert.
    EXPECT_EQ(Count(tree.GlobalLog(), "Module 'zorvekq7'"), 0u) << tree.GlobalLog();
    // A second configuration starts no more threads.
    scanner.ApplyConfiguration();
    // The count stays at the 2 set at the beginning.
    EXPECT_EQ(scanner.GetRunningThreadCount(), 2u);
    EXPECT_EQ(Count(tree.GlobalLog(), "Scanner-init started"), 1u);
}

TEST_F(ScannerTest, ReloadBringsANewSignatureWhileScansRun) {
    tree.WriteDatabase(enginetree::SignatureList(1, ""));
    TestScanner scanner(tree.install.c_str());
    Start(&scanner);
    // The database on disk is the one already loaded, so the reload returns false.
    EXPECT_FALSE(scanner.ReloadVirusDatabase());  // nothing new
    EXPECT_EQ(ScanBuffer(scanner, kMarker).verdict, ScanVerdict::Clean);

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, scans{0};
    std::vector<std::thread> load;
    for (int t = 0; t < 4; t++) {
        load.emplace_back([&] {
            while (!stop) {
                // Both databases contain the test virus, so a miss at any moment would mean that a
                // scan ran while no complete database was in use.
                if (ScanBuffer(scanner, kEicar).verdict != ScanVerdict::Infected) wrong++;
                scans++;
            }
        });
    }
    while (scans < 20) std::this_thread::yield();
    // Written and loaded while four threads keep scanning; version 2 adds signature 4242 for the
    // marker.
    tree.WriteDatabase(enginetree::SignatureList(2, enginetree::PatternLine(4242, "Test.Reload.Marker", kMarker)));
    EXPECT_TRUE(scanner.ReloadVirusDatabase());
    // Twenty more scans have to finish after this point, so the new database is used under load
    // before the threads stop.
    const int atReload = scans;
    while (scans < atReload + 20) std::this_thread::yield();
    stop = true;
    for (std::thread& t : load) t.join();
    EXPECT_EQ(wrong.load(), 0);

    // The prefix moves the marker off the start of the buffer, so the pattern has to be found
    // inside the content.
    ScannerOutcome o = ScanBuffer(scanner, std::string("prefix ") + kMarker);
    EXPECT_EQ(o.verdict, ScanVerdict::Infected);
    EXPECT_EQ(o.name, "Test.Reload.Marker");
    EXPECT_EQ(o.signatureId, 4242u);
    const std::string log = tree.GlobalLog();
    const std::string line = "new scanmoduleversion: " + std::string(scanner.GetVersions().engineVersion) +
                             ", vdb_old: 04.03.2026 05:06:07 (1), vdb_new: 04.03.2026 05:06:07 (2)";
    EXPECT_EQ(Count(log, line), 1u) << log;
    EXPECT_NE(log.find("vdb_old: 04.03.2026 05:06:07 (1)"), std::string::npos);
    EXPECT_EQ(StoreValue("modules/vdb"), "04.03.2026 05:06:07 (2)");
    // The new database now counts as known: a second reload does nothing and adds no log line.
    EXPECT_FALSE(scanner.ReloadVirusDatabase());
    EXPECT_EQ(Count(tree.GlobalLog(), "new scanmoduleversion"), 1u);
}

TEST_F(ScannerTest, FindingGoesToTheLogsTheAlertAndTheStore) {
    tree.WriteDatabase(enginetree::SignatureList(1, ""));
    TestScanner scanner(tree.install.c_str());
    Start(&scanner);
    FakeSession session;
    // A process-wide total, so its growth is checked and not its value.
    const u64 viruses = ConnectionStats::Counters().viruses;
    // Two identical findings in quick succession, to show that neither the logs nor the store
    // merge them.
    for (int i = 0; i < 2; i++) {
        ScanJob job;
        job.requestContext = &session;
        job.resourceName.SetCStr("http://server.test/eicar.com");
        job.destination.SetIPv4(0x7F000002, 80);
        job.data = kEicar;
        // Leaves out the literal's terminating zero, which is not part of the content.
        job.length = sizeof kEicar - 1;
        scanner.ScanMemory(&job);
        EXPECT_TRUE(job.result.IsInfected());
    }
    EXPECT_EQ(ConnectionStats::Counters().viruses, viruses + 2);
    const std::string global = tree.GlobalLog();
    EXPECT_EQ(Count(global, "Scanner: Found virus 'EICAR-Test-File', sigid 1000 in file <memory>"), 2u) << global;
    EXPECT_NE(global.find("virus-name: EICAR-Test-File"), std::string::npos) << global;
    EXPECT_NE(global.find("user: 127.0.0.1:40001"), std::string::npos) << global;
    // The proxy log shows the client without its port and the destination with it; 0x7F000002 is
    // 127.0.0.2.
    EXPECT_EQ(Count(tree.ProxyLog(),
                    "Infection blocked: \"EICAR-Test-File\" (sigid 1000) \"http://server.test/eicar.com\" "
                    "127.0.0.1 127.0.0.2:80"),
              2u)
        << tree.ProxyLog();

    // One record per finding, also within one second.
    std::string store = ReadText(tree.install + "vxstore.dat");
    EXPECT_EQ(Count(store, "virusname EICAR-Test-File"), 2u) << store;
    EXPECT_EQ(Count(store, "virusid 1000-0"), 2u);
    EXPECT_EQ(Count(store, "filename http://server.test/eicar.com"), 2u);
    EXPECT_EQ(Count(store, "server http_8080"), 2u);
    EXPECT_EQ(Count(store, "source 127.0.0.1:40001"), 2u);
    EXPECT_EQ(Count(store, "destination 127.0.0.2:80"), 2u);
}

TEST_F(ScannerTest, SignatureOneIsClearedOnlyOnTheVendorUpdateHost) {
    tree.WriteDatabase(enginetree::SignatureList(1, enginetree::PatternLine(1, "Test.Cab.False", "CABSIG")));
    TestScanner scanner(tree.install.c_str());
    Start(&scanner);
    struct Case {
        const char* url;
        bool cleared;
    } cases[] = {
        {"http://download.windowsupdate.com/msdownload/update.cab", true},
        {"HTTP://Download.WindowsUpdate.COM:80/x.cab", true},
        {"download.windowsupdate.com/x.cab", true},
        {"http://download.windowsupdate.com:8080/x.cab", false},
        {"http://evil.test/download.windowsupdate.com/x.cab", false},
        {"http://evil.test/?h=download.windowsupdate.com", false},
        {"http://download.windowsupdate.com.evil.test/x.cab", false},
        {"http://download.windowsupdate.com@evil.test/x.cab", false},
        {"http://evil.test@download.windowsupdate.com/x.cab", true},
        {"ftp://download.windowsupdate.com/x.cab", false},
    };
    const std::string before = tree.GlobalLog();
    for (const Case& c : cases) {
        // The rule is checked by itself and then through a scan, so a failure shows which of the
        // two went wrong.
        EXPECT_EQ(IsVendorUpdateDownload(c.url), c.cleared) << c.url;
        ScanJob job;
        job.resourceName.SetCStr(c.url);
        job.data = "CABSIG";
        job.length = 6;
        scanner.ScanMemory(&job);
        EXPECT_EQ(job.result.IsInfected(), !c.cleared) << c.url;
        EXPECT_EQ(job.result.verdict, c.cleared ? ScanVerdict::Clean : ScanVerdict::Infected) << c.url;
    }
    // Never reported either way.
    EXPECT_EQ(Count(tree.GlobalLog(), "Found virus"), Count(before, "Found virus"));
}

TEST_F(ScannerTest, SigQAFollowsTheConfiguration) {
    tree.WriteDatabase(enginetree::SignatureList(1, ""));
    TestScanner scanner(tree.install.c_str());
    Start(&scanner);
    EXPECT_FALSE(scanner.GetEngine().IsSigQAActive());
    // Replacing the snapshot is not enough; the running engine switches when the configuration is
    // applied, in both directions and without a restart.
    InstallSnapshot(true, tree.install + "tmp/");
    scanner.ApplyConfiguration();
    EXPECT_TRUE(scanner.GetEngine().IsSigQAActive());
    InstallSnapshot(false, tree.install + "tmp/");
    scanner.ApplyConfiguration();
    EXPECT_FALSE(scanner.GetEngine().IsSigQAActive());
}

}  // namespace

namespace {

// A failed attempt is followed by another after the retry interval even
// when no update sets the gate.
TEST_F(ScannerTest, FailedInitialisationIsRetriedAfterTheInterval) {
    TestScanner scanner(tree.install.c_str());
    scanner.SetThreadCount(1);
    // 100 ms, set before ApplyConfiguration so that the first failed attempt already waits this
    // long.
    scanner.SetRetryInterval(100);
    scanner.ApplyConfiguration();
    for (int i = 0; i < 400 && Count(tree.GlobalLog(), "Error initializing scanner: -1 - retrying") < 2; i++)
        usleep(50000);
    // At least two, since attempts go on while the log is being polled.
    EXPECT_GE(Count(tree.GlobalLog(), "Error initializing scanner: -1 - retrying"), 2u) << tree.GlobalLog();
    tree.WriteDatabase(enginetree::SignatureList(1, ""));
    // Nothing triggers a retry here; the next timed attempt has to find the database by itself.
    ASSERT_EQ(scanner.GetEngineReadyEvent().Wait(kReady), 1u) << tree.GlobalLog();
    EXPECT_EQ(ScanBuffer(scanner, kEicar).verdict, ScanVerdict::Infected);
}

}  // namespace

#if defined(VX_FILTRA_LIB) && defined(VX_MKFILTERDB)
namespace {

// The antispam binding loads after the engine; a new antispam.sdb is
// loaded by the reload (service command 136) with its log line and alert.
TEST_F(ScannerTest, AntispamLoadsAfterTheEngineAndReloadsOnCommand) {
    tree.WriteDatabase(enginetree::SignatureList(1, ""));
    std::filesystem::create_directories(tree.install + "antispam");
    // The library under test is linked in under the name the scanner loads, so the directory must
    // exist first.
    std::filesystem::create_symlink(VX_FILTRA_LIB, tree.install + "antispam/filtra_l64.so");
    // Compiles a small rule text into a database with the given serial. It is built under another
    // name and moved into place in the same directory, so the scanner never meets a half-written
    // file.
    auto build = [&](int serial) {
        WriteText(tree.install + "asdb.txt", "version " + std::to_string(serial) +
                                                 "\nbuilt 2025-03-04 05:06:07\nrule 5 -7 NESTED_MESSAGE\n");
        std::string out;
        return RunCommandOutput(std::string(VX_MKFILTERDB) + " '" + tree.install + "asdb.txt' '" + tree.install +
                                    "antispam/new.sdb' && mv '" + tree.install + "antispam/new.sdb' '" +
                                    tree.install + "antispam/antispam.sdb'",
                                &out) == 0;
    };
    ASSERT_TRUE(build(1));
    TestScanner scanner(tree.install.c_str());
    Start(&scanner);
    ASSERT_TRUE(scanner.GetAntispam().HasEngine());
    // Copied before the reload, since the log line must name the old text next to the new one.
    const std::string old = scanner.GetAntispam().GetDatabaseText();
    EXPECT_NE(old.find("(1)"), std::string::npos) << old;
    ASSERT_TRUE(build(2));
    EXPECT_TRUE(scanner.ReloadAntispamDatabase());
    const std::string now = scanner.GetAntispam().GetDatabaseText();
    EXPECT_NE(now.find("(2)"), std::string::npos) << now;
    const std::string log = tree.GlobalLog();
    EXPECT_EQ(Count(log, "new asmoduleversion: " + std::string(scanner.GetAntispam().GetModuleVersionText()) +
                             ", sdb_old: " + old + ", sdb_new: " + now),
              1u)
        << log;
    EXPECT_NE(log.find("Antispam-Database from ZORVEK Kestrane"), std::string::npos) << log;
    EXPECT_EQ(StoreValue("modules/sdb"), now);
}

}  // namespace
#endif
