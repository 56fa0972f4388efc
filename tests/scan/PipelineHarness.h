#pragma once
// A harness for the download pipeline: an installation tree with the
// stand-in engine, a started scanner, the real upstream client pool, a Cache
// whose spool files go below the tree's tmp/scan/, and a python3 origin
// server on 127.0.0.1 serving the files of a directory. Fetch runs one
// Cache::Session over a path of the origin and records what the caller of
// the read steps sees; like the HTTP gateway framing chunks, it writes into
// the headroom in front of every piece it gets.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "EngineTree.h"
#include "config/ConfigSnapshot.h"
#include "scan/pipeline/Cache.h"
#include "scan/pipeline/CacheSession.h"
#include "net/socket/FNetwork.h"
#include "scan/pipeline/ThreadSpoolFile.h"
#include "scan/scanner/Scanner.h"
#include "service/config/GlobalSettings.h"
#include "service/upstream/ProtoClientMgr.h"
#include "service/upstream/ProtoGW.h"
#include "streams/store/CInfoStore.h"
#include "tests/net/TlsTestPeers.h"
#include "tests/support/SourceDir.h"

namespace pipelinetest {

constexpr u32 kReady = 20000;  // ms: generous for a loaded machine under ASan
constexpr i32 kHeadroom = 9;   // the HTTP gateway's chunk-header room

// The service never exits its engine; the tests do, once every scan has
// ended, so that the leak check sees the engine's memory freed.
class TestScanner : public Scanner {
public:
    using Scanner::Scanner;
    ~TestScanner() override { GetEngine().Unload(false); }
};

inline std::string Sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; i++) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// size bytes that begin with lead, the rest pseudo-random (seeded by size).
inline std::string Content(const std::string& lead, size_t size) {
    std::string out = lead.substr(0, size);
    std::mt19937 random(static_cast<unsigned>(size));
    while (out.size() < size) out += static_cast<char>('a' + random() % 26);
    return out;
}

// What the caller of one session saw.
struct Fetched {
    i32 open = -1;
    std::string body;
    i32 last = 0;             // the read step's last result (0 or -1)
    std::string error;        // the text of an FX_NetworkError from a read
    u16 status = 0;
    u16 marker = 0;
    std::string statusText;
    std::string contentType;
    std::string signatureName;
    i32 scanStateAtOpen = -1;
    i32 scanState = -1;
    u32 stepsAtOpen = 0;      // scan-queue requests done by the end of openResource
    size_t servedBeforeScan = 0;    // served while the body was still arriving
    size_t servedBeforeVerdict = 0; // served before the scan's verdict
    size_t largestPiece = 0;
    std::vector<size_t> pieces;      // the length of every piece served
    std::vector<std::string> steps;  // distinct read steps, in order
    u64 spliced = 0;          // body bytes the session sent to the kernel sink itself
    u32 tempMode = 0;         // permission bits of the spool file during the transfer
    bool tempSeen = false;
};

// The client socket a session may send to itself (Cache::Session::
// SetKernelSink): one end of a loopback TCP connection, whose other end a
// thread reads to its end.
struct KernelSink {
    FNetwork socket;
    int peer = -1;
    std::string received;
    std::thread reader;

    KernelSink() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no loopback listener";
            close(listener);
            return;
        }
        peer = ::socket(AF_INET, SOCK_STREAM, 0);
        if (connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "no connect";
        socket.AdoptDescriptor(accept(listener, nullptr, nullptr));
        close(listener);
        reader = std::thread([this] {
            char buf[65536];
            for (ssize_t n; (n = recv(peer, buf, sizeof buf, 0)) > 0;) received.append(buf, static_cast<size_t>(n));
        });
    }
    // Closes the sending end and returns all the reader got.
    std::string Finish() {
        socket.Close();
        if (reader.joinable()) reader.join();
        return received;
    }
    ~KernelSink() {
        Finish();
        if (peer >= 0) close(peer);
    }
};

