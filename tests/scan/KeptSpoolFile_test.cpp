// The spool file a download thread keeps between its downloads, attacked
// as a hostile origin would: bodies cut off in the middle, an EICAR string
// of which only the stale tail of the kept file holds the second half,
// executables and 206 answers after longer infected bodies, a scan that
// outlasts its wait, stream scans of the scanner on the same thread, spool
// writes that fail, and threads that download at once. Every body is
// judged by its own bytes alone; the kept file never lends a verdict or a
// byte to the next body, and a file that cannot hold a body is given back.

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "core/strings/WordPool.h"
#include "core/winport/ThreadClock.h"
#include "streams/stream/CMyStreamBuf.h"

#include "PipelineHarness.h"

namespace {

using enginetree::Count;
using enginetree::kEicar;
using pipelinetest::Content;
using pipelinetest::Fetched;
using pipelinetest::PipelineTest;
using pipelinetest::Sha256;
using pipelinetest::TestScanner;

const std::string kKeptPdf = "%PDF-1.4\n";
const std::string kKeptMz = "MZ\x90";
constexpr size_t kEicarLength = sizeof kEicar - 1;
// Where a body that ends in the first part of the EICAR string cuts it.
constexpr size_t kSplit = 34;

// data with the EICAR string at `at`.
std::string Infected(std::string data, size_t at) {
    data.replace(at, kEicarLength, kEicar);
    return data;
}

// size bytes that begin with lead and end in the first kSplit bytes of the
// EICAR string: together with the rest of the string at size in a longer
// file, the engine would find it.
std::string EndsInHalfAnEicar(const std::string& lead, size_t size) {
    std::string data = Content(lead, size);
    data.replace(size - kSplit, kSplit, kEicar, kSplit);
    return data;
}

class KeptSpoolFileTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        reuseSpoolFile = true;
        DropThreadSpoolFile();
        // The verdict comes long before a time-out would trickle more of
        // the tail, also on a loaded machine.
        g_globalSettings.sendChunkInterval = 10000;
    }
    void TearDown() override {
        DropThreadSpoolFile();
        PipelineTest::TearDown();
    }

    // Cut: the origin breaks the body off. ClientGone: the client goes
    // away in the middle of the body; GoneAtVerdict: once the session waits
    // for the verdict of an infected body, which its end still records.
    enum class Expect { Clean, Refused, Allowed, Cut, ClientGone, GoneAtVerdict };
    struct Step {
        std::string name;
        std::string route;
        std::string data;
        Expect expect;
    };

    // Fetches each step on this thread, checks its outcome against its own
    // bytes alone, and that the directory stays empty while the thread
    // keeps its one file.
    void Run(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            Put(step.name, step.data);
            const size_t found = Count(tree.GlobalLog(), "Found virus");
            const bool abandoned = step.expect == Expect::ClientGone || step.expect == Expect::GoneAtVerdict;
            Fetched f;
            if (abandoned)
                Abandon(step.route + step.name, step.data.size(), step.expect == Expect::GoneAtVerdict);
            else
                f = Fetch(step.route + step.name, step.expect == Expect::Allowed ? 1 : 0);
            switch (step.expect) {
                case Expect::Clean:
                    EXPECT_EQ(f.marker, kResultNone);
                    EXPECT_EQ(f.error, "");
                    EXPECT_EQ(f.scanState, kScanStateDone);
                    EXPECT_EQ(Sha256(f.body), Sha256(step.data));
                    break;
                case Expect::Refused:
                    EXPECT_EQ(f.marker, kResultInfected);
                    EXPECT_EQ(f.signatureName, "EICAR-Test-File");
                    EXPECT_LT(f.body.size(), step.data.size());
                    EXPECT_TRUE(step.data.compare(0, f.body.size(), f.body) == 0) << "not a prefix of the body";
                    break;
                case Expect::Allowed:
                    EXPECT_EQ(f.marker, kResultNone);
                    EXPECT_EQ(f.scanState, kScanStateInfected);
                    EXPECT_EQ(f.signatureName, "EICAR-Test-File");
                    EXPECT_EQ(Sha256(f.body), Sha256(step.data));
                    break;
                case Expect::Cut:
                    EXPECT_NE(f.error, "");
                    EXPECT_LT(f.body.size(), step.data.size());
                    break;
                case Expect::ClientGone:
                case Expect::GoneAtVerdict:
                    break;
            }
            const bool infected = step.expect == Expect::Refused || step.expect == Expect::Allowed ||
                                  step.expect == Expect::GoneAtVerdict;
            EXPECT_EQ(Count(tree.GlobalLog(), "Found virus"), found + (infected ? 1 : 0)) << tree.GlobalLog();
            EXPECT_TRUE(SpoolFiles().empty());
            EXPECT_EQ(UnnamedSpoolFiles().size(), 1u);
            // The finished session keeps no disk: the kept file is empty.
            EXPECT_EQ(UnnamedSpoolBytes(), 0u);
        }
    }

    // One session over path whose client goes away after the first piece
    // past half of the size bytes, or once the session waits for the
    // verdict (atVerdict); the session ends there.
    void Abandon(const std::string& path, size_t size, bool atVerdict) {
        ProtoGW gateway;
        Prepare(gateway.request, path);
        ConnectionInfo connection;
        Cache::Session session(&cache, &gateway, &gateway.request, nullptr, gateway.buffer, ProtoGW::kBufferSize, 9);
        ASSERT_EQ(session.openResource(&connection, false, &gateway, 0), kOpenBody);
        size_t served = 0;
        while (atVerdict ? session.scanState != kScanStateRunning : served <= size / 2) {
            const u8* data = nullptr;
            const i32 n = session.Read(&data);
            ASSERT_GT(n, 0) << served;
            served += static_cast<size_t>(n);
        }
    }
};

