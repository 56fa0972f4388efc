// Allow-list texts, dotted addresses, the settings of the "remotemanager"
// section and the login throttle.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "remotemgr/LoginThrottle.h"
#include "remotemgr/RemoteManagerSettings.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

u32 Ip(const char* text) {
    u32 a = 0;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a;
}

bool Admits(const char* allowText, const char* address) {
    CIpMaskList list;
    AddIpMasksFromText(list, allowText);
    return list.Find(Ip(address)) != nullptr;
}

TEST(RemoteManagerAllowList, Forms) {
    struct Case {
        const char* allow;
        const char* address;
        bool admitted;
    } cases[] = {
        {"10.0.0.0/8;192.168.1.5", "10.1.2.3", true},
        {"10.0.0.0/8;192.168.1.5", "192.168.1.5", true},
        {"10.0.0.0/8;192.168.1.5", "192.168.1.6", false},
        {"10.0.0.0/255.0.0.0", "10.200.0.1", true},
        {"10.0.0.0/255.0.0.0", "11.0.0.1", false},
        {" 172.16.0.0/12 ,\t8.8.8.8 ", "172.31.255.255", true},
        {" 172.16.0.0/12 ,\t8.8.8.8 ", "8.8.8.8", true},
        {"1.2.3.4/0", "200.1.1.1", true},               // prefix 0: everything
        {"0.0.0.0/0.0.0.0", "9.9.9.9", true},
        {"1.2.3.0/24", "1.2.3.77", true},
        {"10.1.2.3/8", "10.200.1.1", true},             // host bits beyond the mask
        {"10.1.2.3/255.0.0.0", "10.7.7.7", true},
        {"1.2.3.4/33", "1.2.3.5", false},               // odd prefix: the host alone
        {"1.2.3.4/33", "1.2.3.4", true},
        {"garbage,300.1.1.1,1.2.3,5.6.7.8", "5.6.7.8", true},  // bad entries skipped
        {"5.6.7.8/255.x.0.0,9.9.9.9", "5.6.1.1", false},       // bad mask skips the entry
        {"5.6.7.8/255.x.0.0,9.9.9.9", "9.9.9.9", true},
        {"", "127.0.0.1", false},
        {",,;;", "1.1.1.1", false},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        EXPECT_EQ(Admits(cases[i].allow, cases[i].address), cases[i].admitted)
            << "case " << i << ": \"" << cases[i].allow << "\" " << cases[i].address;
}

TEST(RemoteManagerAllowList, DottedAddresses) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"1.2.3.4", true},   {"255.255.255.255", true}, {"0.0.0.0", true},  {"256.1.1.1", false},
                 {"1.2.3", false},    {"1.2.3.4.5", false},      {"1..2.3", false},  {"01.2.3.4", true},
                 {"1234.1.1.1", false}, {" 1.2.3.4", false},     {"1.2.3.4 ", false}, {"", false}};
    for (const Case& c : cases) {
        u32 a = 0;
        EXPECT_EQ(ParseDottedIPv4(c.text, static_cast<u32>(strlen(c.text)), &a), c.ok) << c.text;
    }
    u32 a = 0;
    ASSERT_TRUE(ParseDottedIPv4("192.168.1.5", 11, &a));
    EXPECT_EQ(a, Ip("192.168.1.5"));
}

void LoadTree(CCfgTree& tree, const std::string& text) {
    CMyStreamBuf s(0, CMyStreamBuf::kUnlimited, CMyStream::kReadBuffer, 4096, 0);
    s.Append(text.data(), static_cast<u32>(text.size()));
    s.Seek(0, 0);
    ASSERT_TRUE(tree.LoadFromStream(&s));
}

