// The pass-through of an upstream answer and the FTP listing page, over the
// download pipeline's real Cache::Session fed by a stand-in upstream client.

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PagesTestSupport.h"
#include "core/errors/FX_NetworkError.h"
#include "net/httpproto/HttpDate.h"
#include "scan/pipeline/Cache.h"
#include "scan/pipeline/CacheSession.h"
#include "service/upstream/ProtoClient.h"
#include "webproxy/HTTPresponse.h"

namespace {

using pagestest::Drain;
using pagestest::Sent;

// An upstream client whose body is a list of pieces, one per ReadEntity.
class ScriptedUpstream : public ProtoClient {
public:
    explicit ScriptedUpstream(const GatewayRequestInfo& request) : ProtoClient(0, request, nullptr, false) {}
    void Connect() override {}
    u32 GetProtocolKind() const override { return 1; }
    void SendRequest(const GatewayRequestInfo&, ProtoGW&) override {}
    bool CheckConnectionOnce() override { return false; }
    bool HasPendingData() override { return false; }
    i32 checkConnection() override { return 0; }
    // A call never joins two pieces. A piece longer than length is split and its rest stays in
    // front: "hello " read with length 4 gives "hell", then "o ". Tests rely on this to see from
    // pieces.size() how far the session has read.
    u32 ReadEntity(void* buffer, u32 length) override {
        // Only an exhausted list ends the body. failAtEnd is looked at first, so with it set the
        // read throws and endState is not used.
        if (pieces.empty()) {
            if (failAtEnd) throw FX_NetworkError(this, "Connection reset by peer");
            // The entity state is written on this last call alone, so a reader learns whether the
            // body was complete only after it has asked once more than there are pieces.
            m_entityState = endState;
            return 0;
        }
        std::string& piece = pieces.front();
        u32 n = std::min<u32>(length, static_cast<u32>(piece.size()));
        std::memcpy(buffer, piece.data(), n);
        piece.erase(0, n);
        // A used-up piece has to leave the list at once. Left in place it would make the next call
        // return 0, which reads as the end of the body, without setting the entity state.
        if (piece.empty()) pieces.pop_front();
        return n;
    }

    std::deque<std::string> pieces;
    bool failAtEnd = false;
    // kEntityDone stands for a complete body; a test sets kEntityCut for one that stopped too
    // soon.
    i32 endState = kEntityDone;
};

// Builds one session per test, on the gateway's own request and send buffer. Tests script the
// upstream and adjust status, fields or readStep after SetUp, and before they create the response
// that reads from the session.
class PassThroughFixture : public pagestest::GatewayFixture {
protected:
    void SetUp() override {
        // The base comes first: the session is constructed from gateway, its request and its
        // buffer.
        pagestest::GatewayFixture::SetUp();
        SetUpSessionAgain();
    }
    // A fresh session (the previous one gives its client up).
    void SetUpSessionAgain() {
        // The old session goes before the new one is built, because both work on the same gateway
        // buffer. The upstream pointer held until now must not be used after this; the next lines
        // replace it, along with any pieces or flags set on it.
        session.reset();
        session = std::make_unique<Cache::Session>(&cache, gateway.get(), &gateway->request, nullptr,
                                                   gateway->buffer, static_cast<i32>(ProtoGW::kBufferSize), 9);
        upstream = new ScriptedUpstream(gateway->request);
        // As the pipeline leaves it for a body it relays without scanning.
        session->client = upstream;
        // The read step decides how the body is fetched and whether a piece may be read along with
        // the header. This one passes upstream bytes on; a test that needs the waiting behaviour
        // overwrites it.
        session->readStep = &Cache::Session::readBytes_tunnel;
        // Status and text are set by hand because no upstream header is parsed here. They give the
        // "200 OK" that the tests expect in the status line.
        session->httpStatus = 200;
        session->statusText.SetCStr("OK");
    }
    void TearDown() override {
        // The session holds pointers into the gateway, so it is destroyed before the base class
        // takes the gateway down.
        session.reset();
        pagestest::GatewayFixture::TearDown();
    }