// Longer infected bodies, cut ones, ones whose client went away, and the
// ones after them: a cut body leaves its partial bytes in front of the
// infected body's tail; a body
// that ends in the first half of an EICAR string whose second half lies
// right behind it in the kept file is clean, on the plain, the chunked
// (from memory to the file) and the executable path; 206 answers and a
// body at the memory limit are judged by their own bytes.
TEST_F(KeptSpoolFileTest, StaleBytesBehindTheBodyNeverCount) {
    StartScanner();
    const size_t size = 2 << 20;
    const size_t at = size - 5000;
    const size_t limit = Cache::Session::kMemorySpoolLimit;
    const size_t deep = 400000;  // past the memory spool
    Run({
        {"bad-long", "/f/", Infected(Content(kKeptPdf, size), at), Expect::Refused},
        {"cut", "/badchunk/", Content(kKeptPdf, 1500000), Expect::Cut},
        {"split", "/f/", EndsInHalfAnEicar(kKeptPdf, at + kSplit), Expect::Clean},
        {"bad-long-2", "/f/", Infected(Content(kKeptPdf, size + 1), at), Expect::Refused},
        {"split-exe", "/f/", EndsInHalfAnEicar(kKeptMz, at + kSplit), Expect::Clean},
        {"gone-mid", "/f/", Infected(Content(kKeptPdf, size + 4), at), Expect::ClientGone},
        {"gone-at-verdict", "/chunked/", Infected(Content(kKeptPdf, size + 5), at), Expect::GoneAtVerdict},
        {"split-after-gone", "/f/", EndsInHalfAnEicar(kKeptPdf, at + kSplit), Expect::Clean},
        {"allowed", "/f/", Infected(Content(kKeptPdf, size + 2), deep), Expect::Allowed},
        {"at-limit", "/chunked/", Content(kKeptPdf, limit), Expect::Clean},
        {"split-chunked", "/chunked/", EndsInHalfAnEicar(kKeptPdf, deep + kSplit), Expect::Clean},
        {"bad-long-3", "/chunked/", Infected(Content(kKeptPdf, size + 3), deep), Expect::Refused},
        {"split-206", "/always206/", EndsInHalfAnEicar(kKeptPdf, deep + kSplit), Expect::Clean},
        {"bad-206", "/always206/", Infected(Content(kKeptPdf, limit + 100), limit - 50), Expect::Refused},
    });
    EXPECT_EQ(Count(tree.GlobalLog(), "move failed"), 0u) << tree.GlobalLog();
}

