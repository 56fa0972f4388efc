// The download pipeline end to end: Cache::Session fetching from a python3
// origin on 127.0.0.1 through the real upstream client pool and HTTP client,
// scanning with the stand-in engine. Memory scans, spooled scans with the
// last 64 KiB held back, executables held back entirely, infected answers
// with their log lines, alert and store record, the URL memory, Range and
// 206 handling, the not-scanned policy, error answers and the spool files'
// rights and removal.

#include <algorithm>
#include <dirent.h>

#include <chrono>
#include <thread>

#include "core/strings/WordPool.h"
#include "core/winport/ThreadClock.h"
#include "service/upstream/HTTPclient.h"

#include "PipelineHarness.h"

namespace {

using enginetree::Count;
using enginetree::kEicar;
using pipelinetest::Content;
using pipelinetest::Fetched;
using pipelinetest::PipelineTest;
using pipelinetest::Sha256;
using pipelinetest::TestScanner;

constexpr size_t kHold = 65536;
const std::string kPdf = "%PDF-1.4\n";
const std::string kMz = "MZ\x90";

std::string Steps(const Fetched& f) {
    std::string out;
    for (const std::string& s : f.steps) out += s + " ";
    return out;
}

TEST_F(PipelineTest, EicarIsAnsweredInfectedWithLogAlertAndStoreRecord) {
    StartScanner();
    Put("eicar.com", kEicar);
    const u32 before = GetScanQueueCounters().done;
    Fetched f = Fetch("/f/eicar.com");
    EXPECT_EQ(f.open, kOpenBody);
    EXPECT_EQ(f.marker, kResultInfected);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.statusText, "Download denied");
    EXPECT_EQ(f.signatureName, "EICAR-Test-File");
    EXPECT_EQ(f.scanState, kScanStateInfected);
    // Scanned from memory while opening; the caller gets the answer text.
    EXPECT_EQ(f.stepsAtOpen, before + 1);
    EXPECT_EQ(f.body, "Resource infected - download denied.\n");
    EXPECT_FALSE(f.tempSeen);

    const std::string url = Url("/f/eicar.com");
    const std::string global = tree.GlobalLog();
    EXPECT_NE(global.find("Scanner: Found virus 'EICAR-Test-File', sigid 1000"), std::string::npos) << global;
    EXPECT_NE(global.find("virus-name: EICAR-Test-File"), std::string::npos) << global;  // the alert
    EXPECT_NE(global.find("resource: " + url), std::string::npos) << global;
    EXPECT_NE(tree.ProxyLog().find("Infection blocked: \"EICAR-Test-File\" (sigid 1000) \"" + url + "\""),
              std::string::npos)
        << tree.ProxyLog();
    const std::string store = ReadText(tree.install + "vxstore.dat");
    EXPECT_NE(store.find("virusfound"), std::string::npos) << store;
    EXPECT_NE(store.find("virusname EICAR-Test-File"), std::string::npos) << store;
    EXPECT_NE(store.find("filename " + url), std::string::npos) << store;
}

TEST_F(PipelineTest, RememberedInfectionIsAnsweredWithoutANewDownload) {
    StartScanner();
    Put("eicar.com", kEicar);
    ASSERT_EQ(Fetch("/f/eicar.com").marker, kResultInfected);
    const u32 scans = GetScanQueueCounters().done;
    Fetched again = Fetch("/f/eicar.com");
    EXPECT_EQ(again.open, kOpenBody);
    EXPECT_EQ(again.marker, kResultInfected);
    EXPECT_EQ(again.signatureName, "EICAR-Test-File");
    EXPECT_EQ(again.body, "Resource infected - download denied.\n");
    EXPECT_EQ(GetScanQueueCounters().done, scans);
    // The origin saw one request only.
    EXPECT_EQ(Fetch("/count/eicar.com").body, "1 -");

    // With infections allowed the remembered detection is reported and the
    // resource fetched as usual.
    Fetched allowed = Fetch("/f/eicar.com", 1);
    EXPECT_EQ(allowed.marker, kResultNone);
    EXPECT_EQ(allowed.body, kEicar);
    EXPECT_EQ(allowed.signatureName, "EICAR-Test-File");
}

TEST_F(PipelineTest, SmallScannableBodyIsScannedAtOnceFromMemory) {
    StartScanner();
    const std::string pdf = Content(kPdf, 40000);
    Put("doc.pdf", pdf);
    const u32 before = GetScanQueueCounters().done;
    Fetched f = Fetch("/f/doc.pdf");
    EXPECT_EQ(f.open, kOpenBody);
    // The verdict is there before the first byte reaches the caller.
    EXPECT_EQ(f.scanStateAtOpen, kScanStateDone);
    EXPECT_EQ(f.stepsAtOpen, before + 1);
    EXPECT_FALSE(f.tempSeen);
    ASSERT_EQ(f.steps.size(), 1u) << Steps(f);
    EXPECT_EQ(f.steps[0], "buffer");
    EXPECT_EQ(Sha256(f.body), Sha256(pdf));
    EXPECT_EQ(f.marker, kResultNone);
}