TEST(RemoteManagerSettingsLoad, SectionValuesAndDefaults) {
    {
        CCfgTree tree;
        LoadTree(tree, "<REMOTEMANAGER>\nPORT 16000\nIP 10.0.0.7\nALLOWIP 10.0.0.0/8\n</REMOTEMANAGER>\n");
        RemoteManagerSettings s;
        s.Load(&tree);
        EXPECT_EQ(s.port, 16000);
        EXPECT_EQ(s.address, Ip("10.0.0.7"));
        EXPECT_NE(s.allow.Find(Ip("10.9.9.9")), nullptr);
        EXPECT_NE(s.allow.Find(Ip("127.0.0.1")), nullptr);  // always appended
        EXPECT_EQ(s.allow.Find(Ip("127.0.0.2")), nullptr);
        EXPECT_EQ(GetRemoteManagerPort(&tree), 16000);
    }
    {
        // Empty allow list: loopback only; port 0: the default.
        CCfgTree tree;
        LoadTree(tree, "<REMOTEMANAGER>\nPORT 0\nIP 0.0.0.0\nALLOWIP\n</REMOTEMANAGER>\n");
        RemoteManagerSettings s;
        EXPECT_TRUE(s.Load(&tree));
        EXPECT_EQ(s.port, 15639);
        EXPECT_EQ(s.address, 0u);
        EXPECT_EQ(s.allow.Find(Ip("10.0.0.1")), nullptr);
        EXPECT_NE(s.allow.Find(Ip("127.0.0.1")), nullptr);
    }
    {
        // Values that cannot be read are refused with their reason: never
        // all addresses for a mistyped one, never the digits before a typo.
        struct Case {
            const char* section;
            const char* reason;
        };
        const Case cases[] = {
            {"IP 127.0.0.l\n", "ERROR: Invalid address '127.0.0.l' (specified via option 'remotemanager/ip')"},
            {"IP eth9\n", "ERROR: Invalid address 'eth9' (specified via option 'remotemanager/ip')"},
            {"PORT 15639x\n", "ERROR: Invalid port '15639x' (specified via option 'remotemanager/port')"},
            {"PORT 65536\n", "ERROR: Invalid port '65536' (specified via option 'remotemanager/port')"},
            {"PORT -1\n", "ERROR: Invalid port '-1' (specified via option 'remotemanager/port')"},
        };
        for (const Case& c : cases) {
            CCfgTree tree;
            LoadTree(tree, std::string("<REMOTEMANAGER>\n") + c.section + "</REMOTEMANAGER>\n");
            RemoteManagerSettings s;
            FString messages;
            EXPECT_FALSE(s.Load(&tree, &messages)) << c.section;
            EXPECT_NE(std::string(messages.CStr()).find(c.reason), std::string::npos) << messages.CStr();
            EXPECT_NE(s.address, 0u) << c.section;
            EXPECT_EQ(GetRemoteManagerPort(&tree), 15639) << c.section;
        }
    }
    {
        // No section: loopback only, on the default port.
        CCfgTree tree;
        RemoteManagerSettings s;
        s.Load(&tree);
        EXPECT_EQ(s.port, 15639);
        EXPECT_EQ(s.address, Ip("127.0.0.1"));
        EXPECT_EQ(GetRemoteManagerPort(nullptr), 15639);
    }
}

TEST(LoginThrottleTest, DelaysGrowPerPairAndNeverLock) {
    using T = LoginThrottle;
    LoginThrottle t;
    const u64 now = 1000000;
    // Each failure of a pair doubles its delay up to the cap; the next
    // check of the pair waits for it, whatever the connection.
    u32 last = 0;
    for (u32 i = 0; i < 8; ++i) {
        const u32 delay = t.Failed("10.0.0.1", i % 2 ? "ROOT" : "root", now);  // names ignore case
        EXPECT_EQ(delay, std::min<u32>(T::kFirstDelayMs << i, T::kMaxDelayMs)) << i;
        EXPECT_GE(delay, last) << i;
        last = delay;
    }
    EXPECT_EQ(t.ClaimCheck("10.0.0.1", "root", now + T::kMaxDelayMs - 1), 1u);
    EXPECT_EQ(t.ClaimCheck("10.0.0.1", "root", now + 3 * T::kMaxDelayMs), 0u);
    // Other names of that key and the same name elsewhere wait for nothing.
    EXPECT_EQ(t.ClaimCheck("10.0.0.1", "admin", now), 0u);
    EXPECT_EQ(t.ClaimCheck("10.0.0.2", "root", now), 0u);
    EXPECT_EQ(t.ClaimCheck("127.0.0.1", "root", now), 0u);
    // A success forgets the pair.
    t.Succeeded("10.0.0.1", "Root");
    EXPECT_EQ(t.ClaimCheck("10.0.0.1", "root", now), 0u);
    EXPECT_EQ(t.Failed("10.0.0.1", "root", now), T::kFirstDelayMs);
}