// A scan that outlasts its wait goes on after the body was relayed; the
// thread's next download starts only once that scan has ended, and each
// verdict stays with its own URL: the late one of a clean executable that
// ends in half an EICAR string in front of a stale infected tail is clean,
// the late one of an infected executable is remembered for it alone.
TEST_F(KeptSpoolFileTest, ALateVerdictBelongsToItsOwnBody) {
    StartScanner();
    const size_t size = 1 << 20;
    const size_t at = size - 5000;
    struct Case {
        const char* name;
        std::string data;
        bool infected;
    } cases[] = {
        {"late-split.exe", EndsInHalfAnEicar(kKeptMz, at + kSplit), false},
        {"late-bad.exe", Infected(Content(kKeptMz, 300000), 200000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_globalSettings.sendChunkInterval = 10000;
        Run({{std::string("before-") + c.name, "/f/", Infected(Content(kKeptPdf, size), at), Expect::Refused}});
        g_globalSettings.sendChunkInterval = 5;

        // An engine that is loaded but whose scan threads start only once
        // the session has given up waiting.
        TestScanner stuck(tree.install.c_str());
        ScanEngineVersions versions;
        ASSERT_EQ(stuck.GetEngine().Load(&versions), 0);
        stuck.GetEngineReadyEvent().Set();
        Cache waiting(&pool, &stuck);
        waiting.SetTempDirectory((tree.install + "tmp/").c_str());
        waiting.SetScanWaitLimit(200);
        Put(c.name, c.data);
        const size_t relayed = Count(tree.ProxyLog(), "relayed not scanned");
        const size_t found = Count(tree.GlobalLog(), "Found virus");
        std::thread release([&] {
            for (int i = 0; i < 3000 && Count(tree.ProxyLog(), "relayed not scanned") == relayed; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stuck.SetThreadCount(1);
            stuck.ApplyConfiguration();
        });
        Fetched f = Fetch(std::string("/f/") + c.name, 0, nullptr, &waiting);
        release.join();
        EXPECT_EQ(Sha256(f.body), Sha256(c.data));
        EXPECT_EQ(Count(tree.GlobalLog(), "Found virus"), found + (c.infected ? 1 : 0)) << tree.GlobalLog();
        UrlQuery query;
        FString_G url;
        url.SetCStr(Url(std::string("/f/") + c.name).c_str());
        query.SetUrl(url);
        waiting.GetUrlTable().Lookup(query, GetTickMs());
        EXPECT_EQ(std::string(query.name.CStr()), c.infected ? "EICAR-Test-File" : "");
        EXPECT_TRUE(SpoolFiles().empty());
        EXPECT_EQ(UnnamedSpoolFiles().size(), 1u);
    }
    g_globalSettings.sendChunkInterval = 10000;
    Run({{"after", "/f/", Content(kKeptPdf, 300000), Expect::Clean}});
}

// The scanner's stream scans spool through a file of the thread's name in
// the temporary directory itself; run on a download thread between its
// downloads, neither sees the other's bytes or verdict.
TEST_F(KeptSpoolFileTest, StreamScansBetweenDownloadsKeepTheirOwnBytes) {
    StartScanner();
    const size_t size = 1 << 20;
    auto scanStream = [&](const std::string& bytes) {
        CMyStreamBuf stream(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
        stream.Write(bytes.data(), static_cast<u32>(bytes.size()));
        ScanJob job;
        job.resourceName.SetCStr("stream");
        job.data = &stream;
        scanner.ScanResource(&job);
        return job.result.verdict;
    };
    Run({{"bad-long", "/f/", Infected(Content(kKeptPdf, size), size - 5000), Expect::Refused}});
    EXPECT_EQ(scanStream(Content(kKeptPdf, 200000)), ScanVerdict::Clean);
    EXPECT_EQ(scanStream(Infected(Content(kKeptPdf, 200000), 150000)), ScanVerdict::Infected);
    Run({{"clean", "/f/", Content(kKeptPdf, 300000), Expect::Clean},
         {"bad", "/chunked/", Infected(Content(kKeptPdf, 600000), 500000), Expect::Refused}});
    EXPECT_EQ(scanStream(Content(kKeptPdf, 700000)), ScanVerdict::Clean);
    Run({{"clean-2", "/f/", Content(kKeptPdf, 300001), Expect::Clean}});
    std::vector<std::string> left;
    if (DIR* d = opendir((tree.install + "tmp").c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "content-", 8) == 0) left.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left.front();
}

// The spool file that cannot take the whole body is closed, its disk given
// back, and the next download makes a new one; a kept file that is only
// written over takes a body where a new one could not grow.
TEST_F(KeptSpoolFileTest, AFileThatCannotTakeTheBodyIsGivenBack) {
    StartScanner();
    Run({{"big", "/f/", Content(kKeptPdf, 3 << 20), Expect::Clean}});
    struct FileSizeLimit {
        rlimit saved{};
        sighandler_t handler;
        explicit FileSizeLimit(rlim_t bytes) {
            // Beyond the limit a write fails instead of ending the process.
            handler = signal(SIGXFSZ, SIG_IGN);
            getrlimit(RLIMIT_FSIZE, &saved);
            rlimit low = saved;
            low.rlim_cur = bytes;
            setrlimit(RLIMIT_FSIZE, &low);
        }
        ~FileSizeLimit() {
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, handler);
        }
    };
    struct Case {
        const char* name;
        std::string data;
        const char* error;
    } cases[] = {
        // Relayed whole as not scanned, the ring still holding its tail.
        {"over.pdf", Content(kKeptPdf, 2 << 20), ""},
        // Served from the file only: the transfer ends.
        {"over.exe", Content(kKeptMz, 2 << 20), "Cannot write temporary file"},
    };
    // The origin's files are written whole before the limit.
    for (const Case& c : cases) Put(c.name, c.data);
    {
        FileSizeLimit limit(1 << 20);
        Run({{"within", "/f/", Infected(Content(kKeptPdf, 700000), 600000), Expect::Refused}});
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const size_t alerts = Count(tree.ProxyLog(), "Cannot write temporary file");
            Fetched f = Fetch(std::string("/f/") + c.name);
            EXPECT_GT(Count(tree.ProxyLog(), "Cannot write temporary file"), alerts) << tree.ProxyLog();
            EXPECT_EQ(f.error, c.error);
            if (f.error.empty()) {
                EXPECT_EQ(f.scanState, kScanStateDone);
                EXPECT_EQ(Sha256(f.body), Sha256(c.data));
            }
            EXPECT_TRUE(UnnamedSpoolFiles().empty());
            EXPECT_TRUE(SpoolFiles().empty());
        }
    }
    const std::string again = Content(kKeptPdf, 500000);
    Put("again", again);
    Fetched f = Fetch("/f/again");
    EXPECT_TRUE(f.tempSeen) << "a new spool file";
    EXPECT_EQ(Sha256(f.body), Sha256(again));
    EXPECT_EQ(UnnamedSpoolFiles().size(), 1u);
}

// A body past the keep limit, written over a kept file or into a new one,
// leaves its file closed: the thread keeps no more than the limit, and its
// next download makes a new file.
TEST_F(KeptSpoolFileTest, AFileOverTheKeepLimitIsClosed) {
    StartScanner();
    const size_t over = kThreadSpoolFileKeepLimit + 4096;
    const std::string large = Content(kKeptPdf, over);
    Put("large", large);
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "over a kept file" : "in a new file");
        if (kept) Run({{"first", "/f/", Content(kKeptPdf, 1 << 20), Expect::Clean}});
        Fetched f = Fetch("/f/large");
        EXPECT_EQ(f.tempSeen, !kept);
        EXPECT_EQ(f.scanState, kScanStateDone);
        EXPECT_EQ(Sha256(f.body), Sha256(large));
        EXPECT_TRUE(UnnamedSpoolFiles().empty());
        EXPECT_TRUE(SpoolFiles().empty());
    }
    const std::string next = Content(kKeptPdf, 300000);
    Put("next", next);
    Fetched f = Fetch("/f/next");
    EXPECT_TRUE(f.tempSeen);
    EXPECT_EQ(Sha256(f.body), Sha256(next));
    EXPECT_EQ(UnnamedSpoolFiles().size(), 1u);
}