    Cache cache;
    std::unique_ptr<Cache::Session> session;
    ScriptedUpstream* upstream = nullptr;  // owned by the session until it closes it
};

// --- Pass-through ---

using HTTPresponseCacheSession = PassThroughFixture;

TEST_F(HTTPresponseCacheSession, HeaderAtTheRequestVersionThenTheSessionsBody) {
    // 0x100 is version 1.0 and yields "HTTP/1.0" in the status line; tests that leave the field
    // alone get "HTTP/1.1".
    gateway->httpVersion = 0x100;
    session->httpStatus = 404;
    session->statusText.SetCStr("Not Found");
    HttpHeaderFields& fields = session->responseFields;
    fields.contentType.AssignCStr("text/plain");
    // 11 is the sum of the two pieces below, 6 for "hello " and 5 for "world".
    fields.contentLength = 11;
    // This field belongs to the hop between proxies. It is filled so that the exact comparison
    // below fails if it ever reaches the client.
    fields.proxyAuthorization.AssignCStr("Basic c2VjcmV0");
    // These lines are relayed as they are, so the text brings its own line end.
    fields.otherLines.AssignCStr("X-Upstream: 1\r\n");
    upstream->pieces = {"hello ", "world"};
    HTTPresponse::CacheSession response(session.get(), gateway.get(), 1);
    EXPECT_EQ(response.GetContentLength(), 11);
    // Must come before the first Read, which returns the finished header. The added line lands
    // behind the upstream's own lines.
    response.AddHeader("Connection", "close");
    const u8* piece = nullptr;
    i32 n = response.Read(piece);
    ASSERT_GT(n, 0);
    const std::string header(reinterpret_cast<const char*>(piece), static_cast<size_t>(n));
    EXPECT_EQ(header,
              "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nX-Upstream: 1\r\n"
              "Connection: close\r\n\r\n");
    // headerEnd at the very end of the piece means that this piece holds the header and no body
    // bytes.
    EXPECT_EQ(response.headerEnd, piece + n);
    // The header has been taken already, so the drained pieces are body only and Drain finds no
    // header length.
    Sent body = Drain(response, ProtoGW::kBufferSize);
    EXPECT_EQ(body.all, "hello world");
    EXPECT_EQ(body.headerLength, std::string::npos);
    EXPECT_FALSE(response.IsEarlyEof());
}

TEST_F(HTTPresponseCacheSession, WithoutEntityOnlyTheHeaderAndUnknownLength) {
    // There is a body on offer, so an empty result proves that the last constructor argument, 0,
    // suppresses it.
    upstream->pieces = {"never sent"};
    HTTPresponse::CacheSession response(session.get(), gateway.get(), 0);
    EXPECT_EQ(response.GetContentLength(), -1);
    Sent sent = Drain(response, ProtoGW::kBufferSize);
    EXPECT_EQ(sent.all, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(sent.headerLength, sent.all.size());
}

TEST_F(HTTPresponseCacheSession, EarlyEndOfTheUpstreamIsReported) {
    upstream->pieces = {"partial"};
    upstream->endState = kEntityCut;
    HTTPresponse::CacheSession response(session.get(), gateway.get(), 1);
    EXPECT_EQ(Drain(response, ProtoGW::kBufferSize).Body(), "partial");
    // Asked after draining, since the upstream reports kEntityCut only once "partial" has been
    // read and another read finds nothing.
    EXPECT_TRUE(response.IsEarlyEof());
}

TEST_F(HTTPresponseCacheSession, UpstreamFailurePassesThroughAsNetworkError) {
    upstream->pieces = {"abc"};
    upstream->failAtEnd = true;
    HTTPresponse::CacheSession response(session.get(), gateway.get(), 1);
    const u8* piece = nullptr;
    EXPECT_GT(response.Read(piece), 0);  // header
    EXPECT_EQ(response.Read(piece), 3);
    // The bytes that arrived before the failure are delivered first. Only the call after them
    // throws, so the caller can still send "abc".
    EXPECT_THROW(response.Read(piece), FX_NetworkError);
}

// A first body read that waits for the server alone is made with the
// header: the gateway then sends header and piece together. An error of
// that read reaches the caller after the header, as it did before.
TEST_F(HTTPresponseCacheSession, TheFirstBodyPieceIsReadWithTheHeader) {
    upstream->pieces = {"first ", "second"};
    HTTPresponse::CacheSession response(session.get(), gateway.get(), 1);
    // Nothing has been read ahead yet; the flag turns true only after the header call has fetched
    // a piece.
    EXPECT_FALSE(response.NextPieceReady());
    const u8* piece = nullptr;
    const i32 header = response.Read(piece);
    ASSERT_GT(header, 0);
    EXPECT_EQ(response.headerEnd, piece + header);
    // Copied now and compared at the end of the test, because piece is overwritten by the later
    // calls. It also shows that reading the body piece early left the header text intact.
    const std::string headerText(reinterpret_cast<const char*>(piece), static_cast<size_t>(header));
    EXPECT_EQ(upstream->pieces.size(), 1u) << "the first piece was read with the header";
    EXPECT_TRUE(response.NextPieceReady());
    ASSERT_EQ(response.Read(piece), 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(piece), 6), "first ");
    // A null headerEnd marks a piece without any header bytes.
    EXPECT_EQ(response.headerEnd, nullptr);
    // The next read waits for the server again.
    EXPECT_FALSE(response.NextPieceReady());
    ASSERT_EQ(response.Read(piece), 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(piece), 6), "second");
    EXPECT_EQ(headerText, "HTTP/1.1 200 OK\r\n\r\n");
}

