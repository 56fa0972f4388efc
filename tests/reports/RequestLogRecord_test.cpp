// The request log record: what a reset keeps and clears, what setting a
// deny reason or a result implies, the names the access log shows, and the
// HTTP event a logged request makes.

#include <arpa/inet.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "net/httpproto/ConnectionInfo.h"
#include "RingStore.h"
#include "service/reporting/ReportStoreBase.h"
#include "service/reporting/RequestLogRecord.h"

namespace {

using namespace ReportEvents;

// Tests fill a RequestLogRecord by hand and check its fields or the HTTP event it yields. Post()
// sends a record through PostRequest() into the ring of a RingStore, takes the entry back as the
// ring's consumer and lets Store() hand it to a OneSink, which copies it into a plain Event.
// SetUp() has to register the consumer before the first post. The last test needs none of this and
// checks the name tables directly.
struct Event {
    // Stays false when StoreHttp() was not reached, which tells "no event" apart from an event
    // whose fields are all zero.
    bool taken = false;
    i64 timestamp = 0, size = 0;
    u32 source = 0, destination = 0;
    std::string permissionSet, host, state;
};

class OneSink : public EventSink {
public:
    Event event;
    void StoreHttp(const Entry::_HTTP& e) override {
        event = {true, e.timestamp, e.size, e.sourceIp, e.destinationIp, e.permissionSet ? e.permissionSet : "",
                 e.host ? e.host : "", e.state ? e.state : "<none>"};
    }
    void StoreSmtp(const Entry::_SMTP&) override {}
};

class RequestLogRecordTest : public ::testing::Test {
protected:
    // The addresses are given in host byte order; the events carry them in network byte order,
    // hence htonl() in the expectations.
    void SetUp() override {
        RegisterConsumer(&store->Ring().commit, &consumer);
        connection.clientAddress.SetIPv4(0xC0A80005, 40000);  // 192.168.0.5
        connection.serverAddress.SetIPv4(0x0A000001, 80);     // 10.0.0.1
    }
    // The event the record makes, if any.
    Event Post(RequestLogRecord& record) {
        OneSink sink;
        // The ring is read only after PostRequest() accepted the record. Otherwise the sink is
        // untouched and the returned Event still has taken == false.
        if (store->PostRequest(record, 1700000123))
            if (_Entry* e = TakeEvent(&store->Ring(), &consumer, 0)) e->Store(sink);
        return sink.event;
    }