TEST_F(PipelineTest, LargeBodyStreamsThroughTheSpoolFileWithTheLast64KiBHeld) {
    StartScanner();
    // The default interval: the verdict comes long before a time-out would
    // trickle more of the tail, also on a loaded machine.
    g_globalSettings.sendChunkInterval = 10000;
    const size_t size = 1 << 20;
    const std::string pdf = Content(kPdf, size);
    Put("big.pdf", pdf);
    Fetched f = Fetch("/f/big.pdf");
    ASSERT_EQ(f.open, kOpenBody);
    EXPECT_TRUE(f.tempSeen);
    EXPECT_EQ(f.tempMode, 0600u);
    ASSERT_GE(f.steps.size(), 2u) << Steps(f);
    EXPECT_EQ(f.steps[0], "readBytes_scan_tunnel") << Steps(f);
    EXPECT_EQ(f.steps[1], "scan_wait") << Steps(f);
    // Everything but the last 64 KiB went out while the body arrived; of
    // those, at most the trickle before the verdict.
    EXPECT_LE(f.servedBeforeScan, size - kHold);
    EXPECT_GE(f.servedBeforeScan, size - 2 * kHold);
    EXPECT_LE(f.servedBeforeVerdict, size - kHold + 120);
    EXPECT_EQ(Sha256(f.body), Sha256(pdf));
    EXPECT_EQ(f.scanState, kScanStateDone);
    EXPECT_TRUE(SpoolFiles().empty());

    // Infected: the client never gets the held-back tail.
    Fetched b = FetchRefused("bad.pdf", kPdf, size, size / 2);
    EXPECT_LE(b.body.size(), size - kHold + 120);
    EXPECT_TRUE(SpoolFiles().empty());
}

