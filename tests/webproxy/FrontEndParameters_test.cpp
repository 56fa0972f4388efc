// The front end's in-band lines without a network: splitting a line into
// words, the parameters of a first line, the trusted-address lists, and the
// pairing of a primary connection with its secondary one.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/SocketTestUtil.h"
#include "net/httpproto/ConnectionInfo.h"
#include "webproxy/FrontEndAddresses.h"
#include "webproxy/FrontEndPairing.h"
#include "webproxy/FrontEndWords.h"

namespace {

std::string Address(const FSockAddr& a) {
    if (a.IsEmpty()) return "";
    return std::string(const_cast<FString_G&&>(a.ToString()).CStr()) + ":" + std::to_string(a.GetPort());
}

std::string Policy(ConnectionInfo& info) { return info.policyName.IsEmpty() ? "" : info.policyName.CStr(); }

TEST(FrontEndWords, SplitsAtBlanksKeepsQuotedPartsAndCapsTheCount) {
    FrontEndWords plain("  $ISAINFO\tskip_request   ssent=12 \r\n", false);
    ASSERT_EQ(plain.Count(), 3u);
    EXPECT_STREQ(plain[0], "$ISAINFO");
    EXPECT_STREQ(plain[1], "skip_request");
    EXPECT_STREQ(plain[2], "ssent=12");

    FrontEndWords quoted("a \"b c\"d \"\" e", true);
    ASSERT_EQ(quoted.Count(), 3u);  // the empty quoted word is dropped
    EXPECT_STREQ(quoted[1], "b cd");
    EXPECT_STREQ(quoted[2], "e");

    // A line longer than the stack copy, and more words than the cap.
    std::string many;
    for (int i = 0; i < 300; ++i) many += "w" + std::to_string(i) + " ";
    FrontEndWords capped(many.c_str(), true);
    EXPECT_EQ(capped.Count(), FrontEndWords::kMaxWords);
    EXPECT_STREQ(capped[128], "w128");
}

TEST(FrontEndWords, CountsAreDecimal64BitOnly) {
    u64 v = 7;
    EXPECT_TRUE(ParseFrontEndCount("18446744073709551615", &v));
    EXPECT_EQ(v, 18446744073709551615ull);
    for (const char* bad : {"", "18446744073709551616", "-1", "12x", " 1"}) {
        v = 7;
        EXPECT_FALSE(ParseFrontEndCount(bad, &v)) << bad;
        EXPECT_EQ(v, 7u) << bad;
    }
}

TEST(FrontEndParameters, FirstLineForms) {
    struct Case {
        const char* line;
        i32 mode;
        const char* client;
        const char* server;
        u32 frontEnd;
        u16 port, second;
        const char* policy;
    } cases[] = {
        {"$ISAINFO client=10.1.2.3:4000 server=192.0.2.7:80 proxy=10.0.0.1:0", kModeExplicit, "10.1.2.3:4000",
         "192.0.2.7:80", 0x0A000001, 0, 0, ""},
        {"$ISAINFO client=10.1.2.3:4000 proxy=10.0.0.1:6000:6001", kModeExplicit, "10.1.2.3:4000", "", 0x0A000001,
         6000, 6001, ""},
        // The leftmost occurrence wins; words compare by their beginning,
        // without regard to case.
        {"$isainfo SERVER=192.0.2.1:81 server=192.0.2.2:82", kModeExplicit, "", "192.0.2.1:81", 0, 0, 0, ""},
        // Everything left of "secondary" is not read.
        {"$ISAINFO client=10.1.2.3:4000 secondary server=192.0.2.7:80", kModeSecondary, "", "192.0.2.7:80", 0, 0, 0,
         ""},
        {"$ISAINFO policy='Sales%20Team' policy='other'", kModeExplicit, "", "", 0, 0, 0, "Sales Team"},
        {"$ISAINFO \"policy='two words'\"", kModeExplicit, "", "", 0, 0, 0, "two words"},
        // Forms without a meaning leave the fields alone.
        {"$ISAINFO client=10.1.2.3 server=192.0.2.7:99999 proxy=10.0.0.1:1:2:3 policy=x policy=''", kModeExplicit,
         "", "", 0, 0, 0, ""},
        {"$ISAINFO client=300.1.2.3:80 server=192.0.2.7:80x", kModeExplicit, "", "", 0, 0, 0, ""},
    };
    for (Case& c : cases) {
        ConnectionInfo info;
        ParseFrontEndParameters(info, c.line);
        EXPECT_EQ(info.mode, c.mode) << c.line;
        EXPECT_EQ(Address(info.clientAddress), c.client) << c.line;
        EXPECT_EQ(Address(info.serverAddress), c.server) << c.line;
        EXPECT_EQ(info.frontEndIPv4, c.frontEnd) << c.line;
        EXPECT_EQ(info.frontEndPort, c.port) << c.line;
        EXPECT_EQ(info.frontEndSecondPort, c.second) << c.line;
        EXPECT_EQ(Policy(info), c.policy) << c.line;
    }
}

TEST(FrontEndAddresses, ListsOfAddressesAndNetworks) {
    struct Case {
        const char* list;
        u32 address;
        bool held;
    } cases[] = {
        {nullptr, 0x7F000001, false},
        {"", 0x7F000001, false},
        {"127.0.0.1", 0x7F000001, true},
        {"127.0.0.1", 0x7F000002, false},
        {"10.0.0.5, 127.0.0.0/8", 0x7F0000FE, true},
        {"10.0.0.5;192.168.1.0/255.255.255.0", 0xC0A80107, true},
        {"10.0.0.5;192.168.1.0/255.255.255.0", 0xC0A80207, false},
        // An entry that does not parse as a whole trusts nobody, and the
        // entries after it still count.
        {"127.0.0.1x 10.0.0.9", 0x7F000001, false},
        {"garbage 10.0.0.9", 0x0A000009, true},
        {"127.0.0.1/40", 0x7F000001, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AddressListHolds(c.list, c.address), c.held) << (c.list ? c.list : "(null)") << " " << c.address;
}

// Two connected sockets whose server end is offered and fetched.
struct OfferedSocket {
    FNetwork client, server;
    OfferedSocket() { nettest::ConnectPair(client, server); }
};

// The fetched socket is the offered connection: bytes reach its peer.
void ExpectMoved(OfferedSocket& offered, FNetwork& fetched) {
    EXPECT_FALSE(offered.server.IsOpen());
    ASSERT_TRUE(fetched.IsOpen());
    ASSERT_TRUE(fetched.Write("ping", 4));
    char got[4];
    ASSERT_EQ(offered.client.Read(got, 4), 4u);
    EXPECT_EQ(std::string(got, 4), "ping");
}

TEST(FrontEndPairing, PrimaryWaitingBeforeTheOffer) {
    OfferedSocket offered;
    const u64 key = FrontEndPairKey(0x7F000001, 6000, 6001);
    FNetwork fetched;
    std::atomic<int> fetchResult{-1};
    std::thread primary([&] { fetchResult = FetchSecondaryConnection(key, 20000, fetched) ? 1 : 0; });
    EXPECT_TRUE(PushSecondaryConnection(key, 20000, offered.server));
    primary.join();
    EXPECT_EQ(fetchResult, 1);
    ExpectMoved(offered, fetched);
}

TEST(FrontEndPairing, OfferTakenByALaterPrimary) {
    OfferedSocket offered;
    const u64 key = FrontEndPairKey(0x7F000001, 6000, 6002);
    std::atomic<int> pushResult{-1};
    std::thread secondary([&] { pushResult = PushSecondaryConnection(key, 20000, offered.server) ? 1 : 0; });
    FNetwork fetched;
    EXPECT_TRUE(FetchSecondaryConnection(key, 20000, fetched));
    secondary.join();
    EXPECT_EQ(pushResult, 1);
    ExpectMoved(offered, fetched);
}

TEST(FrontEndPairing, OtherKeysAndNobodyTimeOut) {
    OfferedSocket offered;
    std::atomic<int> pushResult{-1};
    const auto start = std::chrono::steady_clock::now();
    std::thread secondary([&] {
        pushResult = PushSecondaryConnection(FrontEndPairKey(0x7F000001, 6000, 6003), 300, offered.server) ? 1 : 0;
    });
    FNetwork fetched;
    // Same address and first port, another second port: no pair.
    EXPECT_FALSE(FetchSecondaryConnection(FrontEndPairKey(0x7F000001, 6000, 6004), 300, fetched));
    secondary.join();
    EXPECT_EQ(pushResult, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    // The offer that timed out is withdrawn and its socket kept.
    EXPECT_TRUE(offered.server.IsOpen());
    EXPECT_FALSE(FetchSecondaryConnection(FrontEndPairKey(0x7F000001, 6000, 6003), 0, fetched));
    EXPECT_FALSE(fetched.IsOpen());
}

}  // namespace