// The spool directory removed while the thread keeps its file: the kept
// file has no name to lose, its downloads are scanned as before (the
// executable's included, which has no name to move either), and nothing
// makes the directory again.
TEST_F(KeptSpoolFileTest, TheDirectoryGoneWhileTheThreadKeepsItsFile) {
    StartScanner();
    const size_t size = 1 << 20;
    Run({{"first", "/f/", Content(kKeptPdf, size), Expect::Clean}});
    const std::string directory = tree.install + "tmp/scan";
    ASSERT_EQ(rmdir(directory.c_str()), 0);
    Run({{"bad.exe", "/f/", Infected(Content(kKeptMz, size + 1), size - 5000), Expect::Refused},
         {"split.exe", "/f/", EndsInHalfAnEicar(kKeptMz, size - 5000 + kSplit), Expect::Clean},
         {"bad.pdf", "/chunked/", Infected(Content(kKeptPdf, 600000), 500000), Expect::Refused},
         {"clean.pdf", "/f/", Content(kKeptPdf, 300000), Expect::Clean}});
    struct stat st;
    EXPECT_NE(stat(directory.c_str(), &st), 0);
    EXPECT_EQ(Count(tree.GlobalLog(), "move failed"), 0u) << tree.GlobalLog();
}

// Threads that download at once each keep a file of their own: an
// infected body on one never shows in the other's clean ones.
TEST_F(KeptSpoolFileTest, ThreadsKeepTheirFilesApart) {
    StartScanner();
    const size_t size = 1 << 20;
    const size_t at = size - 5000;
    for (int t = 0; t < 2; t++) {
        for (int round = 0; round < 3; round++) {
            const std::string id = std::to_string(t) + "-" + std::to_string(round);
            Put("bad-" + id, Infected(Content(kKeptPdf, size + 10 * t + round), at));
            Put("split-" + id, EndsInHalfAnEicar(kKeptPdf, at + kSplit));
        }
    }
    TheOrigin();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; round++) {
                const std::string id = std::to_string(t) + "-" + std::to_string(round);
                Fetched bad = Fetch("/f/bad-" + id);
                EXPECT_EQ(bad.marker, kResultInfected) << id;
                // The thread's own file holds the rest of the EICAR string
                // right behind this body.
                Fetched split = Fetch("/f/split-" + id);
                EXPECT_EQ(split.marker, kResultNone) << id;
                EXPECT_EQ(split.scanState, kScanStateDone) << id;
                EXPECT_EQ(split.error, "") << id;
            }
            // The end of a session thread.
            DropThreadSpoolFile();
            DestroyThreadStringPool();
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(UnnamedSpoolFiles().empty());
    EXPECT_TRUE(SpoolFiles().empty());
}

}  // namespace