TEST_F(HTTPresponseCacheSession, AFailedFirstReadFailsAfterTheHeader) {
    // With no pieces at all, the very first upstream read throws. That read is made during the
    // header call, which must still return the header and keep the error for the call after it.
    upstream->failAtEnd = true;
    HTTPresponse::CacheSession response(session.get(), gateway.get(), 1);
    const u8* piece = nullptr;
    EXPECT_GT(response.Read(piece), 0);
    // Caught by hand instead of with EXPECT_THROW because the message is checked too: the delayed
    // error has to keep its original text.
    try {
        response.Read(piece);
        ADD_FAILURE() << "no error";
    } catch (const FX_NetworkError& e) {
        EXPECT_STREQ(e.GetText(), "Connection reset by peer");
    }
}

// A step that waits for the verdict or a send interval sends the header
// alone: no read is made with it.
TEST_F(HTTPresponseCacheSession, AStepThatWaitsOnATimerIsNotReadWithTheHeader) {
    upstream->pieces = {"held"};
    // Replaces the relaying step from SetUp. The single piece must still be in the list after the
    // header call, which shows that the upstream was not touched.
    session->readStep = &Cache::Session::readBytes_scan_paranoid_tunnel;
    HTTPresponse::CacheSession response(session.get(), gateway.get(), 1);
    const u8* piece = nullptr;
    EXPECT_GT(response.Read(piece), 0);
    EXPECT_EQ(upstream->pieces.size(), 1u);
    EXPECT_FALSE(response.NextPieceReady());
}

// --- FTP listing page ---

