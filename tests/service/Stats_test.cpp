/*
 * Checks the statistics counters and the text reports built from them. Connection records are
 * stamped with a fixed time and counted back per second, while the timeout percentage and the
 * per-minute rates are driven with chosen inputs, so the expected numbers can be worked out by
 * hand. Report texts are compared with literal strings, since wording, order and line ends all
 * matter. ConnectionStats and RuntimeStats are used through static calls on shared state, so each
 * test begins from a reset.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "service/stats/ConnectionStats.h"
#include "service/stats/RuntimeStats.h"

namespace {

std::string Text(FString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

// Resets both sets of statistics before and after each test, because values left behind would
// change the exact counts and texts the next test expects.
class StatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConnectionStats::ResetAll();
        RuntimeStats::ResetAll();
    }
    void TearDown() override {
        ConnectionStats::ResetAll();
        RuntimeStats::ResetAll();
    }
};

TEST_F(StatsTest, CountPerSecondSkipsCurrentSecondAndFiltersByKey) {
    const u32 now = 1800000000;
    // RecordAt takes the port in network byte order, while CountPerSecondAt below takes it in host
    // order.
    ConnectionStats::RecordAt(1, htons(8080), now);       // current second: never counted
    ConnectionStats::RecordAt(1, htons(8080), now - 1);   // last slot
    ConnectionStats::RecordAt(1, htons(8080), now - 1);
    ConnectionStats::RecordAt(2, htons(25), now - 1);     // other service
    ConnectionStats::RecordAt(1, htons(8080), now - 60);  // first slot
    ConnectionStats::RecordAt(1, htons(8080), now - 61);  // too old
    u32 counts[60];
    // Slot i stands for the second now - 60 + i, so now - 60 lands in slot 0 and now - 1 in slot
    // 59. The array starts uninitialised, so the call must write the empty slots too.
    ConnectionStats::CountPerSecondAt(1, 8080, counts, 60, now);
    std::vector<u32> want(60, 0);
    want[0] = 1;
    want[59] = 2;
    EXPECT_EQ(std::vector<u32>(counts, counts + 60), want);
    // Zero for both keys matches every record: the port 25 record joins slot 59, which goes from 2
    // to 3.
    ConnectionStats::CountPerSecondAt(0, 0, counts, 60, now);
    want[59] = 3;
    EXPECT_EQ(std::vector<u32>(counts, counts + 60), want);
}

TEST_F(StatsTest, RingOverwritesOldestRecords) {
    const u32 now = 1800000000;
    for (u32 i = 0; i < ConnectionStats::kRingRecords; ++i) ConnectionStats::RecordAt(3, htons(110), now - 5);
    // The ring is already full, so these ten replace the ten oldest. In a five-second window now -
    // 5 is slot 0 and now - 2 is slot 3.
    for (u32 i = 0; i < 10; ++i) ConnectionStats::RecordAt(3, htons(110), now - 2);
    u32 counts[5];
    ConnectionStats::CountPerSecondAt(3, 110, counts, 5, now);
    EXPECT_EQ(counts[0], ConnectionStats::kRingRecords - 10);
    EXPECT_EQ(counts[3], 10u);
}

TEST_F(StatsTest, PrintMatchesPrintfOfBothForms) {
    ConnectionCounters& c = ConnectionStats::Counters();
    // Each counter gets a different value, so two swapped fields would show in the text.
    c.httpActive = 1; c.httpIdle = 2; c.ftpActive = 3; c.smtpReceivers = 4; c.smtpSenders = 5;
    c.smtpTransparentActive = 6; c.pop3Active = 7; c.imapActive = 8; c.nntpActive = 9;
    char want[512];
    snprintf(want, sizeof(want),
             "http_active %d\r\nhttp_idle %d\r\nftp %d\r\nsmtp_recv %d\r\nsmtp_send %d\r\ntsmtp %d\r\npop3 %d\r\n"
             "imap %d\r\nnntp %d\r\n", 1, 2, 3, 4, 5, 6, 7, 8, 9);
    FString list;
    ConnectionStats::Print(list, true);
    EXPECT_EQ(Text(list), want);
    // The short form puts nntp before imap, hence 9 before 8, and idle HTTP on a line of its own.
    snprintf(want, sizeof(want),
             "conn_active: http=%d ftp=%d smtp_recv=%d smtp_send=%d smtp_t=%d pop3=%d nntp=%d imap=%d\r\n"
             "conn_idle: http=%d\r\n", 1, 3, 4, 5, 6, 7, 9, 8, 2);
    FString lines;
    ConnectionStats::Print(lines, false);
    EXPECT_EQ(Text(lines), want);
}

TEST_F(StatsTest, TimeoutPercentageSteps) {
    struct Case { u32 running; i32 current; i32 want; };
    // The load is running out of 10000. Results stay within 20 to 100: 99 + 2 stops at 100, and 21
    // - 2 stops at 20.
    const Case cases[] = {
        {3000, 90, 92}, {3000, 99, 100}, {3000, 100, 100},  // below 40 %
        {4000, 90, 91},                                     // 40..60 %
        {6000, 90, 90}, {7999, 90, 90},                     // 60..80 %
        {8000, 90, 89},                                     // 80..90 %
        {9000, 90, 88}, {9500, 21, 20}, {9500, 20, 20},     // 90 % and above
    };
    for (const Case& k : cases) {
        EXPECT_EQ(RuntimeStats::NextTimeoutPercentage(k.running, 10000, k.current), k.want)
            << "running " << k.running << " from " << k.current;
    }
}

TEST_F(StatsTest, AdjustRisesAndFallsByTwoAndReportsOnlyChanges) {
    RuntimeStats::SetPercentageTimeOut(50);
    int changes = 0;
    // From 50 to 100 in steps of 2 takes 25 changes; the other 15 calls report none.
    for (int i = 0; i < 40; ++i) changes += RuntimeStats::AdjustTimeoutPercentage(3000, 10000) ? 1 : 0;
    EXPECT_EQ(RuntimeStats::GetPercentageTimeOut(), 100);
    EXPECT_EQ(changes, 25);
    EXPECT_FALSE(RuntimeStats::AdjustTimeoutPercentage(3000, 10000));
    changes = 0;
    // From 100 down to 20 takes 40 changes, and the last 20 calls stay at the floor.
    for (int i = 0; i < 60; ++i) changes += RuntimeStats::AdjustTimeoutPercentage(9500, 10000) ? 1 : 0;
    EXPECT_EQ(RuntimeStats::GetPercentageTimeOut(), 20);
    EXPECT_EQ(changes, 40);
    EXPECT_EQ(RuntimeStats::ScaleTimeout(60000), 12000u);
}

TEST_F(StatsTest, MinuteRatesAndValueList) {
    // The arguments are running totals, and this call sets the baseline. The next gives 250 - 100
    // = 150 sessions, and 1234 * 10000 time units at 10000 per millisecond make 1234 ms.
    RuntimeStats::UpdateMinute(100, true, 5 * 10000);
    RuntimeStats::UpdateMinute(250, true, 5 * 10000 + 1234 * 10000);
    EXPECT_EQ(RuntimeStats::GetSessionsPerMinute(), 150u);
    EXPECT_EQ(RuntimeStats::GetCpuMsPerMinute(), 1234u);
    RuntimeStats::UpdateMinute(300, false, 0);  // times unreadable: CPU rate kept
    EXPECT_EQ(RuntimeStats::GetSessionsPerMinute(), 50u);
    EXPECT_EQ(RuntimeStats::GetCpuMsPerMinute(), 1234u);

    SnmpInputs in;
    in.sessionsTaken = 12;
    in.sessionsPosted = 10;  // taken read ahead of posted: waiting 0, not a huge number
    in.poolIdle = 1;
    in.poolMisses = 1;
    in.poolHits = 99;
    ConnectionStats::Counters().viruses = 7;
    FString out;
    RuntimeStats::WriteSnmpValues(out, in);
    std::string text = Text(out);
    EXPECT_NE(text.find("sessionsum 12\r\nsessionpermin 50\r\nsessionwaiting 0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("httpclient_idle 1\r\nhttpclient_stat_miss 1\r\nhttpclient_stat_hits 99\r\n"),
              std::string::npos) << text;
    // Memory and creation time are left out until ReadProcessFigures has supplied them.
    EXPECT_EQ(text.find("memrealusagecur"), std::string::npos);
    EXPECT_EQ(text.find("createtime"), std::string::npos);
    EXPECT_NE(text.find("cputimepermin 1234\r\n"), std::string::npos);
    EXPECT_NE(text.find("percentagetimeout 100\r\nviruses 7\r\nvirusesperhour 0\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");

    RuntimeStats::ReadProcessFigures(in);
    ASSERT_TRUE(in.haveMemory);
    ASSERT_TRUE(in.haveTimes);
    EXPECT_GT(in.handleCount, 2u);
    FString full;
    RuntimeStats::WriteSnmpValues(full, in);
    std::string all = Text(full);
    size_t at = all.find("createtime ");
    ASSERT_NE(at, std::string::npos);
    // The start time lies within the last day and is written in local RFC 822 form.
    EXPECT_LT(static_cast<i64>(time(nullptr)) - in.createTime, 86400);
    EXPECT_NE(all.find("memrealusagecur "), std::string::npos);
    // A missing memvirtusagemax fails here as well, since npos is not below any position.
    EXPECT_LT(all.find("memvirtusagemax "), all.find("createtime "));
}

TEST_F(StatsTest, SockStatsLine) {
    SnmpInputs in;
    // Waiting is posted minus taken: 8 - 5 = 3. The rate is 0 because no UpdateMinute call
    // followed the reset.
    in.sessionsTaken = 5;
    in.sessionsPosted = 8;
    in.runningSessions = 4;
    ConnectionStats::Counters().httpTunnels = 1;
    ConnectionStats::Counters().httpIdle = 2;
    ConnectionStats::Counters().httpActive = 3;
    FString out;
    RuntimeStats::FormatSockStats(out, in, 10, 11, 12);
    EXPECT_EQ(Text(out),
              "sockstats: 5 done, 0 per minute, 3 waiting, 4 running (nonHTTP 1, idleHTTP 2, activeHTTP 3), "
              "scanQ enter/run/done 10/11/12");
}

}  // namespace