    // RingStore starts no writer thread, so a published entry waits in the ring for the test's own
    // TakeEvent().
    std::unique_ptr<RingStore> store = std::make_unique<RingStore>();
    Consumer consumer;
    ConnectionInfo connection;
};

TEST_F(RequestLogRecordTest, FreshRecordIsEmptyAndMakesNoEvent) {
    RequestLogRecord record(&connection, 0);
    EXPECT_FALSE(record.IsRecording());
    EXPECT_EQ(record.clientProtocol, kLogProtoUnknown);
    EXPECT_EQ(record.serverProtocol, kLogProtoUnknown);
    EXPECT_EQ(record.allowed, 1u);
    EXPECT_EQ(record.origin, kOriginUnknown);
    // The initial status is "client aborted", so a request that never gets another status is
    // logged that way.
    EXPECT_EQ(record.requestStatus, kRequestClientAborted);
    EXPECT_EQ(record.httpState, nullptr);
    EXPECT_EQ(record.clientReceivedStart + record.clientSentEnd, 0u);
    // With both protocols unknown the record is not recording, and PostRequest() refuses it.
    EXPECT_FALSE(Post(record).taken);
}

TEST_F(RequestLogRecordTest, RequestWithOnlyAClientProtocolIsAllowedWithoutTraffic) {
    RequestLogRecord record(&connection, 0);
    record.clientProtocol = kLogProtoHttp;
    record.hostName.SetCStr("www.example.com");
    EXPECT_EQ(record.allowed, 1u);
    EXPECT_EQ(record.resultText.Length(), 0u);  // shown as "OK"
    EXPECT_STREQ(RequestLogOriginName(record.origin), "unknown");
    const Event e = Post(record);
    ASSERT_TRUE(e.taken);
    EXPECT_EQ(e.size, 0);
    // The connection has a server address, but without server traffic the event must not claim
    // that the server was contacted.
    EXPECT_EQ(e.destination, 0u);
    // httpState is still null here; the event shows that as "OK", not as a missing state.
    EXPECT_EQ(e.state, "OK");
    EXPECT_EQ(e.host, "www.example.com");
    EXPECT_EQ(e.source, htonl(0xC0A80005));  // first octet in the lowest byte
    EXPECT_EQ(e.timestamp, 1700000123);
}

TEST_F(RequestLogRecordTest, ServerTrafficSizesTheEventAndNamesTheServer) {
    RequestLogRecord record(&connection, 0);
    record.clientProtocol = kLogProtoHttp;
    record.serverReceivedStart = 1000;
    record.serverReceivedEnd = 5000;
    record.serverSentStart = 10;
    record.serverSentEnd = 110;
    record.permissionSet.SetCStr("staff");
    record.httpState = "BLOCKED_INFECTED";
    EXPECT_STREQ(RequestLogStatusName(record.requestStatus), "client_aborted");  // never set
    const Event e = Post(record);
    ASSERT_TRUE(e.taken);
    // Both directions count: (5000 - 1000) received + (110 - 10) sent = 4100.
    EXPECT_EQ(e.size, 4100);
    EXPECT_EQ(e.destination, htonl(0x0A000001));
    EXPECT_EQ(e.permissionSet, "staff");
    EXPECT_EQ(e.state, "BLOCKED_INFECTED");
}

TEST_F(RequestLogRecordTest, DenyReasonAndResultTextMarkTheAnswerGenerated) {
    RequestLogRecord record(&connection, 0);
    record.clientProtocol = kLogProtoHttp;
    record.SetDenyReason("Auth:missing");
    EXPECT_EQ(record.allowed, 0u);
    EXPECT_EQ(record.origin, kOriginGenerated);
    EXPECT_STREQ(record.denyReason.CStr(), "Auth:missing");
    // Brings allowed back to 1 and the origin back to unknown, so the next checks show the effect
    // of SetResultText() alone.
    record.Reset();
    record.SetResultText("Not Found");
    // A result text marks the answer as generated but, unlike a deny reason, does not deny the
    // request.
    EXPECT_EQ(record.allowed, 1u);
    EXPECT_EQ(record.origin, kOriginGenerated);
    record.AddExceptionNote("whitelisted by user-TAN from categories:'news'");
    record.AddExceptionNote("whitelisted from infection: SigID=7 SigName='x'");
    // Notes accumulate in call order, joined by "; ", with no separator before the first.
    EXPECT_STREQ(record.exceptionNotes.CStr(),
                 "whitelisted by user-TAN from categories:'news'; whitelisted from infection: SigID=7 SigName='x'");
}

TEST_F(RequestLogRecordTest, ResetKeepsSessionFieldsAndClearsTheRequest) {
    int calls = 0;
    RequestLogRecord record(&connection, 0);
    record.sessionName.SetCStr("tcp_server_http_8080_192.168.0.5");
    // The lambda captures nothing and reaches the counter through callbackArgument, so both fields
    // must survive Reset().
    record.logCallback = [](void* argument) { ++*static_cast<int*>(argument); };
    record.callbackArgument = &calls;
    // Several rounds show that a reset record can be filled and reset again without leftovers from
    // the round before.
    for (int i = 0; i < 3; ++i) {
        record.clientProtocol = kLogProtoFtp;
        record.clientReceivedStart = 5;
        record.clientReceivedEnd = 50;
        record.serverSentEnd = 9;
        record.requestLine.SetCStr("RETR /pub/file");
        record.SetDenyReason("URL-Filter-Categories:news");
        record.statusLine.SetCStr("200 OK");
        record.httpState = "BLOCKED_URL";
        record.requestStatus = kRequestComplete;
        record.whitelisted = 1;
        record.Reset();
    }
    record.RunLogCallback();
    // Exactly one call: the callback outlived three resets, and none of them ran it.
    EXPECT_EQ(calls, 1);
    EXPECT_STREQ(record.sessionName.CStr(), "tcp_server_http_8080_192.168.0.5");
    EXPECT_EQ(record.Connection(), &connection);
    // 50 - 5 = 45 is still there after Reset(), while the serverSentEnd of 9 is gone from
    // ServerTraffic().
    EXPECT_EQ(record.ClientReceived(), 45u);  // client counts are the gateway's
    EXPECT_EQ(record.ServerTraffic(), 0u);
    EXPECT_FALSE(record.IsRecording());
    EXPECT_EQ(record.allowed, 1u);
    EXPECT_EQ(record.requestLine.Length() + record.denyReason.Length() + record.statusLine.Length(), 0u);
    EXPECT_EQ(record.httpState, nullptr);
    EXPECT_EQ(record.whitelisted, 0);
    EXPECT_EQ(record.origin, kOriginUnknown);
    EXPECT_EQ(record.requestStatus, kRequestClientAborted);
}

TEST_F(RequestLogRecordTest, WebApiSessionsNeverMakeEvents) {
    RequestLogRecord record(&connection, 1);
    record.clientProtocol = kLogProtoHttp;
    // One MiB of server traffic and a known client protocol would make an event in an ordinary
    // session; the constructor's second argument, 1, prevents it.
    record.serverReceivedEnd = 1 << 20;
    EXPECT_FALSE(Post(record).taken);
    record.Reset();
    EXPECT_EQ(record.IsWebApi(), 1);
}

TEST(RequestLogNames, TablesOfTheAccessLog) {
    // The index is the protocol number. Numbers after 6 (smtp), like negative ones, give
    // "unknown".
    const char* protocols[] = {"http", "ftp", "tcptunnel", "pop3", "imap4", "nntp", "smtp", "unknown", "unknown"};
    for (int i = 0; i <= 8; ++i) EXPECT_STREQ(RequestLogProtocolName(i), protocols[i]) << i;
    EXPECT_STREQ(RequestLogProtocolName(-1), "unknown");
    // Status 5 lies past the last real status and gives the same text as -1.
    const char* statuses[] = {"complete",      "server_early_eof", "server_aborted",
                              "client_aborted", "local_failure",   "requeststatus_is_invalid"};
    for (int i = 0; i <= 5; ++i) EXPECT_STREQ(RequestLogStatusName(i), statuses[i]) << i;
    EXPECT_STREQ(RequestLogStatusName(-1), "requeststatus_is_invalid");
    EXPECT_STREQ(RequestLogOriginName(0), "unknown");
    EXPECT_STREQ(RequestLogOriginName(1), "generated_message");
    EXPECT_STREQ(RequestLogOriginName(2), "local_store");
    EXPECT_STREQ(RequestLogOriginName(3), "unknown");
}

} // namespace