// A relayed body within the memory spool's size is scanned from memory
// (no spool file); a longer declared one goes to the file at once, and one
// of unknown length moves there once it grows past the limit. Either way
// the last 64 KiB wait for the verdict, and EICAR in the first or the last
// block keeps the tail from the client.
TEST_F(PipelineTest, SmallRelayedBodiesAreScannedFromMemoryLargerOnesFromTheFile) {
    StartScanner();
    g_globalSettings.sendChunkInterval = 10000;
    const size_t limit = Cache::Session::kMemorySpoolLimit;
    struct Case {
        const char* name;
        const char* route;
        size_t size;
        bool spoolFile;
        bool fromMemory;
    } cases[] = {
        {"m100k.pdf", "/f/", 100 << 10, false, true},
        {"mlimit.pdf", "/f/", limit, false, true},
        {"mover.pdf", "/f/", limit + 1, true, false},
        {"c100k.pdf", "/chunked/", 100 << 10, false, true},
        {"c600k.pdf", "/chunked/", 600 << 10, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = Content(kPdf, c.size);
        Put(c.name, data);
        Fetched f = Fetch(std::string(c.route) + c.name);
        EXPECT_EQ(f.tempSeen, c.spoolFile);
        ASSERT_FALSE(f.steps.empty());
        EXPECT_EQ(f.steps[0], "readBytes_scan_tunnel") << Steps(f);
        EXPECT_EQ(Sha256(f.body), Sha256(data));
        EXPECT_LE(f.servedBeforeVerdict, c.size - kHold + 120);
        // Scanned from memory on this thread, the verdict is in when the
        // body ends: no trickle before it. A body of known length ends with
        // the read that completed it, and what that read brought waits the
        // moment the scan takes, to go out with the held-back tail.
        if (c.fromMemory) {
            EXPECT_LE(f.servedBeforeVerdict, c.size - kHold);
            EXPECT_EQ(std::count(f.pieces.begin(), f.pieces.end(), size_t{120}), 0) << Steps(f);
        }
        if (std::string(c.name) == "m100k.pdf") {
            EXPECT_EQ(f.servedBeforeVerdict, 0u);
        }
        EXPECT_EQ(f.scanState, kScanStateDone);
        EXPECT_TRUE(SpoolFiles().empty());

        for (const size_t at : {size_t{10}, c.size - 1000}) {
            std::string bad = data;
            bad.replace(at, sizeof enginetree::kEicar - 1, enginetree::kEicar);
            const std::string name = std::to_string(at) + "-" + c.name;
            Put(name, bad);
            const size_t reportsBefore = Count(tree.GlobalLog(), "Found virus");
            const size_t memoryBefore = Count(tree.GlobalLog(), "in file <memory>");
            Fetched b = Fetch(std::string(c.route) + name);
            EXPECT_EQ(b.last, -1) << at;
            EXPECT_EQ(b.marker, kResultInfected) << at;
            EXPECT_EQ(b.signatureName, "EICAR-Test-File") << at;
            EXPECT_LE(b.body.size(), c.size - kHold + (c.fromMemory ? 0 : 120)) << at;
            EXPECT_TRUE(bad.compare(0, b.body.size(), b.body) == 0) << at << ": not a prefix of the body";
            EXPECT_EQ(Count(tree.GlobalLog(), "Found virus"), reportsBefore + 1) << at;
            EXPECT_EQ(Count(tree.GlobalLog(), "in file <memory>"), memoryBefore + (c.fromMemory ? 1 : 0)) << at;
            EXPECT_TRUE(SpoolFiles().empty()) << at;
        }
    }
}

// The relay ring and memory spool are reused from one download to the
// next: a body never carries a verdict or bytes of the one before it, also
// when the one before was longer and infected past the new body's end.
TEST_F(PipelineTest, ReusedSpoolMemoryHoldsOnlyTheCurrentBody) {
    StartScanner();
    g_globalSettings.sendChunkInterval = 10000;
    const size_t limit = Cache::Session::kMemorySpoolLimit;
    std::string longBad = Content(kPdf, limit);
    longBad.replace(limit - 1000, sizeof enginetree::kEicar - 1, enginetree::kEicar);
    const std::string shortClean = Content(kPdf, 100 << 10);
    std::string shortBad = Content(kPdf, 90 << 10);
    shortBad.replace(20000, sizeof enginetree::kEicar - 1, enginetree::kEicar);
    // Infected addresses are remembered and answered without a download:
    // every round uses names of its own.
    int round = 0;
    for (const char* route : {"/f/", "/chunked/", "/f/", "/chunked/"}) {
        const std::string tag = std::to_string(round++);
        SCOPED_TRACE(std::string(route) + " round " + tag);
        Put("long-bad" + tag, longBad);
        Put("short-clean" + tag, shortClean);
        Put("short-bad" + tag, shortBad);
        Fetched bad = Fetch(route + ("long-bad" + tag));
        EXPECT_EQ(bad.marker, kResultInfected);
        Fetched clean = Fetch(route + ("short-clean" + tag));
        EXPECT_FALSE(clean.tempSeen);
        EXPECT_EQ(clean.marker, kResultNone);
        EXPECT_EQ(clean.scanState, kScanStateDone);
        EXPECT_EQ(Sha256(clean.body), Sha256(shortClean));
        Fetched again = Fetch(route + ("short-bad" + tag));
        EXPECT_EQ(again.marker, kResultInfected);
        EXPECT_EQ(again.signatureName, "EICAR-Test-File");
        EXPECT_TRUE(shortBad.compare(0, again.body.size(), again.body) == 0) << "not a prefix of the body";
    }
    EXPECT_GE(cache.GetSpoolPool().IdleCount(), 1u) << "the spool memory went back for reuse";
    EXPECT_GE(cache.GetRingPool().IdleCount(), 1u) << "the ring went back for reuse";
}

// A thread keeps its spool file open, with no name, for its next
// download. A body never carries a verdict or bytes of the one before it,
// also when that one was longer and infected past the new body's end; an
// executable (held back whole) and a body longer than the kept file work
// alike; the directory stays empty, and the file goes with its thread.
TEST_F(PipelineTest, SpoolFileKeptByTheThreadHoldsOnlyTheCurrentBody) {
    StartScanner();
    g_globalSettings.sendChunkInterval = 10000;
    reuseSpoolFile = true;
    DropThreadSpoolFile();
    ASSERT_TRUE(UnnamedSpoolFiles().empty());
    const size_t limit = Cache::Session::kMemorySpoolLimit;
    auto infected = [](std::string data, size_t at) {
        data.replace(at, sizeof kEicar - 1, kEicar);
        return data;
    };
    const std::string longBad = infected(Content(kPdf, 1 << 20), (1 << 20) - 1000);
    const std::string shortClean = Content(kPdf, limit + 4096);
    const std::string shortBad = infected(Content(kPdf, limit + 2048), 20000);
    const std::string exeClean = Content(kMz, 600 << 10);
    const std::string longClean = Content(kPdf, 3 << 20);
    struct Step {
        const char* name;
        const std::string& data;
        const char* route;
        bool infected;
    } steps[] = {
        {"long-bad", longBad, "/f/", true},
        {"short-clean", shortClean, "/f/", false},
        {"short-bad", shortBad, "/chunked/", true},
        {"exe-clean", exeClean, "/f/", false},
        {"long-clean", longClean, "/chunked/", false},
        {"short-clean-again", shortClean, "/chunked/", false},
    };
    bool first = true;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Put(step.name, step.data);
        Fetched f = Fetch(std::string(step.route) + step.name);
        // Only the first download creates a file under the thread's name.
        EXPECT_EQ(f.tempSeen, first);
        first = false;
        if (step.infected) {
            EXPECT_EQ(f.marker, kResultInfected);
            EXPECT_EQ(f.signatureName, "EICAR-Test-File");
            EXPECT_TRUE(step.data.compare(0, f.body.size(), f.body) == 0) << "not a prefix of the body";
            EXPECT_LT(f.body.size(), step.data.size());
        } else {
            EXPECT_EQ(f.marker, kResultNone);
            EXPECT_EQ(f.scanState, kScanStateDone);
            EXPECT_EQ(Sha256(f.body), Sha256(step.data));
        }
        EXPECT_TRUE(SpoolFiles().empty());
        // The kept file, and no descriptor of it left behind by the scan.
        EXPECT_EQ(UnnamedSpoolFiles().size(), 1u);
    }
    EXPECT_EQ(Count(tree.GlobalLog(), "move failed"), 0u) << tree.GlobalLog();

    std::thread other([&] {
        {
            Fetched f = Fetch("/f/short-clean");
            EXPECT_EQ(f.marker, kResultNone);
            EXPECT_EQ(Sha256(f.body), Sha256(shortClean));
            EXPECT_EQ(UnnamedSpoolFiles().size(), 2u);
        }
        DestroyThreadStringPool();  // the end of a session thread
    });
    other.join();
    EXPECT_EQ(UnnamedSpoolFiles().size(), 1u) << "the other thread's file went with it";
    DropThreadSpoolFile();
    EXPECT_TRUE(UnnamedSpoolFiles().empty());
}