TEST(LoginThrottleTest, ManyNamesSlowTheKeysFailuresOnly) {
    using T = LoginThrottle;
    LoginThrottle t;
    const u64 now = 5000000;
    // Guessed names of one key: each is a fresh pair, but the key's
    // failures beyond the free ones slow every further failure.
    for (u32 i = 0; i < T::kFreeKeyFailures; ++i)
        EXPECT_EQ(t.Failed("127.0.0.1 uid 65534", ("nosuch" + std::to_string(i)).c_str(), now), T::kFirstDelayMs);
    u32 delay = 0;
    for (u32 i = 0; i < 40; ++i) delay = t.Failed("127.0.0.1 uid 65534", ("other" + std::to_string(i)).c_str(), now);
    EXPECT_EQ(delay, T::kMaxDelayMs);
    // No name of that key waits before its check: a right password is
    // never held back by others' failures, nor refused.
    EXPECT_EQ(t.ClaimCheck("127.0.0.1 uid 65534", "root", now), 0u);
    EXPECT_EQ(t.ClaimCheck("127.0.0.1", "root", now), 0u);
    // Another key's failures are not slowed.
    EXPECT_EQ(t.Failed("127.0.0.1", "root", now), T::kFirstDelayMs);
    // A key quiet for long starts over.
    EXPECT_EQ(t.Failed("127.0.0.1 uid 65534", "again", now + T::kForgetMs + 1), T::kFirstDelayMs);
}

TEST(LoginThrottleTest, LoginsAskingAtOnceAreCheckedOneAfterAnother) {
    using T = LoginThrottle;
    const u64 now = 9000000;
    struct Case {
        u32 failures;         // of the pair before the burst
        u32 firstWait;        // the first login's wait
        u32 spacing;          // between the checks claimed
    };
    const Case cases[] = {
        // A pair that has never failed: its logins asking at once are
        // checked one after another as well, before any of them fails.
        {0, 0, T::kFirstDelayMs},
        {1, T::kFirstDelayMs, T::kFirstDelayMs},
        {3, T::kFirstDelayMs * 4, T::kFirstDelayMs * 4},
        {8, T::kMaxDelayMs, T::kMaxDelayMs},
    };
    for (const Case& c : cases) {
        LoginThrottle t;
        for (u32 i = 0; i < c.failures; ++i) t.Failed("127.0.0.1 uid 65534", "root", now);
        // Many connections ask at the same moment: each is checked one
        // delay after the one before; those that would wait longer than
        // the longest delay get no check at all.
        std::vector<u32> checked;
        u32 refused = 0;
        for (u32 i = 0; i < 100; ++i) {
            const u32 wait = t.ClaimCheck("127.0.0.1 uid 65534", "ROOT", now);
            if (wait == T::kNoCheck)
                ++refused;
            else
                checked.push_back(wait);
        }
        ASSERT_FALSE(checked.empty()) << c.failures;
        EXPECT_EQ(checked[0], c.firstWait) << c.failures;
        for (size_t i = 1; i < checked.size(); ++i) EXPECT_EQ(checked[i] - checked[i - 1], c.spacing) << c.failures;
        EXPECT_LE(checked.back(), T::kMaxDelayMs) << c.failures;
        EXPECT_EQ(checked.size() + refused, 100u) << c.failures;
        EXPECT_GT(refused, 80u) << c.failures;
        // The same name from the service's own key, and another name of
        // the guessing key, are checked at once every time (one login
        // after the other, each passing).
        for (u32 i = 0; i < 20; ++i) {
            EXPECT_EQ(t.ClaimCheck("127.0.0.1", "root", now), 0u);
            t.Succeeded("127.0.0.1", "root");
            EXPECT_EQ(t.ClaimCheck("127.0.0.1 uid 65534", "admin", now), 0u);
            t.Succeeded("127.0.0.1 uid 65534", "admin");
        }
    }
    {
        // A minute of 50 connections asking every 100 ms: the pair is
        // checked about once per longest delay, never 50 at a time.
        LoginThrottle t;
        u64 clock = now;
        for (u32 i = 0; i < 8; ++i) t.Failed("10.0.0.9", "root", clock);
        u32 checks = 0;
        for (; clock < now + 60000; clock += 100)
            for (u32 connection = 0; connection < 50; ++connection)
                if (t.ClaimCheck("10.0.0.9", "root", clock) != T::kNoCheck) ++checks;
        EXPECT_LE(checks, 60000 / T::kMaxDelayMs + 2);
        EXPECT_GE(checks, 60000 / T::kMaxDelayMs - 1);
    }
}

}  // namespace
