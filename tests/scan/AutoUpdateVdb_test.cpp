// The database auto-update against a local python update server: increments
// and whole databases built by q7vdb and signed by vxpkg, refusals of bad
// signatures, and the HTTP GET client's transfer forms.

#include "scan/autoupdate/AutoUpdateVdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "core/FileTestSupport.h"
#include "core/sync/WinportStore.h"
#include "net/http/HttpGet.h"
#include "streams/stream/CMyStreamBuf.h"
#include "support/CommandOutput.h"
#include "tests/net/TlsTestPeers.h"
#include "tests/support/SourceDir.h"
#include "unpack/vdb/VdbIncrementalFiles.h"

namespace {

// Runs AutoUpdateVdb() and HttpGet() against a python server started as a child process on a
// temporary directory. The AutoUpdate fixture makes a signing key pair, builds databases of
// versions 100 and 101, installs version 100 in db/ and starts the server. A test then writes the
// server's answer with Answer(), places signed files with Publish() and calls Update(). It judges
// the outcome by the return code, the collected log lines, the bytes of the installed database and
// the server's request log. The TLS and path tests at the end do without the fixture.
const char kV1[] = "version 100\ndate 2026-01-01 00:00:00\npattern 100 Test.One * 6f6e652d6d61726b6572\n";
// Keeps the pattern of kV1 and adds one, so an increment from 100 to 101 has something to carry.
// The versions and dates of both lists reappear in the log line of a successful update.
const char kV2[] =
    "version 101\ndate 2026-01-02 00:00:00\npattern 100 Test.One * 6f6e652d6d61726b6572\n"
    "pattern 1000000 Test.New * 6e65772d6d61726b6572\n";

// Returns the command's exit code, or -1 if it did not exit normally, for example when a signal
// ended it. Tests compare with 0, so both count as failure.
int RunShell(const std::string& command) {
    std::string out;
    int status = RunCommandOutput(command + " >/dev/null 2>&1", &out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the whole stream from its start, whatever the current position, and moves that position.
// Tests call Clear() before they fill the stream again.
std::string Body(CMyStreamBuf* s) {
    std::string out(s->GetSize(), '\0');
    s->Seek(0, 0);
    if (!out.empty()) s->ReadExact(out.data(), u32(out.size()));
    return out;
}

// Where Log() puts its lines. Log() ignores its first argument, so the fixture publishes its own
// vector here for the duration of a test; outside of that the pointer is null and Log() must not
// be called.
std::vector<std::string>* g_log = nullptr;
// Formats like printf and cuts a line at 2047 characters. The prefix records the severity, so a
// test can require a warning and not just its wording.
void Log(void*, u32 type, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_log->push_back((type == kAutoUpdateWarn ? "WARN " : "INFO ") + std::string(text));
}

class AutoUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp() also keeps the test body from running, so a missing tool
        // shows up as this one message.
        ASSERT_EQ(RunShell("command -v openssl"), 0) << "openssl is needed for the keys";
        key = dir / "update.key";
        pub = dir / "update.pub";
        ASSERT_EQ(RunShell("openssl genpkey -algorithm ed25519 -out " + key + " && openssl pkey -in " + key +
                      " -pubout -out " + pub),
                  0);
        mkdir((dir / "srv").c_str(), 0755);
        mkdir((dir / "srv/full").c_str(), 0755);
        mkdir((dir / "db").c_str(), 0755);
        Build("v1", kV1);
        Build("v2", kV2);
        WriteText(dir / "db/Q7Sigs.vdb", ReadText(dir / "v1.vdb"));
        // srv/ is the document root, and requests.log collects what the server was asked for. The
        // port is known only from the server's own "PORT " output, so base can be built only after
        // the start.
        server = std::make_unique<tlstest::Child>(std::vector<std::string>{
            "python3", VxSourcePath("tests/scan/autoupdate_server.py"), dir / "srv", dir / "requests.log"});
        port = server->PortAfter("PORT ");
        ASSERT_GT(port, 0) << server->Output();
        base = "http://127.0.0.1:" + std::to_string(port);
        g_log = &log;
    }
    // The vector is a member of the fixture and dies with it, so the global pointer must not
    // outlive the test.
    void TearDown() override { g_log = nullptr; }

    void Build(const std::string& name, const char* list) {
        WriteText(dir / (name + ".txt"), list);
        // The / of CTestDir binds tighter than +, so each path is complete before it is appended.
        // The command goes through a shell without quoting, so the paths must hold no spaces.
        ASSERT_EQ(RunShell(std::string(Q7_TOOL) + " build " + dir / (name + ".txt") + " " + dir / (name + ".vdb")), 0);
    }
    // Puts a file on the server, signed with the given key.
    void Publish(const std::string& from, const std::string& to, const std::string& signingKey) {
        // Copies first and signs the copy, so the signature ends up next to it on the server as a
        // ".sig" file. The target's directory must already exist.
        WriteText(dir / ("srv/" + to), ReadText(from));
        ASSERT_EQ(RunShell(std::string(VX_PKG_TOOL) + " sign " + dir / ("srv/" + to) + " " + signingKey), 0);
    }
    // Writes the file that the updater requests first, under the same path as in its log messages.
    // A test must create srv/cgi-bin before.
    void Answer(const std::string& text) { WriteText(dir / "srv/cgi-bin/q7cmdscan_w32.pl", text); }
    // Passes the fixture's public key, so only files published with the matching private key are
    // accepted. "vxtest" is the user agent looked for in the request log.
    i32 Update() {
        return AutoUpdateVdb(Q7PatchVdb, (dir / "db").c_str(), base.c_str(), nullptr, 0, ~0ull, Log, nullptr,
                             "vxtest", pub.c_str());
    }
    // Ends each entry with a newline, so a search text ending in "\n" matches only at the end of a
    // line.
    std::string Logged() const {
        std::string all;
        for (auto& l : log) all += l + "\n";
        return all;
    }

    CTestDir dir;
    std::string key, pub, base;
    // Declared after dir and therefore destroyed before it: the server object goes before the
    // directory it serves.
    std::unique_ptr<tlstest::Child> server;
    int port = 0;
    std::vector<std::string> log;
};

TEST_F(AutoUpdate, IncrementFromTheFullLocationIsMerged) {
    mkdir((dir / "srv/cgi-bin").c_str(), 0755);
    // No "url/diff": the increment comes from the "url/full" location.
    Answer("<up>\nq7sigs 101\n</up>\n<url>\nfull " + base + "/full/\n</url>\n");
    // The published name gives the new version first and then the one it applies to, each with
    // nine digits: 101 from 100 is q7sigs000000101-000000100.diff.
    ASSERT_EQ(Q7MakeIncVdb((dir / "v1.vdb").c_str(), (dir / "v2.vdb").c_str(), (dir / "inc").c_str()), 0);
    Publish(dir / "inc", "full/q7sigs000000101-000000100.diff", key);
    ASSERT_EQ(Update(), kAutoUpdateDone) << Logged();
    // Byte equality with the separately built v2.vdb shows that merging the increment gives the
    // same file as a whole build.
    EXPECT_EQ(ReadText(dir / "db/Q7Sigs.vdb"), ReadText(dir / "v2.vdb")) << Logged();
    EXPECT_NE(Logged().find("INFO autoupdate: search for q7sigs000000101-000000100.diff\n"), std::string::npos);
    EXPECT_NE(Logged().find("INFO autoupdate: update successfull 2026.01.01 (100) to 2026.01.02 (101)\n"),
              std::string::npos)
        << Logged();
    // The directory holds the database only: increment and ".new" are gone,
    // and the letter case of the installed name is kept.
    std::string listing;
    RunCommandOutput("ls " + dir / "db", &listing);
    EXPECT_EQ(listing, "Q7Sigs.vdb\n");
    // The user agent went out.
    EXPECT_NE(ReadText(dir / "requests.log").find("User-Agent: vxtest"), std::string::npos);

    // Now current: nothing is downloaded.
    log.clear();
    // The installed version now equals the announced 101, so the run ends after the answer, and
    // its single log line is compared in full.
    EXPECT_EQ(Update(), kAutoUpdateCurrent);
    EXPECT_EQ(Logged(), "INFO autoupdate: Q7sigs.vdb(101) up to date\n");
}

TEST_F(AutoUpdate, MissingOrRefusedIncrementFallsBackToTheWholeDatabase) {
    mkdir((dir / "srv/cgi-bin").c_str(), 0755);
    mkdir((dir / "srv/diff").c_str(), 0755);
    Answer("<up>\nq7sigs 101\n</up>\n<url>\nfull " + base + "/full/\ndiff " + base + "/diff/\n</url>\n");
    // Only the whole database is published; diff/ exists but is empty, so the request for the
    // increment fails.
    Publish(dir / "v2.vdb", "full/q7sigs000000101.vdb", key);
    // 404 for the increment: the whole database at once.
    ASSERT_EQ(Update(), kAutoUpdateDone) << Logged();
    EXPECT_EQ(ReadText(dir / "db/Q7Sigs.vdb"), ReadText(dir / "v2.vdb"));
    EXPECT_NE(Logged().find("INFO autoupdate: can't find diff-vdb -> full download\n"), std::string::npos);

    // An increment signed by another key is never merged.
    WriteText(dir / "db/Q7Sigs.vdb", ReadText(dir / "v1.vdb"));
    // The increment is well formed and correctly signed, just not with the key that belongs to
    // update.pub, so the signature check alone decides.
    std::string otherKey = dir / "other.key";
    ASSERT_EQ(RunShell("openssl genpkey -algorithm ed25519 -out " + otherKey), 0);
    ASSERT_EQ(Q7MakeIncVdb((dir / "v1.vdb").c_str(), (dir / "v2.vdb").c_str(), (dir / "inc").c_str()), 0);
    Publish(dir / "inc", "diff/q7sigs000000101-000000100.diff", otherKey);
    // Drops the lines of the first run, which also searched for the whole database and would
    // satisfy the last check here.
    log.clear();
    ASSERT_EQ(Update(), kAutoUpdateDone) << Logged();
    EXPECT_NE(Logged().find("signature of q7sigs000000101-000000100.diff refused"), std::string::npos) << Logged();
    // A refused increment leads to the same fallback as a missing one, so the update still
    // succeeds.
    EXPECT_NE(Logged().find("search for q7sigs000000101.vdb"), std::string::npos) << Logged();
}

TEST_F(AutoUpdate, RefusalsLeaveTheDatabaseAlone) {
    mkdir((dir / "srv/cgi-bin").c_str(), 0755);
    std::string before = ReadText(dir / "db/Q7Sigs.vdb");
    // An empty answer means that the answer file is removed. The other cases go one step further
    // each: an answer without a version, a location without the file, a file with a foreign
    // signature, and a well signed file that is not a database.
    struct Case {
        const char* what;
        std::string answer;
        std::string warning;
    } cases[] = {
        {"no answer", "", "WARN autoupdate: can't load /cgi-bin/q7cmdscan_w32.pl from "},
        {"no version", "<url>\nfull " + base + "/full/\n</url>\n",
         "WARN autoupdate: can't parse /cgi-bin/q7cmdscan_w32.pl"},
        {"whole database missing", "<up>\nq7sigs 101\n</up>\n<url>\nfull " + base + "/full/\n</url>\n",
         "WARN autoupdate: can't find full-vdb (" + base + "/full/q7sigs000000101.vdb)"},
        {"whole database signed by another key", "<up>\nq7sigs 101\n</up>\n<url>\nfull " + base + "/bad/\n</url>\n",
         "WARN autoupdate: can't load vdb-file (signature invalid)"},
        {"whole database that is no database", "<up>\nq7sigs 101\n</up>\n<url>\nfull " + base + "/junk/\n</url>\n",
         "WARN autoupdate: can't load vdb-file (vdb-file invalid)"},
    };
    mkdir((dir / "srv/bad").c_str(), 0755);
    mkdir((dir / "srv/junk").c_str(), 0755);
    std::string otherKey = dir / "other.key";
    ASSERT_EQ(RunShell("openssl genpkey -algorithm ed25519 -out " + otherKey), 0);
    // The content is good and only the key is wrong, so this case must end at the signature.
    Publish(dir / "v2.vdb", "bad/q7sigs000000101.vdb", otherKey);
    WriteText(dir / "junk.vdb", "not a database");
    // Signed with the right key, so the signature passes and the content itself has to be refused.
    Publish(dir / "junk.vdb", "junk/q7sigs000000101.vdb", key);
    for (const Case& c : cases) {
        // Nothing has written the file when the first case runs; unlink() then simply fails, and
        // the state is the wanted one.
        if (c.answer.empty())
            unlink((dir / "srv/cgi-bin/q7cmdscan_w32.pl").c_str());
        else
            Answer(c.answer);
        log.clear();
        EXPECT_EQ(Update(), kAutoUpdateFailed) << c.what;
        EXPECT_NE(Logged().find(c.warning), std::string::npos) << c.what << "\n" << Logged();
        EXPECT_EQ(ReadText(dir / "db/Q7Sigs.vdb"), before) << c.what;
    }
}

// The locations in the server's answer are the server's word: another
// program's listener on this host (a second port of 127.0.0.1, or the
// configured server under another name) is never asked for anything, the
// refusal is logged, and the database stays as it was.
TEST_F(AutoUpdate, LocationsOnThisHostOtherThanTheServerAreNeverFetched) {
    mkdir((dir / "srv/cgi-bin").c_str(), 0755);
    mkdir((dir / "other").c_str(), 0755);
    mkdir((dir / "other/full").c_str(), 0755);
    // The second server has its own root and its own log, so a request that reached it would leave
    // a trace.
    tlstest::Child other(std::vector<std::string>{"python3", VxSourcePath("tests/scan/autoupdate_server.py"),
                                                  dir / "other", dir / "other.log"});
    const int otherPort = other.PortAfter("PORT ");
    ASSERT_GT(otherPort, 0) << other.Output();
    const std::string otherBase = "http://127.0.0.1:" + std::to_string(otherPort);
    // Both servers offer a good database, signed with the right key.
    Publish(dir / "v2.vdb", "full/q7sigs000000101.vdb", key);
    // The copy and its signature have the same bytes as the published pair, so neither can be the
    // reason for a refusal; only the location differs.
    WriteText(dir / "other/full/q7sigs000000101.vdb", ReadText(dir / "srv/full/q7sigs000000101.vdb"));
    WriteText(dir / "other/full/q7sigs000000101.vdb.sig", ReadText(dir / "srv/full/q7sigs000000101.vdb.sig"));
    const std::string before = ReadText(dir / "db/Q7Sigs.vdb");
    const std::string byName = "http://localhost:" + std::to_string(port);
    // The first answer names the other port for the whole database. The second names the
    // configured server as localhost for it and the other port for the increment, so both kinds of
    // location are tried.
    const std::string answers[] = {
        "<up>\nq7sigs 101\n</up>\n<url>\nfull " + otherBase + "/full/\n</url>\n",
        "<up>\nq7sigs 101\n</up>\n<url>\nfull " + byName + "/full/\ndiff " + otherBase + "/full/\n</url>\n",
    };
    for (const std::string& answer : answers) {
        Answer(answer);
        log.clear();
        // Starts each round with an empty request log; otherwise the search for "/full/" could
        // find requests of an earlier round.
        unlink((dir / "requests.log").c_str());
        EXPECT_EQ(Update(), kAutoUpdateFailed) << answer << Logged();
        EXPECT_NE(Logged().find("refused: the update server named a server on this host"), std::string::npos)
            << Logged();
        // Compared inside EXPECT_TRUE, which prints the expression on a failure and not two binary
        // files.
        EXPECT_TRUE(ReadText(dir / "db/Q7Sigs.vdb") == before) << answer;
        // Only the answer itself was fetched from the configured server.
        EXPECT_EQ(ReadText(dir / "requests.log").find("/full/"), std::string::npos) << ReadText(dir / "requests.log");
    }
    // The log file does not even exist, so the second server was never asked for anything.
    EXPECT_FALSE(Exists(dir / "other.log")) << ReadText(dir / "other.log");
}

struct Progress {
    u64 total = 0, last = 0;
    int calls = 0;
};
// The request carries its user data as an integer, so the pointer is cast back here. total and
// last keep the values of the latest call, which the test compares with the full size.
void OnProgress(uintptr_t data, u64 total, u64 received) {
    auto* p = reinterpret_cast<Progress*>(data);
    p->total = total;
    p->last = received;
    p->calls++;
}

TEST_F(AutoUpdate, HttpGetTransferForms) {
    std::string payload;
    // 20000 lines make 368890 bytes: 14 fixed characters a line plus 88890 digits. That is enough
    // for the test to expect more than one progress call.
    for (int i = 0; i < 20000; i++) payload += "payload line " + std::to_string(i) + "\n";
    WriteText(dir / "srv/file.bin", payload);
    // With a proxy given, the test server itself plays the proxy, since r.port is set to its port.
    // Without one the port stays 0 and the URL's own port counts.
    auto Get = [&](const std::string& url, CMyStreamBuf* out, u32 flags = 0, const char* proxy = nullptr) {
        HttpGetRequest r{};
        snprintf(r.url, sizeof r.url, "%s", url.c_str());
        if (proxy) {
            snprintf(r.proxyHost, sizeof r.proxyHost, "%s", proxy);
            r.port = u16(port);
        }
        r.output = out;
        r.flags = flags;
        return HttpGet(&r);
    };
    CMyStreamBuf out(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    // The URL's own port is the one connected.
    Progress progress;
    HttpGetRequest r{};
    snprintf(r.url, sizeof r.url, "%s/file.bin", base.c_str());
    r.output = &out;
    r.progress = OnProgress;
    r.userData = reinterpret_cast<uintptr_t>(&progress);
    ASSERT_EQ(HttpGet(&r), kHttpGetOk);
    EXPECT_EQ(Body(&out), payload);
    EXPECT_EQ(progress.total, payload.size());
    EXPECT_EQ(progress.last, payload.size());
    EXPECT_GE(progress.calls, 2);

    struct Case {
        const char* what;
        std::string url;
        i32 rc;
        std::string body;
    } cases[] = {
        {"no length: read to the close", base + "/nolength/file.bin", kHttpGetOk, payload},
        {"closed before the length", base + "/cut/file.bin", kHttpGetReceiveFailed, payload.substr(0, payload.size() / 2)},
        {"missing", base + "/none", kHttpGetBadStatus, ""},
        {"bad port", "http://127.0.0.1:x/a", kHttpGetBadUrl, ""},
        {"host too long", "http://" + std::string(130, 'h') + "/a", kHttpGetBadUrl, ""},
        {"path too long", base + "/" + std::string(300, 'p'), kHttpGetBadUrl, ""},
    };
    // A cut transfer reports a failure but leaves what arrived in the output, here half of the
    // payload, 184445 bytes. The text of an error answer is not written there, and a bad URL
    // leaves the output empty.
    for (const Case& c : cases) {
        out.Clear();
        EXPECT_EQ(Get(c.url, &out), c.rc) << c.what;
        EXPECT_EQ(Body(&out), c.body) << c.what;
    }

    // Resuming: a server that ignores the range sends everything again and
    // the output is emptied first; one that honours it sends the rest.
    for (const char* path : {"/file.bin", "/ranged/file.bin"}) {
        out.Clear();
        // The 1000 bytes already in the output set the start of the requested range. A server that
        // honours it sends the other 367890, one that ignores it sends all 368890; both must end
        // in exactly the payload.
        out.Write(payload.data(), 1000);
        EXPECT_EQ(Get(base + path, &out, kHttpGetResume), kHttpGetOk) << path;
        EXPECT_EQ(Body(&out), payload) << path;
    }
    EXPECT_NE(ReadText(dir / "requests.log").find("Range: bytes=1000-"), std::string::npos);

    // Through a proxy: a URL without the scheme gets "http://" in front.
    out.Clear();
    // Port 1 in the URL is not the one connected: the request goes to the proxy, with the complete
    // URL in its request line.
    EXPECT_EQ(Get("127.0.0.1:1/file.bin", &out, 0, "127.0.0.1"), kHttpGetOk);
    EXPECT_EQ(Body(&out), payload);
    EXPECT_NE(ReadText(dir / "requests.log").find("GET http://127.0.0.1:1/file.bin HTTP/1.1\n"), std::string::npos);
}

TEST(HttpGetTls, VerifiesTheServerCertificate) {
    using tlstest::Pki;
    ASSERT_TRUE(Pki::Get().ok);
    CTestDir dir;
    WriteText(dir / "file.bin", "over tls");
    // Given a certificate and a key as well, the same script serves over TLS.
    tlstest::Child server({"python3", VxSourcePath("tests/scan/autoupdate_server.py"), dir.Path(), dir / "log",
                           Pki::Get() / "server.crt", Pki::Get() / "server.key"});
    int port = server.PortAfter("PORT ");
    ASSERT_GT(port, 0) << server.Output();
    auto Get = [&](const std::string& host, CMyStreamBuf* out) {
        HttpGetRequest r{};
        snprintf(r.url, sizeof r.url, "https://%s:%d/file.bin", host.c_str(), port);
        r.output = out;
        return HttpGet(&r);
    };
    CMyStreamBuf out(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    // Not trusted: the system's authorities do not know the test CA.
    setenv("SSL_CERT_FILE", (dir / "none.pem").c_str(), 1);
    // A certificate that cannot be verified counts as a failed connection, and not one byte of the
    // body reaches the output.
    EXPECT_EQ(Get("localhost", &out), kHttpGetConnectFailed);
    EXPECT_EQ(out.GetSize(), 0u);
    // SSL_CERT_FILE names OpenSSL's default file of authorities. The second request succeeds in
    // the same process, so the new value takes effect without a restart.
    setenv("SSL_CERT_FILE", (Pki::Get() / "ca.crt").c_str(), 1);
    EXPECT_EQ(Get("localhost", &out), kHttpGetOk);
    EXPECT_EQ(Body(&out), "over tls");
    // The environment belongs to the whole test process, so later tests must not inherit the test
    // CA. The checks before it are EXPECTs, which do not return early, so this line is reached
    // even when they fail.
    unsetenv("SSL_CERT_FILE");
}

TEST(AutoUpdateVdbPaths, JoinPathResolveCase) {
    CTestDir dir;
    WriteText(dir / "Q7Sigs.vdb", "x");
    char out[4096];
    // With true, the name of an existing file is found regardless of letter case and its real
    // spelling is returned.
    JoinPathResolveCase(out, sizeof out, dir.Path().c_str(), "Q7sigs.vdb", true);
    EXPECT_EQ(std::string(out), dir / "Q7Sigs.vdb");
    // With false, the name is joined as given although Q7Sigs.vdb exists. The slash at the end of
    // the directory is not doubled.
    JoinPathResolveCase(out, sizeof out, (dir.Path() + "/").c_str(), "Q7sigs.vdb", false);
    EXPECT_EQ(std::string(out), dir / "Q7sigs.vdb");
    // A directory that already names the file stays as it is.
    JoinPathResolveCase(out, sizeof out, (dir / "Q7Sigs.vdb").c_str(), "Q7sigs.vdb", true);
    EXPECT_EQ(std::string(out), dir / "Q7Sigs.vdb");
    // An empty directory gives the bare name; a slash in front would turn it into a path from the
    // root.
    JoinPathResolveCase(out, sizeof out, "", "Q7sigs.vdb", false);
    EXPECT_EQ(std::string(out), "Q7sigs.vdb");
}

} // namespace