struct Origin {
    tlstest::Child child;
    int port = 0;
    explicit Origin(const std::string& root)
        : child({"python3", VxSourcePath("tests/scan/pipeline_origin.py"), root}) {
        port = child.PortAfter("PORT ");
    }
};

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        auto* snapshot = new ConfigSnapshot();
        snapshot->hostName.SetCStr("gw.example.test");
        snapshot->dirs.tmp.SetCStr((tree.install + "tmp/").c_str());
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
        g_infoStore.Load((tree.install + "vxstore.dat").c_str());
        tree.WriteDatabase(enginetree::SignatureList(1, ""));
        mkdir(files.c_str(), 0700);
        m_interval = g_globalSettings.sendChunkInterval;
        m_trickle = g_globalSettings.slowStreamBytes;
        m_disabled = g_globalSettings.scanningDisabled;
        // Short send intervals, so that no test waits 10 s.
        g_globalSettings.sendChunkInterval = 50;
        g_globalSettings.slowStreamBytes = 120;
        g_globalSettings.scanningDisabled = 0;
        cache.SetTempDirectory((tree.install + "tmp/").c_str());
    }
    void TearDown() override {
        g_globalSettings.sendChunkInterval = m_interval;
        g_globalSettings.slowStreamBytes = m_trickle;
        g_globalSettings.scanningDisabled = m_disabled;
        ConfigSnapshot::SetCurrent(nullptr);
        g_infoStore.Load(nullptr);
    }

    void StartScanner() {
        scanner.SetThreadCount(2);
        scanner.ApplyConfiguration();
        ASSERT_EQ(scanner.GetEngineReadyEvent().Wait(kReady), 1u) << tree.GlobalLog();
        ASSERT_EQ(scanner.GetAntispamReadyEvent().Wait(kReady), 1u);
    }

    void Put(const std::string& name, const std::string& data) {
        std::ofstream out(files + "/" + name, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }

    Origin& TheOrigin() {
        if (!origin) origin = std::make_unique<Origin>(files);
        return *origin;
    }

    void Prepare(GatewayRequestInfo& request, const std::string& path) {
        request.method = kHttpGet;
        request.protocol = kProtoHttp;
        request.host.SetCStr("127.0.0.1");
        request.port = static_cast<u16>(TheOrigin().port);
        request.path.SetCStr(path.c_str());
    }

    std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(TheOrigin().port) + path; }

    bool reuseSpoolFile = false;
    // Set: each Fetch sends every piece to a new sink's socket, offered to
    // the session before each read after the first, and its body is what
    // the sink's peer received.
    bool useKernelSink = false;

    // The spool files this process holds open with no name left: their
    // descriptors' links and targets.
    static std::vector<std::pair<std::string, std::string>> UnnamedSpoolDescriptors() {
        std::vector<std::pair<std::string, std::string>> found;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (dirent* e = readdir(d)) {
                char target[4096];
                const std::string link = std::string("/proc/self/fd/") + e->d_name;
                const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
                if (n <= 0) continue;
                const std::string path(target, static_cast<size_t>(n));
                if (path.find("tmp/scan/content-") != std::string::npos && path.find(" (deleted)") != std::string::npos)
                    found.emplace_back(link, path);
            }
            closedir(d);
        }
        return found;
    }
    static std::vector<std::string> UnnamedSpoolFiles() {
        std::vector<std::string> found;
        for (const auto& [link, path] : UnnamedSpoolDescriptors()) found.push_back(path);
        return found;
    }
    // The bytes they hold together.
    static unsigned long long UnnamedSpoolBytes() {
        unsigned long long bytes = 0;
        for (const auto& [link, path] : UnnamedSpoolDescriptors()) {
            struct stat st;
            if (stat(link.c_str(), &st) == 0) bytes += static_cast<unsigned long long>(st.st_size);
        }
        return bytes;
    }

    // The spool directory's entries.
    std::vector<std::string> SpoolFiles() {
        std::vector<std::string> names;
        const std::string dir = tree.install + "tmp/scan";
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

    // One session over path; prepare may change the request first.
    Fetched Fetch(const std::string& path, u32 infectionAllowed = 0,
                  const std::function<void(GatewayRequestInfo&)>& prepare = nullptr, Cache* use = nullptr) {
        Fetched got;
        // Every fetch starts without the spool file a thread keeps from its
        // last download, unless the test is about that file.
        if (!reuseSpoolFile) DropThreadSpoolFile();
        ProtoGW gateway;
        Prepare(gateway.request, path);
        if (prepare) prepare(gateway.request);
        ConnectionInfo connection;
        {
            Cache::Session session(use != nullptr ? use : &cache, &gateway, &gateway.request, nullptr, gateway.buffer,
                                   ProtoGW::kBufferSize, kHeadroom);
            got.open = session.openResource(&connection, false, &gateway, infectionAllowed);
            got.scanStateAtOpen = session.scanState;
            got.stepsAtOpen = GetScanQueueCounters().done;
            if (got.open == kOpenBody) {
                FString_G name;
                cache.MakeTempName(name);
                // The spool file, looked for after the open and after every
                // piece: a body of unknown length moves there as it grows.
                auto lookForSpool = [&] {
                    struct stat st;
                    if (got.tempSeen || stat(name.CStr(), &st) != 0) return;
                    got.tempSeen = true;
                    got.tempMode = st.st_mode & 0777;
                };
                lookForSpool();
                // The piece before, as served, while the session said its
                // next read leaves it as it is (the gateway then sends the
                // two together).
                const u8* keptAt = nullptr;
                std::string kept;
                std::unique_ptr<KernelSink> sink;
                if (useKernelSink) sink = std::make_unique<KernelSink>();
                try {
                    for (;;) {
                        // As the gateway: offered once every piece read has
                        // been written.
                        if (sink && !got.pieces.empty()) session.SetKernelSink(&sink->socket);
                        const char* step = session.ReadStepName();
                        if (got.steps.empty() || got.steps.back() != step) got.steps.push_back(step);
                        const bool arriving = session.scanState == kScanStateBuffering;
                        const bool beforeVerdict = session.scanState <= kScanStateRunning;
                        const u8* data = nullptr;
                        const i32 n = session.Read(&data);
                        got.spliced += session.TakeKernelSent();
                        lookForSpool();
                        if (keptAt != nullptr && std::memcmp(keptAt, kept.data(), kept.size()) != 0)
                            ADD_FAILURE() << "the read after a step that promised to keep its piece changed it ("
                                          << step << ", piece of " << kept.size() << " bytes)";
                        keptAt = nullptr;
                        if (n <= 0) {
                            got.last = n;
                            break;
                        }
                        // The bytes of a read that ended the body were served
                        // while the scan was already on its way.
                        if (arriving && session.scanState == kScanStateBuffering) got.servedBeforeScan += n;
                        if (beforeVerdict && session.scanState <= kScanStateRunning) got.servedBeforeVerdict += n;
                        if (sink)
                            sink->socket.Write(data, static_cast<u32>(n));
                        else
                            got.body.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
                        got.pieces.push_back(static_cast<size_t>(n));
                        if (static_cast<size_t>(n) > got.largestPiece) got.largestPiece = static_cast<size_t>(n);
                        // A chunk header in front of the piece, as the
                        // gateway builds it: it must not hit a byte still
                        // to be served.
                        memset(const_cast<u8*>(data) - kHeadroom, '#', kHeadroom);
                        if (session.NextReadServesHeld()) {
                            keptAt = data;
                            kept.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
                        }
                    }
                } catch (FX_NetworkError& error) {
                    got.spliced += session.TakeKernelSent();
                    got.error = error.GetText();
                }
                if (sink) got.body = sink->Finish();
            }
            got.status = session.httpStatus;
            got.marker = session.resultMarker;
            got.statusText = session.statusText.CStr();
            got.contentType = session.responseFields.contentType.CStr();
            got.signatureName = session.responseFields.signatureName.CStr();
            got.scanState = session.scanState;
        }
        return got;
    }

    // Serves size bytes that begin with lead and carry the EICAR string at
    // `at` as name, fetches them, and checks that the transfer was refused
    // with the infected answer after at most a prefix of them.
    Fetched FetchRefused(const std::string& name, const std::string& lead, size_t size, size_t at) {
        std::string bad = Content(lead, size);
        bad.replace(at, sizeof enginetree::kEicar - 1, enginetree::kEicar);
        Put(name, bad);
        Fetched got = Fetch("/f/" + name);
        EXPECT_EQ(got.last, -1) << name;
        EXPECT_EQ(got.marker, kResultInfected) << name;
        EXPECT_EQ(got.signatureName, "EICAR-Test-File") << name;
        EXPECT_LT(got.body.size(), size) << name;
        EXPECT_TRUE(bad.compare(0, got.body.size(), got.body) == 0) << name << ": not a prefix of the body";
        return got;
    }

    enginetree::Tree tree;
    std::string files = tree.install + "files";
    TestScanner scanner{tree.install.c_str()};
    ProtoClientMgr pool;
    Cache cache{&pool, &scanner};
    std::unique_ptr<Origin> origin;

private:
    i32 m_interval = 0, m_trickle = 0, m_disabled = 0;
};

}  // namespace pipelinetest
