// libFuzzer target: a malicious FTP server behind the web proxy's ftp://
// URLs. A client asks the proxy (explicit mode, the whole request loop with
// the access rules and the built-in response texts) for a directory or a
// file on a scripted FTP server on 127.0.0.1; the proxy's FTP client (from
// the pool of the download pipeline) logs in, lists and fetches, and the
// gateway answers with the listing page or the file.
//
// Input: byte 0 flags (bit 0: ask for the file /pub/file.txt instead of the
// directory /pub/; bit 1: an HTTP/1.0 client), bytes 1-2 (little-endian)
// the length of the control part; the control part is every reply the
// server sends on its control connection. Then 2 bytes (little-endian) give
// the length of what the server sends on its first data connection (the
// listing of the directory, or of the file's directory before the file),
// and the rest is what it sends on each later one (the file). "227"
// replies get the data listener's address (ScriptedFtpServer).
//
// Checks: the client receives one HTTP response; a listing page holds no
// markup but the template's, and every link stays below the listing's URL.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "access/build/AccessControl.h"
#include "config/ConfigSnapshot.h"
#include "fuzz/HttpAnswerCheck.h"
#include "fuzz/ResponseLoader.h"
#include "fuzz/ScratchFiles.h"
#include "fuzz/ScriptedFtpServer.h"
#include "scan/pipeline/Cache.h"
#include "service/listen/AcceptedSession.h"
#include "service/upstream/FTPclient.h"
#include "service/upstream/ProtoClientMgr.h"
#include "tests/streams/CfgTreeSupport.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HttpRequestStages.h"