// Bodies around the memory limit and large ones, plain and chunked,
// ordinary and executable, arrive unchanged.
TEST_F(PipelineTest, CleanBodiesArriveByteIdentical) {
    StartScanner();
    struct Case {
        const char* name;
        std::string lead;
        size_t size;
        const char* route;
        const char* firstStep;
    } cases[] = {
        {"a.pdf", kPdf, kHold - 1, "/f/", "buffer"},
        {"b.pdf", kPdf, kHold, "/f/", "readBytes_scan_tunnel"},
        {"c.pdf", kPdf, kHold + 1, "/chunked/", "readBytes_scan_tunnel"},
        {"d.pdf", kPdf, 10 << 20, "/f/", "readBytes_scan_tunnel"},
        {"e.pdf", kPdf, 10 << 20, "/chunked/", "readBytes_scan_tunnel"},
        {"f.exe", kMz, 3 << 20, "/f/", "readBytes_scan_paranoid_tunnel"},
        {"g.txt", "plain text ", 3 << 20, "/f/", "readBytes_tunnel"},
        {"h.txt", "", 0, "/f/", "buffer"},
    };
    for (const Case& c : cases) {
        const std::string data = Content(c.lead, c.size);
        Put(c.name, data);
        Fetched f = Fetch(std::string(c.route) + c.name);
        EXPECT_EQ(f.open, kOpenBody) << c.name;
        EXPECT_EQ(f.error, "") << c.name;
        EXPECT_EQ(f.last, 0) << c.name;
        EXPECT_EQ(f.body.size(), data.size()) << c.name;
        EXPECT_EQ(Sha256(f.body), Sha256(data)) << c.name;
        ASSERT_FALSE(f.steps.empty()) << c.name;
        EXPECT_EQ(f.steps[0], c.firstStep) << c.name << ": " << Steps(f);
        EXPECT_TRUE(SpoolFiles().empty()) << c.name;
    }
}

