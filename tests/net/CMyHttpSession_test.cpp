// CMyHttpSession and CMyHttpsSession against a python3 http.server on
// 127.0.0.1 (plain and over TLS), and URL parsing.

#include "net/http/CMyHttpSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/http/CMyHttpsSession.h"
#include "net/http/HttpUrlParts.h"
#include "net/tcp/CTcpConnection.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "tests/net/TcpTestPeer.h"
#include "tests/net/TlsTestPeers.h"
#include "tests/support/SourceDir.h"

using tlstest::Child;
using tlstest::Pki;
using tlstest::TempDir;

namespace {

// Returns the response body as text. The string is sized from the stream first, then filled in one
// exact read, so zero bytes in the body survive.
std::string Body(const CMyHttpSession& session) {
    CMyStreamBuf* body = session.GetResponseBody();
    std::string out(body->GetSize(), '\0');
    // Rewinds first, so the read does not depend on where the session left the position.
    body->Seek(0, 0);
    if (!out.empty()) body->ReadExact(out.data(), static_cast<u32>(out.size()));
    return out;
}

// Builds 9000 characters (200 times 45). The python server has to send the same text for
// /chunked-gzip, /nolength and /close, since FetchAll compares whole bodies.
std::string Repeated() {
    std::string s;
    for (int i = 0; i < 200; i++) s += "The quick brown fox jumps over the lazy dog. ";
    return s;
}

// Runs the python script as a child process. The member order matters: out must exist before child
// takes its path as an argument, and it is destroyed after child.
struct PythonServer {
    TempDir out;
    Child child;
    int port = 0;
    // With tls the script gets two more arguments, certificate and key; without them it serves
    // plain HTTP.
    explicit PythonServer(bool tls)
        : child(tls ? std::vector<std::string>{"python3", VxSourcePath("tests/net/http_session_server.py"), out.path,
                                               Pki::Get() / "server.crt", Pki::Get() / "server.key"}
                    : std::vector<std::string>{"python3", VxSourcePath("tests/net/http_session_server.py"),
                                               out.path}) {
        // The script reports its port in its output after "PORT ". Callers check that the result
        // is above 0 before they connect.
        port = child.PortAfter("PORT ");
    }
    std::string Server() const { return "127.0.0.1:" + std::to_string(port); }
};

// Makes the test CA the trusted one through SSL_CERT_FILE, which OpenSSL reads for its default
// certificates. The object has to live until the session has connected.
struct TrustTestCa {
    TrustTestCa() { setenv("SSL_CERT_FILE", (Pki::Get() / "ca.crt").c_str(), 1); }
    ~TrustTestCa() { unsetenv("SSL_CERT_FILE"); }
};

// The responses every session must read alike, plain or over TLS.
void FetchAll(CMyHttpSession& session) {
    // Get sends the request and ReadResponse then takes in status and body, so Body is valid after
    // ReadResponse. The requests share one session: a response not read to its end would spoil the
    // next one.
    ASSERT_TRUE(session.Get("/plain"));
    EXPECT_EQ(session.ReadResponse(), 200);
    EXPECT_EQ(Body(session), "hello world");
    // The names with a leading colon give parts of the status line: "HTTP/1.1 200 OK" yields "1.1"
    // for :HTTP and "200 OK" for :HTTPRET.
    EXPECT_STREQ(session.GetResponseHeader(":HTTP"), "1.1");
    EXPECT_STREQ(session.GetResponseHeader(":HTTPRET"), "200 OK");

    // Two layers come off here, first the chunk framing and then gzip, before the text can match.
    ASSERT_TRUE(session.Get("/chunked-gzip"));
    EXPECT_EQ(session.ReadResponse(), 200);
    EXPECT_EQ(Body(session), Repeated());

    // An error status is still a complete response: ReadResponse returns 404, not the 0 that
    // stands for failure.
    ASSERT_TRUE(session.Get("/missing"));
    EXPECT_EQ(session.ReadResponse(), 404);
    EXPECT_STREQ(session.GetResponseHeader(":HTTPRET"), "404 Not Found");
    EXPECT_EQ(Body(session), "");

    // deflate is not undone: the body stays as received (zlib header 78).
    ASSERT_TRUE(session.Get("/deflate"));
    EXPECT_EQ(session.ReadResponse(), 200);
    const std::string deflated = Body(session);
    ASSERT_FALSE(deflated.empty());
    EXPECT_EQ(static_cast<u8>(deflated[0]), 0x78);

    // No length on a kept-alive connection: ends after a quiet 500 ms.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(session.Get("/nolength"));
    EXPECT_EQ(session.ReadResponse(), 200);
    EXPECT_EQ(Body(session), Repeated());
    // Checks a lower bound alone, so a slow machine cannot fail it; 450 leaves a little room below
    // the 500 ms wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));

    // A complete close-delimited body reports its status.
    ASSERT_TRUE(session.Get("/close"));
    EXPECT_EQ(session.ReadResponse(), 200);
    EXPECT_EQ(Body(session), Repeated());
    EXPECT_FALSE(session.GetConnection()->IsOpen());

    // The next request opens a new connection.
    ASSERT_TRUE(session.Get("/plain"));
    EXPECT_EQ(session.ReadResponse(), 200);
}

TEST(CMyHttpSession, FetchesEveryBodyKindFromPythonServer) {
    PythonServer server(false);
    // A port of 0 means the script did not start properly, and its output then explains the
    // failure.
    ASSERT_GT(server.port, 0) << server.child.Output();
    CMyHttpSession session;
    ASSERT_TRUE(session.SetServer(server.Server().c_str(), nullptr));
    FetchAll(session);
}

TEST(CMyHttpsSession, FetchesOverVerifiedTls) {
    // Checked before the server starts, because the server is given the key and certificate files
    // made here.
    ASSERT_TRUE(Pki::Get().ok);
    TrustTestCa trust;
    PythonServer server(true);
    ASSERT_GT(server.port, 0) << server.child.Output();
    CMyHttpsSession session;
    ASSERT_TRUE(session.SetServer(server.Server().c_str(), "localhost"));
    FetchAll(session);

}

TEST(CMyHttpsSession, RefusesAnUntrustedServer) {
    ASSERT_TRUE(Pki::Get().ok);
    // Trusts self.crt instead of ca.crt. The same server certificate passes with ca.crt in the
    // test above, so the refusal comes from the trust file. It shows up in Get already, before a
    // response is read.
    setenv("SSL_CERT_FILE", (Pki::Get() / "self.crt").c_str(), 1);
    PythonServer server(true);
    ASSERT_GT(server.port, 0) << server.child.Output();
    CMyHttpsSession session;
    ASSERT_TRUE(session.SetServer(server.Server().c_str(), nullptr));
    EXPECT_FALSE(session.Get("/plain"));
    // The same session works once verification is off, so a refused handshake must leave its
    // server setting usable.
    session.SetVerifyPeer(false);
    ASSERT_TRUE(session.Get("/plain"));
    EXPECT_EQ(session.ReadResponse(), 200);
    unsetenv("SSL_CERT_FILE");
}

TEST(CMyHttpsSession, MultipartPostArrivesByteExact) {
    ASSERT_TRUE(Pki::Get().ok);
    TrustTestCa trust;
    PythonServer server(true);
    ASSERT_GT(server.port, 0) << server.child.Output();
    CMyHttpsSession session;
    ASSERT_TRUE(session.SetServer(server.Server().c_str(), nullptr));
    // The path is a printf format: this one becomes "/upload?x=1".
    session.StartForm("/upload?x=%d", 1);
    session.AddFormField("proxyserver", "gw.example.test");
    // Takes name and value pairs up to the closing nullptr, which must not be left out.
    session.AddFormFields("buildnumber", "4711", "asversion", "12", nullptr);
    // Line ends, control bytes and 0xff check that file content is passed on unchanged. The space
    // after \xff ends the hex escape.
    const char raw[] = "0x00000000000000AB,www.example.test\r\n\x01\x02\xff binary";
    const std::string file(raw, sizeof raw - 1);
    CMyStreamStaticBuffer content(file.data(), file.size());
    session.AddFormFile("urllist", &content, "urllist");
    const std::string boundary = session.GetBoundary();
    EXPECT_EQ(boundary.size(), 27u + 12u);
    ASSERT_TRUE(session.PostForm());
    ASSERT_EQ(session.ReadResponse(), 200);
    // The server answers fields as name=value and files as name:filename:size.
    EXPECT_EQ(Body(session), "proxyserver=gw.example.test\nbuildnumber=4711\nasversion=12\nurllist:urllist:" +
                                 std::to_string(file.size()) + "\n");

    const std::string want = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"proxyserver\"\r\n\r\ngw.example.test\r\n--" +
                             boundary + "\r\nContent-Disposition: form-data; name=\"buildnumber\"\r\n\r\n4711\r\n--" +
                             boundary + "\r\nContent-Disposition: form-data; name=\"asversion\"\r\n\r\n12\r\n--" +
                             boundary +
                             "\r\nContent-Disposition: form-data; name=\"urllist\"; filename=\"urllist\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             file + "\r\n--" + boundary + "--";
    // Compares the raw bytes the script saved, down to the closing boundary, which has "--" after
    // it and no line end.
    EXPECT_EQ(tlstest::ReadFile(server.out / "body"), want);
    const std::string headers = tlstest::ReadFile(server.out / "headers");
    EXPECT_NE(headers.find("Content-Length: " + std::to_string(want.size())), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Type: multipart/form-data; boundary=" + boundary), std::string::npos) << headers;
    // Posting empties the request body, so the form is not carried into a later request.
    EXPECT_EQ(session.GetRequestBody()->GetSize(), 0u);
}

// Responses a scripted peer sends byte by byte as the test wants.
TEST(CMyHttpSession, BadResponsesFailWithStatusZero) {
    struct Case {
        const char* what;
        std::string response;
        // 0 stands for a failed response. The body must then be empty even if part of it arrived,
        // as with "abc" out of 10 bytes.
        i32 status;
        std::string body;
    } cases[] = {
        {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, ""},
        {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\nabc", 0, ""},
        {"broken gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", 0, ""},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", 0, ""},
        {"huge chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\n", 0, ""},
        {"over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'), 0, ""},
        {"no blank after status", "HTTP/1.1\r\n\r\n", 0, ""},
        {"long extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;" + std::string(120, 'e') +
                               "\r\nabc\r\n0\r\n\r\n", 200, ""},
        {"chunked wins over length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200,
         "hello"},
        {"header line too long", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'h') + "\r\n\r\n", 0, ""},
    };
    for (const Case& c : cases) {
        tcptest::Listener listener;
        CMyHttpSession session;
        // Puts the limit between the short bodies and the 5000 bytes of "over the cap".
        session.SetMaxBodySize(4096);
        ASSERT_TRUE(session.SetServer(("127.0.0.1:" + std::to_string(listener.port)).c_str(), nullptr));
        // Get can succeed before Accept is called, since the kernel completes connections to a
        // listening socket. One thread can therefore play both sides.
        ASSERT_TRUE(session.Get("/")) << c.what;
        int peer = listener.Accept();
        tcptest::SendText(peer, c.response);
        // Ends the sending side, so a response cut short is seen as end of stream without waiting
        // for a timeout. A full close with the request still unread could reset the connection and
        // lose the response.
        shutdown(peer, SHUT_WR);
        EXPECT_EQ(session.ReadResponse(), c.status) << c.what;
        EXPECT_EQ(Body(session), c.body) << c.what;
        close(peer);
    }
}

TEST(HttpUrlParts, SplitsHostPathAndCredentials) {
    // Credentials are split off when there is a colon before the @, and the last colon counts:
    // "u:p:w@" gives user "u:p" and password "w". Without a colon the text stays in the host. A
    // port stays there too, and a missing path becomes "/".
    struct Case {
        const char* text;
        bool ok;
        const char *host, *path, *user, *password;
        u8 https;
    } cases[] = {
        {"http://example.test/a/b?q=1", true, "example.test", "/a/b?q=1", "", "", 0},
        {"HTTPS://u:p:w@host.test:8443", true, "host.test:8443", "", "u:p", "w", 1},
        {"http://a@b@host.test/x@y", true, "a@b@host.test", "/x@y", "", "", 0},
        {"http://joe@host.test/", true, "joe@host.test", "/", "", "", 0},
        {"ftp://host.test/", false, "", "", "", "", 0},
    };
    for (const Case& c : cases) {
        // Fresh parts for each URL, so the refused ftp case shows that its fields are left empty.
        HttpUrlParts parts;
        EXPECT_EQ(ParseHttpUrl(&parts, c.text), c.ok) << c.text;
        EXPECT_STREQ(parts.host.CStr(), c.host) << c.text;
        EXPECT_STREQ(parts.path.CStr(), c.path) << c.text;
        EXPECT_STREQ(parts.user.CStr(), c.user) << c.text;
        EXPECT_STREQ(parts.password.CStr(), c.password) << c.text;
        EXPECT_EQ(parts.https, c.https) << c.text;
    }
}

}  // namespace