namespace {

constexpr size_t kMaxInput = 65536;

// The proxy may fetch ftp:// URLs of the loopback server.
const char kConfig[] =
    "hostname gw.test\n"
    "<ACCESS>\n<PERMISSIONS>\n<p>\n<URLS>\n000 allow url ftp://127.0.0.1\n</URLS>\n</p>\n</PERMISSIONS>\n"
    "<NETWORKS>\n000 0.0.0.0/0 allow set p\n</NETWORKS>\n</ACCESS>\n";

ScriptedFtpServer* g_server = nullptr;
Cache* g_cache = nullptr;

void Setup() {
    static const bool ready = [] {
        InstallBuiltInAccessTexts(VX_FUZZ_SOURCE_DIR);
        // The stages the service binds at start-up.
        g_httpRequestStages.decide = &HTTPgw::DecideStage;
        g_httpRequestStages.forwardAndScan = [](HTTPgw& gateway) { return gateway.ForwardAndScan(); };
        ConfigSnapshot* snapshot = new ConfigSnapshot();
        FString_G messages;
        if (!LoadCfg(snapshot, kConfig) || !InitAccessControl(snapshot, messages)) abort();
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
        g_cache = new Cache(nullptr, nullptr);
        g_cache->SetTempDirectory(ScratchFolder().c_str());
        SetServiceCache(g_cache);
        g_server = new ScriptedFtpServer();
        return true;
    }();
    (void)ready;
}

// A TCP connection over 127.0.0.1: sv[0] the accepted end, sv[1] the
// connecting one. False when none could be made.
bool ConnectLoopbackPair(int sv[2]) {
    static int listener = -1;
    static sockaddr_in address{};
    if (listener < 0) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            abort();
    }
    sv[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sv[1] < 0) return false;
    if (connect(sv[1], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (sv[0] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
        close(sv[1]);
        return false;
    }
    return true;
}

// The body of a response: de-chunked when the header says so.
std::string Body(const std::string& response) {
    const size_t headEnd = response.find("\r\n\r\n");
    const std::string head = response.substr(0, headEnd + 2);
    std::string body = response.substr(headEnd + 4), value;
    if (!httpcheck::FindHeader(head, "Transfer-Encoding", value)) return body;
    std::string out;
    for (size_t pos = 0, length = 0;; pos += length + 2) {
        const size_t lineEnd = body.find("\r\n", pos);
        if (lineEnd == std::string::npos || !httpcheck::ParseNumber(body.substr(pos, lineEnd - pos), 16, length) ||
            length == 0)
            return out;
        pos = lineEnd + 2;
        out += body.substr(pos, length);
    }
}

// Every "<" of the listing page opens a tag of the page's template; a
// link's target lies below the listing's URL and ends at its quote.
void CheckListingPage(const std::string& page, const std::string& listingUrl) {
    static const char* const kTags[] = {"html>", "/html>", "head>", "/head>", "title>", "/title>", "body>",
                                        "/body>", "h1>", "/h1>", "pre>", "/pre>", "table>", "/table>",
                                        "tr>", "/tr>", "td>", "/td>", "/a>", "BR>"};
    for (size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
        bool known = false;
        for (const char* tag : kTags) known = known || page.compare(at + 1, strlen(tag), tag) == 0;
        if (known) continue;
        if (page.compare(at + 1, 8, "a href=\"") != 0) abort();
        const size_t target = at + 9;
        const size_t quote = page.find('"', target);
        if (quote == std::string::npos || page.compare(quote, 2, "\">") != 0) abort();
        if (page.compare(target, listingUrl.size(), listingUrl) != 0) abort();
        if (page.find_first_of("<>", target) < quote) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > kMaxInput) return 0;
    Setup();
    const uint8_t flags = data[0];
    size_t split = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
    data += 3;
    size -= 3;
    if (split > size) split = size;
    const std::string script(reinterpret_cast<const char*>(data), split);
    std::string first, later;
    if (size - split >= 2) {
        const uint8_t* rest = data + split + 2;
        const size_t restSize = size - split - 2;
        size_t firstSize = static_cast<size_t>(data[split]) | static_cast<size_t>(data[split + 1]) << 8;
        if (firstSize > restSize) firstSize = restSize;
        first.assign(reinterpret_cast<const char*>(rest), firstSize);
        later.assign(reinterpret_cast<const char*>(rest) + firstSize, restSize - firstSize);
    }

    const bool fileRequest = (flags & 1) != 0;
    const std::string base = "ftp://127.0.0.1:" + std::to_string(g_server->ControlPort()) + "/pub/";
    const std::string request = "GET " + base + (fileRequest ? "file.txt" : "") +
                                ((flags & 2) != 0 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n") +
                                "Host: 127.0.0.1\r\nUser-Agent: fuzz\r\n\r\n";
    // The client on a loopback TCP connection (the access rules see
    // 127.0.0.1); a thread reads what the proxy answers.
    int client[2];
    if (!ConnectLoopbackPair(client)) return 0;
    if (write(client[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) abort();
    shutdown(client[1], SHUT_WR);
    std::string received;
    std::thread reader([&] {
        char buffer[16384];
        for (ssize_t n; (n = read(client[1], buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<size_t>(n));
    });

    g_server->Serve(script, first, later);
    ProtoClientMgr* pool = new ProtoClientMgr();
    pool->SetFtpClientFactory(CreateFtpClient);
    g_cache->SetClientPool(pool);
    {
        AcceptedSession* session = new AcceptedSession;
        session->socket.AdoptDescriptor(client[0]);
        // As the listener's accept fills them in.
        session->socket.GetLocalAddress();
        session->socket.GetPeerAddress();
        HTTPgw::connection* connection = new HTTPgw::connection(session);
        HTTPgw* gateway = new HTTPgw(connection, false);
        gateway->RunConnection();
        delete gateway;
        delete connection;  // closes client[0]
    }
    // The pooled FTP clients close their connections with the pool.
    g_cache->SetClientPool(nullptr);
    delete pool;
    g_server->Finish();
    reader.join();
    close(client[1]);
    httpcheck::AnswerRules rules;
    rules.mayEndEarly = true;
    httpcheck::CheckAnswers(received, 1, rules);
    // A listing page (of /pub/file.txt too, when the server calls it a
    // directory).
    const std::string listingUrl = base + (fileRequest ? "file.txt/" : "");
    const std::string page = received.find("\r\n\r\n") != std::string::npos ? Body(received) : "";
    if (page.compare(0, 19 + listingUrl.size(), "<html><head><title>" + listingUrl) == 0)
        CheckListingPage(page, listingUrl);
    return 0;
}