// A spooled body is relayed through the session's own ring. Across ring
// sizes, bodies that end just before, at and just after the ring's end or
// wrap it several times arrive whole (with the caller writing chunk headers
// in front of every piece), and before the verdict the caller gets all but
// the last 64 KiB, never more than one trickle of those. A body of known
// length kept in memory for its scan is scanned on this thread when its
// last read is in: what that read brought goes out with the held-back tail,
// after the verdict, and no trickle goes before it.
TEST_F(PipelineTest, SpoolRingWrapsAndHoldsBackOnlyTheLast64KiB) {
    StartScanner();
    g_globalSettings.sendChunkInterval = 10000;
    cache.SetSpoolRingSize(0);
    const u32 smallest = cache.GetSpoolRingSize();
    EXPECT_EQ(smallest, kHold + Cache::kMinSpoolRingRoom);
    cache.SetSpoolRingSize(4u << 20);
    EXPECT_LT(cache.GetSpoolRingSize(), 1u << 20);  // a piece fits a chunk header's five digits

    for (const u32 ring : {smallest, 100000u, 256u << 10, Cache::kDefaultSpoolRingSize}) {
        cache.SetSpoolRingSize(ring);
        const size_t sizes[] = {size_t{ring} - 1, size_t{ring}, size_t{ring} + 1, 2 * size_t{ring} + 12345,
                                size_t{3} << 20};
        for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
            const size_t size = sizes[i];
            const std::string name = "r" + std::to_string(ring) + "-" + std::to_string(size) + ".pdf";
            const std::string route = i % 2 ? "/chunked/" : "/f/";
            SCOPED_TRACE(route + name);
            const std::string data = Content(kPdf, size);
            Put(name, data);
            Fetched f = Fetch(route + name);
            EXPECT_EQ(f.error, "");
            EXPECT_EQ(f.last, 0);
            ASSERT_EQ(f.body.size(), data.size());
            EXPECT_EQ(Sha256(f.body), Sha256(data));
            ASSERT_FALSE(f.steps.empty());
            EXPECT_EQ(f.steps[0], "readBytes_scan_tunnel") << Steps(f);
            const bool scannedAtEnd = route == "/f/" && size <= Cache::Session::kMemorySpoolLimit;
            if (!scannedAtEnd) {
                EXPECT_GE(f.servedBeforeVerdict, size - kHold);
            }
            EXPECT_LE(f.servedBeforeVerdict, size - kHold + (scannedAtEnd ? 0 : 120));
            EXPECT_LE(f.largestPiece, size_t{ring});
            EXPECT_EQ(f.scanState, kScanStateDone);
        }
    }

    // Infected in the last 64 KiB, the smallest ring wrapped: the tail
    // never reaches the caller.
    cache.SetSpoolRingSize(smallest);
    const size_t size = 5 * size_t{smallest} / 2;
    Fetched b = FetchRefused("ringbad.pdf", kPdf, size, size - 1000);
    EXPECT_LE(b.body.size(), size - kHold + 120);
    EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(PipelineTest, ExecutableIsHeldBackEntirelyWhileTheClientGetsATrickle) {
    StartScanner();
    // Every wait times out at once: the caller gets trickles until the
    // verdict, never the whole file.
    g_globalSettings.sendChunkInterval = 1;
    const size_t size = 1 << 20;
    Fetched b = FetchRefused("bad.exe", kMz, size, size - 1000);
    // Trickles only: at least the first one, never the whole file.
    EXPECT_GE(b.body.size(), 120u);
    EXPECT_EQ(b.steps[0], "readBytes_scan_paranoid_tunnel") << Steps(b);

    const std::string good = Content(kMz, size);
    Put("good.exe", good);
    Fetched g = Fetch("/f/good.exe");
    EXPECT_EQ(Sha256(g.body), Sha256(good));
    EXPECT_EQ(g.steps.back(), "readBytes_scan_paranoid_flush") << Steps(g);
    EXPECT_TRUE(SpoolFiles().empty());
}

// Held archives trickle out no member's data before their verdict, however
// many waits time out: a ZIP stops at its first member's data whatever
// sizes its local header gives (a deflated member ends where its stream
// ends), other archives (gzip here) send nothing, an executable trickles
// only the bytes before an archive appended to it (unpackers find a ZIP
// behind the stub), and one without goes on trickling.
TEST_F(PipelineTest, HeldArchivesTrickleOutNoWholeMember) {
    StartScanner();
    g_globalSettings.sendChunkInterval = 1;
    const size_t size = 1 << 20;
    // A local header (name 5 bytes) whose member's data starts at 35: 500
    // bytes stored, or deflated with a compressed size far past the data.
    auto zipHead = [](const std::string& method, const std::string& sizes) {
        return std::string("PK\3\4\x14\0\0\0", 8) + method + std::string(8, '\0') + sizes +
               std::string("\x05\0\0\0", 4) + "a.txt";
    };
    const std::string stored = zipHead(std::string(2, '\0'), std::string("\xF4\x01\0\0\xF4\x01\0\0", 8));
    const std::string deflated = zipHead(std::string("\x08\0", 2), std::string("\0\0\xF0\x0F\x44\0\0\0", 8));
    const struct {
        const char* name;
        std::string lead;
        size_t most;  // bytes the client may get before the verdict
    } rows[] = {{"bad.zip", stored, 35},
                {"lying.zip", deflated, 35},
                {"bad.gz", "\x1F\x8B\x08", 0},
                {"sfx.exe", kMz + std::string(64 - kMz.size(), '\0') + stored, 64}};
    for (const auto& row : rows) {
        Fetched b = FetchRefused(row.name, row.lead, size, size - 1000);
        EXPECT_LE(b.body.size(), row.most) << row.name;
        EXPECT_EQ(b.steps[0], "readBytes_scan_paranoid_tunnel") << Steps(b);
    }
    Fetched e = FetchRefused("bad.exe", kMz, size, size - 1000);
    EXPECT_GE(e.body.size(), 120u);
}

