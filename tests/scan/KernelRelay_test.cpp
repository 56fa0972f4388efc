// Large bodies relayed in the kernel: a session offered the client's socket
// moves a body declared longer than 1 MiB from the server socket to the
// client and the spool file through pipes, while its last 64 KiB still wait
// for the verdict. What the client's end receives must be what the origin
// served, byte for byte, whatever the size around the threshold and the
// held-back part; an infected body must stay short of its tail; a body the
// server cuts must reach the client as on the user-space path; and when the
// pipes cannot be had the body goes the user-space way.

#include <dirent.h>

#include <fstream>
#include <iterator>

#include "scan/pipeline/ThreadRelayPipes.h"
#include "scan/pipeline/ThreadSpoolFile.h"
#include "streams/ffile/FFile.h"

#include "PipelineHarness.h"

namespace {

using enginetree::kEicar;
using pipelinetest::Content;
using pipelinetest::Fetched;
using pipelinetest::PipelineTest;
using pipelinetest::Sha256;

constexpr size_t kRelayHold = 65536;
constexpr size_t kLeast = 1u << 20;
const std::string kRelayPdf = "%PDF-1.4\n";

// What the spool file this thread kept from its last download holds.
std::string KeptSpool() {
    FFile file;
    const int engineFd = TakeThreadSpoolFile(file);
    if (engineFd < 0) return "";
    close(engineFd);
    std::string out;
    char buf[65536];
    for (u32 n; (n = file.Read(buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
}

size_t RelayOpenDescriptors() {
    size_t count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') count++;
        closedir(d);
    }
    return count;
}

class KernelRelayTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        useKernelSink = true;
        DropThreadRelayPipes();
        // KeptSpool reads what the last download spooled.
        SetKeptSpoolBytesForTest(true);
    }
    void TearDown() override {
        SetKeptSpoolBytesForTest(false);
        SetRelaySendPipeBytesForTest(0);
        DropThreadRelayPipes();
        PipelineTest::TearDown();
    }
};

// Sizes at the threshold, around it and around the held-back part of a
// body just past it, and a 10 MiB one: byte-identical, through the kernel
// above the threshold only, and never more than the body less its last
// 64 KiB before the verdict. The spool file got every byte.
TEST_F(KernelRelayTest, BodiesArriveByteIdenticalThroughTheKernel) {
    StartScanner();
    g_globalSettings.sendChunkInterval = 10000;
    struct Case {
        size_t size;
        bool spliced;
    };
    const Case cases[] = {{kLeast, false},
                          {kLeast + 1, true},
                          {kLeast + kRelayHold - 1, true},
                          {kLeast + kRelayHold, true},
                          {kLeast + 3 * kRelayHold + 1, true},
                          {(3u << 20) + 12345, true},
                          {10u << 20, true}};
    for (const Case& c : cases) {
        const std::string name = "b" + std::to_string(c.size) + ".pdf";
        const std::string data = Content(kRelayPdf, c.size);
        Put(name, data);
        const Fetched f = Fetch("/f/" + name);
        ASSERT_EQ(f.open, kOpenBody) << c.size;
        EXPECT_EQ(f.last, 0) << c.size << " " << f.error;
        EXPECT_EQ(f.body.size(), c.size);
        EXPECT_EQ(Sha256(f.body), Sha256(data)) << c.size;
        EXPECT_EQ(f.spliced != 0, c.spliced) << c.size << ": " << f.spliced << " bytes through the kernel";
        // The kernel's bytes all went before the verdict, with the pieces
        // served before it: together never the held-back tail.
        EXPECT_LE(f.spliced + f.servedBeforeVerdict, c.size - kRelayHold + 120) << c.size;
        EXPECT_EQ(f.scanState, kScanStateDone) << c.size;
        EXPECT_TRUE(KeptSpool() == data) << c.size << ": the spool file lacks bytes";
    }
}

// EICAR at the start, in the middle and at the end of a large body: the
// transfer is refused, the client got a prefix short of the held-back tail,
// and the spool file that the engine scanned held the whole body.
TEST_F(KernelRelayTest, InfectedBodiesStayShortOfTheirTail) {
    StartScanner();
    g_globalSettings.sendChunkInterval = 10000;
    const size_t size = (3u << 20) + 777;
    for (const size_t at : {size_t{100}, size / 2, size - sizeof kEicar}) {
        const std::string name = "v" + std::to_string(at) + ".pdf";
        const Fetched f = FetchRefused(name, kRelayPdf, size, at);
        EXPECT_NE(f.spliced, 0u) << at;
        EXPECT_LE(f.spliced + f.servedBeforeVerdict, size - kRelayHold + 120) << at;
        std::string bad = Content(kRelayPdf, size);
        bad.replace(at, sizeof kEicar - 1, kEicar);
        EXPECT_TRUE(KeptSpool() == bad) << at << ": the spool file lacks bytes";
    }
}

// The server cuts a large body off: right after the header, well before,
// just before and inside the last 64 KiB, one byte short. The client gets
// what the user-space path gives it (every byte received, the body short),
// and no descriptor stays behind over many rounds.
TEST_F(KernelRelayTest, CutBodiesEndAsOnTheUserSpacePathAndLeakNothing) {
    StartScanner();
    g_globalSettings.sendChunkInterval = 10000;
    const size_t size = (2u << 20) + 4321;
    const std::string data = Content(kRelayPdf, size);
    Put("cut.pdf", data);
    const size_t cuts[] = {0, size / 2, size - kRelayHold - 1000, size - 30000, size - 1};
    auto round = [&](bool compare) {
        for (const size_t cut : cuts) {
            const std::string path = "/cut/cut.pdf?" + std::to_string(cut);
            useKernelSink = true;
            const Fetched k = Fetch(path);
            EXPECT_EQ(k.body.size(), cut) << cut;
            EXPECT_TRUE(data.compare(0, k.body.size(), k.body) == 0) << cut << ": not a prefix";
            if (!compare) continue;
            useKernelSink = false;
            const Fetched u = Fetch(path);
            EXPECT_EQ(k.last, u.last) << cut;
            EXPECT_EQ(k.error, u.error) << cut;
            EXPECT_EQ(k.body.size(), u.body.size()) << cut;
            if (cut > size / 4) {
                EXPECT_NE(k.spliced, 0u) << cut << ": not through the kernel";
            }
        }
    };
    round(true);
    const size_t before = RelayOpenDescriptors();
    for (int i = 0; i < 4; i++) round(false);
    EXPECT_EQ(RelayOpenDescriptors(), before);
}

// Pipes that cannot be sized (the kernel refuses the size, as it does past
// the user's pipe page limit) leave the body to the user-space path; a send
// pipe barely larger than the held-back part fills up and empties in turns.
TEST_F(KernelRelayTest, PipesThatCannotBeHadOrAreSmallStillRelayEveryByte) {
    StartScanner();
    g_globalSettings.sendChunkInterval = 10000;
    const size_t size = (4u << 20) + 99;
    const std::string data = Content(kRelayPdf, size);
    Put("p.pdf", data);
    struct Case {
        u32 sendPipe;
        bool spliced;
    };
    for (const Case& c : {Case{0x80001000u, false}, Case{128u << 10, true}}) {
        DropThreadRelayPipes();
        SetRelaySendPipeBytesForTest(c.sendPipe);
        const Fetched f = Fetch("/f/p.pdf");
        EXPECT_EQ(f.last, 0) << c.sendPipe << " " << f.error;
        EXPECT_EQ(Sha256(f.body), Sha256(data)) << c.sendPipe;
        EXPECT_EQ(f.spliced != 0, c.spliced) << c.sendPipe;
    }
}

}  // namespace