std::string MessageRecord(const std::string& text) {
    // The message travels as a four-byte length in host byte order followed by the text, without a
    // terminator: "hi" becomes six bytes, the length 2 and two letters.
    u32 n = static_cast<u32>(text.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + text;
}

std::string EntryRecord(u32 type, i64 time, u32 size, const std::string& name) {
    FtpDirEntry e;
    // Zeroed first, so that bytes counted by Esize but not written below have a fixed value.
    std::memset(&e, 0, sizeof e);
    // The record's length covers the fixed part and the name: "x" gives 24. Only that many bytes
    // of the struct are returned, so records differ in size and the next one starts right behind.
    e.Esize = 23 + static_cast<u32>(name.size());
    e.type = type;
    e.time = time;
    e.size = size;
    // The name must fit the array in FtpDirEntry; the longest one used in these tests has 502
    // characters.
    std::memcpy(e.name, name.data(), name.size());
    return std::string(reinterpret_cast<const char*>(&e), e.Esize);
}

const i64 kTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// The bars keep empty fields visible in the result. Variable names are written in mixed case on
// purpose, and %other% is unknown: on this page it renders as nothing, so the body ends with
// "end".
const char kListingPage[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"
    "<h1>%PATH%</h1><p>%message%</p>\n"
    "%loop_start%<a href=\"%entry_fullpath%\">%Entry_Name%</a>|%entry_type%|%entry_size%|%entry_date%\n%loop_end%"
    "end%other%";

class FtpListingFixture : public PassThroughFixture {
protected:
    void SetUp() override {
        PassThroughFixture::SetUp();
        FString error;
        // The terminating zero of the literal is left out, otherwise it would become part of the
        // page.
        ASSERT_TRUE(listing.LoadString(kListingPage, sizeof kListingPage - 1, error, false));
    }

    // Renders the listing of records, fed to the session as pieces: one per
    // record, all in one piece, or byte by byte.
    enum Feed { kPerRecord, kOnePiece, kBytes };
    // Uses up the session: after a rendering its upstream is at the end, so a test that renders
    // again calls SetUpSessionAgain in between. The path serves both as %PATH% and as the start of
    // each entry's link.
    Sent Render(const std::vector<std::string>& records, Feed feed, const char* path = "/pub/") {
        std::string all;
        for (const std::string& r : records) all += r;
        upstream->pieces.clear();
        // An empty listing in one piece falls through to the last branch, which then adds nothing.
        // An empty piece must not be queued, since ReadEntity would return 0 for it without
        // setting the end state.
        if (feed == kPerRecord)
            for (const std::string& r : records) upstream->pieces.push_back(r);
        else if (feed == kOnePiece && !all.empty())
            upstream->pieces.push_back(all);
        else
            for (char c : all) upstream->pieces.push_back(std::string(1, c));
        HTTPresponse::FTP page(session.get(), gateway.get(), listing, path);
        // The length is unknown up front because the page is rendered while the records arrive.
        EXPECT_EQ(page.GetContentLength(), -1);
        page.AddHeader("Connection", "close");
        Sent sent = Drain(page, HTTPresponse::FTP::kMaxPiece);
        return sent;
    }

    FResponseFile listing;
};

using HTTPresponseFtpListing = FtpListingFixture;

TEST_F(HTTPresponseFtpListing, ThreeRecordsRenderTheLoopThreeTimesHoweverTheyArrive) {
    const std::vector<std::string> records = {
        MessageRecord("Welcome <b>\xE9t\xE9</b>"),
        EntryRecord(kFtpDirectory, 0, 0, ".."),
        EntryRecord(kFtpFile, kTime, 123, "r\xE9sum\xE9 1.txt"),
        EntryRecord(kFtpLink, kTime, 7, "latest"),
    };
    // Latin-1 bytes come out as UTF-8, E9 as C3 A9. A blank becomes &nbsp; in text but &#32; in a
    // link, where it has to stay a real blank. Only the file shows a size, right-aligned to ten
    // places: 123 follows seven blanks.
    const std::string want =
        "<h1>/pub/</h1><p>Welcome&nbsp;&lt;b&gt;\xC3\xA9t\xC3\xA9&lt;/b&gt;</p>\n"
        "<a href=\"/pub/..\">..</a>|DIR||Thu, 01 Jan 1970 00:00:00 GMT\n"
        "<a href=\"/pub/r\xC3\xA9sum\xC3\xA9&#32;1.txt\">r\xC3\xA9sum\xC3\xA9&nbsp;1.txt</a>|FILE|       123|"
        "Sun, 06 Nov 1994 08:49:37 GMT\n"
        "<a href=\"/pub/latest\">latest</a>|LINK||Sun, 06 Nov 1994 08:49:37 GMT\n"
        "end";
    // The result must not depend on how the bytes are cut. Fed byte by byte, even the four-byte
    // length arrives in four reads, so an incomplete record has to be kept until the rest is
    // there.
    for (Feed feed : {kPerRecord, kOnePiece, kBytes}) {
        Sent sent = Render(records, feed);
        EXPECT_EQ(sent.Header(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n")
            << "feed " << feed;
        EXPECT_EQ(sent.Body(), want) << "feed " << feed;
        SetUpSessionAgain();
    }
}

TEST_F(HTTPresponseFtpListing, NoRecordsRenderTheLoopOnceEmpty) {
    // Without an entry even the link is empty: the listing path is not put in on its own. The
    // three bars are the separators around empty type, size and date.
    const std::string emptyLoop = "<a href=\"\"></a>|||\nend";
    EXPECT_EQ(Render({MessageRecord("hi")}, kPerRecord).Body(), "<h1>/pub/</h1><p>hi</p>\n" + emptyLoop);
    SetUpSessionAgain();
    // An empty body, and a first record cut short: no message.
    EXPECT_EQ(Render({}, kPerRecord).Body(), "<h1>/pub/</h1><p></p>\n" + emptyLoop);
    SetUpSessionAgain();
    std::string cut = MessageRecord("a longer message");
    // The full record has 20 bytes, four of length and 16 of text. Ten bytes leave the length at
    // 16 with only "a long" behind it, and that fragment is dropped, not shown.
    cut.resize(10);
    EXPECT_EQ(Render({cut}, kPerRecord).Body(), "<h1>/pub/</h1><p></p>\n" + emptyLoop);
}

TEST_F(HTTPresponseFtpListing, HostileNamesAndPathsAreEscapedAndLinksStayOnTheServer) {
    const std::vector<std::string> records = {
        MessageRecord(""),
        EntryRecord(kFtpFile, kTime, 1, "\"><script>alert(1)</script>"),
        EntryRecord(kFtpFile, kTime, 1, "javascript:alert(1)"),
    };
    // This path has no slash at either end. The heading shows it as given, while links get one on
    // both sides, "/pub&lt;x&gt;/".
    Sent sent = Render(records, kPerRecord, "pub<x>");
    const std::string body = sent.Body();
    EXPECT_EQ(body.find("<script"), std::string::npos) << body;
    EXPECT_EQ(body.find("<x>"), std::string::npos) << body;
    EXPECT_NE(body.find("<h1>pub&lt;x&gt;</h1>"), std::string::npos) << body;
    EXPECT_NE(body.find("<a href=\"/pub&lt;x&gt;/&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"
                        "&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</a>"),
              std::string::npos)
        << body;
    // With the directory in front, the name is part of a path and cannot act as a scheme.
    EXPECT_NE(body.find("<a href=\"/pub&lt;x&gt;/javascript:alert(1)\">"), std::string::npos) << body;
}

TEST_F(HTTPresponseFtpListing, LinksFollowTheListingUrlAndNoOtherScheme) {
    const std::vector<std::string> records = {MessageRecord(""), EntryRecord(kFtpFile, kTime, 1, "a.txt")};
    // The gateway hands over the listing's own URL: links stay on it.
    struct Case {
        const char* dir;
        const char* href;
    } cases[] = {
        {"ftp://127.0.0.1:2121/pub/", "<a href=\"ftp://127.0.0.1:2121/pub/a.txt\">"},
        {"HTTP://ftp_example.org/pub", "<a href=\"HTTP://ftp_example.org/pub/a.txt\">"},
        {"javascript:alert(1)//", "<a href=\"/javascript:alert(1)//a.txt\">"},
        {"ftp:/x/", "<a href=\"/ftp:/x/a.txt\">"},
    };
    for (const Case& c : cases) {
        const std::string body = Render(records, kPerRecord, c.dir).Body();
        EXPECT_NE(body.find(c.href), std::string::npos) << c.dir << "\n" << body;
        SetUpSessionAgain();
    }
}

TEST_F(HTTPresponseFtpListing, LongMessageAndLongNamesAcrossPieces) {
    // With its four-byte length this record is 16384 bytes long.
    std::string message(16380, 'm');
    std::vector<std::string> records = {MessageRecord(message)};
    std::string wantEntries;
    for (int i = 0; i < 40; ++i) {
        std::string name = std::to_string(i) + std::string(500, 'n');
        records.push_back(EntryRecord(kFtpFile, kTime, static_cast<u32>(i), name));
        char size[16];
        // Same ten-place format as on the page: 7 is nine blanks and a digit.
        std::snprintf(size, sizeof size, "%10u", static_cast<unsigned>(i));
        wantEntries += "<a href=\"/pub/" + name + "\">" + name + "</a>|FILE|" + size +
                       "|Sun, 06 Nov 1994 08:49:37 GMT\n";
    }
    // The input is 37374 bytes in one piece, 16384 for the message and 20990 for the entries. The
    // upstream hands it out in the sizes asked for, so cuts fall at places unrelated to record
    // borders.
    Sent sent = Render(records, kOnePiece);
    EXPECT_GT(sent.pieces, 10u);
    // Equality checks both sides: no piece is larger than the limit, and at least one fills it, so
    // output is not sent in needless fragments.
    EXPECT_EQ(sent.largestPiece, HTTPresponse::FTP::kMaxPiece);
    EXPECT_EQ(sent.Body(), "<h1>/pub/</h1><p>" + message + "</p>\n" + wantEntries + "end");
}

TEST_F(HTTPresponseFtpListing, BrokenListingEndsThePageCleanly) {
    // A network error after one entry.
    upstream->failAtEnd = true;
    upstream->pieces = {MessageRecord("m"), EntryRecord(kFtpFile, kTime, 5, "one")};
    {
        // The page lives in a block of its own so that it is gone before the session it reads from
        // is replaced.
        HTTPresponse::FTP page(session.get(), gateway.get(), listing, "/d/");
        Sent sent = Drain(page, HTTPresponse::FTP::kMaxPiece);
        EXPECT_EQ(sent.Body(),
                  "<h1>/d/</h1><p>m</p>\n<a href=\"/d/one\">one</a>|FILE|         5|"
                  "Sun, 06 Nov 1994 08:49:37 GMT\nend");
    }
    SetUpSessionAgain();
    // A record whose length cannot be an entry ends the listing there.
    std::string bad = EntryRecord(kFtpFile, kTime, 1, "x");
    const u32 five = 5;
    // The record keeps its 24 bytes, but its first four now say 5, less than the 23 that an entry
    // with an empty name has.
    std::memcpy(bad.data(), &five, 4);
    // Sent in one piece, so "after" may already have been received when the bad record is met. It
    // still must not appear, as its start cannot be found from a wrong length.
    Sent sent = Render({MessageRecord("m"), EntryRecord(kFtpFile, kTime, 2, "ok"), bad,
                        EntryRecord(kFtpFile, kTime, 3, "after")},
                       kOnePiece, "/d/");
    EXPECT_NE(sent.Body().find(">ok</a>"), std::string::npos) << sent.Body();
    EXPECT_EQ(sent.Body().find("after"), std::string::npos) << sent.Body();
    // The text behind the loop is rendered after the break as well, so the client gets a complete
    // page.
    EXPECT_EQ(sent.Body().substr(sent.Body().size() - 4), "\nend");
}

}  // namespace