TEST_F(PipelineTest, RangeIsStrippedAndPartialAnswersAreScanned) {
    StartScanner();
    const std::string data = Content(kPdf, 200000);
    Put("range.pdf", data);
    Fetched f = Fetch("/f/range.pdf", 0, [](GatewayRequestInfo& r) { r.headers.range.SetCStr("bytes=1000-"); });
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(Sha256(f.body), Sha256(data));
    EXPECT_EQ(Fetch("/count/range.pdf").body, "1 -");

    // A server that answers 206 anyway gets its body scanned.
    std::string bad = Content(kPdf, 200000);
    bad.replace(5000, sizeof kEicar - 1, kEicar);
    Put("partial.pdf", bad);
    Fetched p = Fetch("/always206/partial.pdf");
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.marker, kResultInfected);
    EXPECT_EQ(p.last, -1);

    // With scanning switched off the Range header goes out and the 206 is
    // relayed as it comes.
    g_globalSettings.scanningDisabled = 1;
    Put("off.pdf", bad);
    Fetched off = Fetch("/f/off.pdf", 0, [](GatewayRequestInfo& r) { r.headers.range.SetCStr("bytes=1000-"); });
    EXPECT_EQ(off.status, 206);
    EXPECT_EQ(off.marker, kResultNone);
    EXPECT_EQ(off.body, bad.substr(1000));
    EXPECT_EQ(Fetch("/count/off.pdf").body, "1 bytes=1000-");
}

TEST_F(PipelineTest, StreamingMediaUrlsAreRemembered) {
    StartScanner();
    struct Case {
        const char* name;
        std::string head;
        bool streaming;
    } cases[] = {
        {"a.mp4", std::string("\0\0\0\x18" "ftypmp42", 12), true},
        {"b.3gp", std::string("\0\0\0\x14" "ftyp3gp6", 12), true},
        {"c.flv", "FLV\x01", true},
        {"d.webm", std::string("\x1A\x45\xDF\xA3\x87\x42\x82\x84webm", 12), true},
        {"e.mkv", std::string("\x1A\x45\xDF\xA3\x8B\x42\x82\x88matroska", 16), false},
        {"f.mp4", std::string("\0\0\0\x18" "ftypisom", 12), false},
    };
    for (const Case& c : cases) {
        Put(c.name, Content(c.head, 4000));
        Fetched f = Fetch(std::string("/f/") + c.name);
        EXPECT_EQ(f.body.size(), 4000u) << c.name;
        UrlQuery query;
        FString_G url;
        url.SetCStr(Url(std::string("/f/") + c.name).c_str());
        query.SetUrl(url);
        cache.GetUrlTable().Lookup(query, GetTickMs());
        EXPECT_EQ(query.streaming != 0, c.streaming) << c.name;
    }
}

// A body that cannot be scanned is relayed whole as not scanned: without a
// spool directory, without an engine, and when the scan does not end.
TEST_F(PipelineTest, ContentThatCannotBeScannedIsRelayedNotScanned) {
    const size_t size = 1 << 20;
    const std::string exe = Content(kMz, size);
    Put("x.exe", exe);

    // The engine never loaded.
    Fetched noEngine = Fetch("/f/x.exe");
    EXPECT_EQ(Sha256(noEngine.body), Sha256(exe));
    EXPECT_EQ(noEngine.scanState, kScanStateDone);

    // The spool file cannot be made.
    StartScanner();
    Cache noSpool(&pool, &scanner);
    // "scan" is a file where the spool directory should be.
    const std::string blockedDir = tree.install + "blocked/";
    mkdir(blockedDir.c_str(), 0700);
    std::ofstream(blockedDir + "scan") << "x";
    noSpool.SetTempDirectory(blockedDir.c_str());
    Fetched blocked = Fetch("/f/x.exe", 0, nullptr, &noSpool);
    EXPECT_EQ(Sha256(blocked.body), Sha256(exe));
    EXPECT_NE(tree.ProxyLog().find("Cannot create temporary file"), std::string::npos);
}

TEST_F(PipelineTest, ScanThatDoesNotEndStopsHoldingBackAfterItsLimit) {
    // An engine that is loaded but whose scan threads have not started
    // leaves the scan queued: the session gives up waiting after its limit
    // and relays the file as not scanned; its end waits for the scan.
    TestScanner stuck(tree.install.c_str());
    ScanEngineVersions versions;
    ASSERT_EQ(stuck.GetEngine().Load(&versions), 0);
    stuck.GetEngineReadyEvent().Set();
    Cache waiting(&pool, &stuck);
    waiting.SetTempDirectory((tree.install + "tmp/").c_str());
    waiting.SetScanWaitLimit(200);
    g_globalSettings.sendChunkInterval = 5;
    const std::string exe = Content(kMz, 300000);
    Put("slow.exe", exe);

    Fetched f;
    std::thread release([&] {
        // The scan threads start only once the session has given up.
        for (int i = 0; i < 2000 && tree.ProxyLog().find("relayed not scanned") == std::string::npos; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stuck.SetThreadCount(1);
        stuck.ApplyConfiguration();
    });
    f = Fetch("/f/slow.exe", 0, nullptr, &waiting);
    release.join();
    EXPECT_EQ(Sha256(f.body), Sha256(exe));
    EXPECT_EQ(f.scanState, kScanStateDone);
    EXPECT_NE(tree.ProxyLog().find("relayed not scanned"), std::string::npos) << tree.ProxyLog();
    EXPECT_TRUE(SpoolFiles().empty());
}

// A configuration with the SCANNER section, so that the factory policy on
// content not scanned whole ("recabortfilebad", default yes) applies.
void UseFactoryNotScannedPolicy(const std::string& install) {
    auto* snapshot = new ConfigSnapshot();
    snapshot->hostName.SetCStr("gw.example.test");
    snapshot->dirs.tmp.SetCStr((install + "tmp/").c_str());
    ASSERT_TRUE(snapshot->SetValue("scanner/recabortfilebad", "yes", true));
    snapshot->TerminateTexts();
    ConfigSnapshot::SetCurrent(snapshot);
}

// The same scan that outlasts the limit under the factory policy on
// content not scanned whole ("recabortfilebad", on once the SCANNER section
// is there): the download is refused with the infected-download answer,
// its finding "Not scanned: scan time over the limit", and no more than
// the trickle of its head reached the client. Before, it was relayed
// whatever the policy said.
TEST_F(PipelineTest, ScanThatOutlastsItsLimitIsRefusedByTheNotScannedPolicy) {
    UseFactoryNotScannedPolicy(tree.install);
    TestScanner stuck(tree.install.c_str());
    ScanEngineVersions versions;
    ASSERT_EQ(stuck.GetEngine().Load(&versions), 0);
    stuck.GetEngineReadyEvent().Set();
    Cache waiting(&pool, &stuck);
    waiting.SetTempDirectory((tree.install + "tmp/").c_str());
    waiting.SetScanWaitLimit(200);
    g_globalSettings.sendChunkInterval = 5;
    const std::string exe = Content(kMz, 300000);
    Put("slow.exe", exe);

    std::thread release([&] {
        for (int i = 0; i < 2000 && tree.ProxyLog().find("scan time over the limit") == std::string::npos; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stuck.SetThreadCount(1);
        stuck.ApplyConfiguration();
    });
    const Fetched f = Fetch("/f/slow.exe", 0, nullptr, &waiting);
    release.join();
    EXPECT_EQ(f.last, -1);
    EXPECT_EQ(f.marker, kResultInfected);
    EXPECT_EQ(f.scanState, kScanStateInfected);
    EXPECT_EQ(f.signatureName, "Not scanned: scan time over the limit");
    EXPECT_LT(f.body.size(), exe.size() / 2);
    EXPECT_NE(tree.ProxyLog().find("refused, not scanned: scan time over the limit"), std::string::npos)
        << tree.ProxyLog();
    EXPECT_TRUE(SpoolFiles().empty());
}

// The spool file cannot be made (a file stands where its directory should
// be) under the factory policy on content not scanned whole: a held
// executable, and a body of no known head with a ZIP further on, are both
// refused "Not scanned: has no room for its scan". Before, both were relayed
// unscanned whatever the policy said.
TEST_F(PipelineTest, ContentThatCannotBeSpooledIsRefusedByTheNotScannedPolicy) {
    UseFactoryNotScannedPolicy(tree.install);
    StartScanner();
    Cache noSpool(&pool, &scanner);
    const std::string blockedDir = tree.install + "blocked/";
    mkdir(blockedDir.c_str(), 0700);
    std::ofstream(blockedDir + "scan") << "x";
    noSpool.SetTempDirectory(blockedDir.c_str());
    // A local header of a stored member behind 200 KB of bytes of no type.
    std::string zip("PK\3\4\x14\0\0\0\0\0", 10);
    zip += std::string(20, '\0') + Content(std::string("member"), 5000);
    const std::string later = Content(std::string("\x01\x02\x03\x04", 4), 200000) + zip;
    Put("x.exe", Content(kMz, 300000));
    Put("later.bin", later);
    for (const char* path : {"/f/x.exe", "/f/later.bin"}) {
        const Fetched f = Fetch(path, 0, nullptr, &noSpool);
        EXPECT_EQ(f.marker, kResultInfected) << path;
        EXPECT_EQ(f.scanState, kScanStateInfected) << path;
        EXPECT_EQ(f.signatureName, "Not scanned: has no room for its scan") << path;
        EXPECT_LT(f.body.size(), 200100u) << path;
    }
}

TEST_F(PipelineTest, SpoolFileIsRemovedWhenTheTransferFails) {
    StartScanner();
    // Half of it arrives, more than the memory spool keeps.
    const std::string data = Content(kPdf, 800000);
    Put("broken.pdf", data);
    Fetched f = Fetch("/badchunk/broken.pdf");
    EXPECT_NE(f.error, "");
    EXPECT_LT(f.body.size(), data.size());
    EXPECT_TRUE(f.tempSeen);
    EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(PipelineTest, ClientFromTheHolderStaysWithTheHolder) {
    StartScanner();
    const std::string first = Content(kPdf, 200000), second = Content("plain ", 3000);
    Put("one.pdf", first);
    Put("two.txt", second);
    ProtoGW gateway;
    ConnectionInfo connection;
    Prepare(gateway.request, "/f/one.pdf");
    ProtoClient* own = new HTTPclient(0, gateway.request, &connection);
    for (const auto& [path, want] : {std::pair<std::string, std::string>{"/f/one.pdf", first}, {"/f/two.txt", second}}) {
        Prepare(gateway.request, path);
        Cache::Session session(&cache, &gateway, &gateway.request, &own, gateway.buffer, ProtoGW::kBufferSize, 9);
        ASSERT_EQ(session.openResource(&connection, false, &gateway, 0), kOpenBody);
        EXPECT_EQ(session.client, own);
        std::string body;
        const u8* data;
        for (i32 n; (n = session.Read(&data)) > 0;) body.append(reinterpret_cast<const char*>(data), n);
        EXPECT_EQ(Sha256(body), Sha256(want)) << path;
        EXPECT_EQ(session.client, nullptr);
        EXPECT_EQ(session.clientEndState, static_cast<u32>(kEntityDone));
        EXPECT_FALSE(session.peerAddress.IsEmpty());
    }
    // Both requests went over the holder's one connection; the pool saw none.
    EXPECT_EQ(static_cast<HTTPclient*>(own)->GetRequestCounter(), 2u);
    EXPECT_EQ(pool.GetPooled(), 0u);
    EXPECT_EQ(pool.GetMisses(), 0u);
    delete own;
}

TEST_F(PipelineTest, UpstreamFailuresBecomeErrorAnswers) {
    // A port nobody listens on.
    ProtoGW gateway;
    gateway.request.method = kHttpGet;
    gateway.request.protocol = kProtoHttp;
    gateway.request.host.SetCStr("127.0.0.1");
    gateway.request.port = 1;
    gateway.request.path.SetCStr("/x");
    ConnectionInfo connection;
    Cache::Session session(&cache, &gateway, &gateway.request, nullptr, gateway.buffer, ProtoGW::kBufferSize, 9);
    EXPECT_EQ(session.openResource(&connection, false, &gateway, 0), kOpenBody);
    EXPECT_EQ(session.resultMarker, kResultNetworkError);
    EXPECT_EQ(session.httpStatus, 200);
    EXPECT_STREQ(session.responseFields.contentType.CStr(), "text/plain");
    EXPECT_TRUE(session.statusText.StartsWith("Network-Error: "));
    const u8* data = nullptr;
    const i32 n = session.Read(&data);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), n), std::string(session.statusText.CStr()) + "\n");
    EXPECT_EQ(session.responseFields.contentLength, static_cast<u64>(n));
    EXPECT_EQ(session.Read(&data), 0);
    u64 a, b, c, d;
    EXPECT_TRUE(session.GetLogValues(&a, &b, &c, &d));
}

}  // namespace
