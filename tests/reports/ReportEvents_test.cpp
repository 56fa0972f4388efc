// The event ring between the gateways and the report writer: records keep
// their fields and texts through the ring, reservations skip index 0 and
// the ring's end, and a full ring or queue fails a no-wait producer without
// blocking the consumer afterwards.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RingStore.h"
#include "service/reporting/ReportStoreBase.h"

namespace {

using namespace ReportEvents;

struct Captured {
    std::string kind, a, b, c;
    i64 timestamp = 0, size = 0;
    u32 ip1 = 0, ip2 = 0;
    int flags = 0;
};

class CaptureSink : public EventSink {
public:
    std::vector<Captured> events;
    static std::string Text(const char* t) { return t == nullptr ? "<null>" : t; }
    void StoreHttp(const Entry::_HTTP& e) override {
        events.push_back({"http", Text(e.permissionSet), Text(e.host), Text(e.state), e.timestamp, e.size,
                          e.sourceIp, e.destinationIp, 0});
    }
    void StoreSmtp(const Entry::_SMTP& e) override {
        events.push_back({"smtp", Text(e.mailbox), Text(e.rating), Text(e.direction), e.timestamp, e.size, 0, 0,
                          e.attachmentsBlocked * 4 + e.infected * 2 + e.blocked});
    }
};

TEST(ReportEvents, RecordsCrossTheRingIntact) {
    auto store = std::make_unique<RingStore>();
    Consumer consumer;
    RegisterConsumer(&store->Ring().commit, &consumer);
    ASSERT_TRUE(store->PostHttp(3601, 0x0100007f, 0x0200000a, 12345, "staff", "www.example.com", "BLOCKED_URL"));
    ASSERT_TRUE(store->PostHttp(7200, 1, 0, 0, "", nullptr, "OK"));
    ASSERT_TRUE(store->PostSmtp(99, 5000, true, false, true, "a@example.com", "SPAM", "INBOUND"));
    ASSERT_TRUE(store->PostSmtp(100, 0, false, true, false, nullptr, "GREY", ""));
    CaptureSink sink;
    while (_Entry* e = TakeEvent(&store->Ring(), &consumer, 0)) e->Store(sink);
    ASSERT_EQ(sink.events.size(), 4u);
    const auto& h = sink.events[0];
    EXPECT_EQ(h.kind + h.a + "|" + h.b + "|" + h.c, "httpstaff|www.example.com|BLOCKED_URL");
    EXPECT_EQ(h.timestamp, 3601);
    EXPECT_EQ(h.size, 12345);
    EXPECT_EQ(h.ip1, 0x0100007fu);
    EXPECT_EQ(h.ip2, 0x0200000au);
    // Empty texts travel as no text.
    EXPECT_EQ(sink.events[1].a + "|" + sink.events[1].b + "|" + sink.events[1].c, "<null>|<null>|OK");
    EXPECT_EQ(sink.events[2].a + "|" + sink.events[2].b + "|" + sink.events[2].c, "a@example.com|SPAM|INBOUND");
    EXPECT_EQ(sink.events[2].flags, 5);
    EXPECT_EQ(sink.events[2].size, 5000);
    EXPECT_EQ(sink.events[3].a + "|" + sink.events[3].c, "<null>|<null>");
    EXPECT_EQ(sink.events[3].flags, 2);
    // Nothing more: a take with a short time-out returns null.
    EXPECT_EQ(TakeEvent(&store->Ring(), &consumer, 10), nullptr);
}

TEST(ReportEvents, ReservationsSkipIndexZeroAndTheRingsEnd) {
    struct Case {
        i64 reserved;  // counter before the call
        u64 bytes;
        i64 want;  // position returned
    };
    const i64 n = static_cast<i64>(kRingWords);
    const Case cases[] = {
        {0, 16, 3},               // index 0 is skipped: the first record starts behind 3 words
        {n - 3, 32, n + 2},       // 5 words would cross the end: retried in the next lap
        {n - 5, 32, n - 5},       // 5 words ending exactly at the end fit
        {2 * n, 8, 2 * n + 2},    // index 0 of a later lap
        {n - 1, 0, n - 1},        // a header alone ends at the end
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        auto ring = std::make_unique<EventRing>();
        ring->reserved = cases[i].reserved;
        ring->consumed = cases[i].reserved > 10 ? cases[i].reserved - 10 : 0;
        i64 position = -1;
        ASSERT_TRUE(ReserveEvent(ring.get(), cases[i].bytes, &position, true)) << "case " << i;
        EXPECT_EQ(position, cases[i].want) << "case " << i;
        EXPECT_EQ(ring->words[position % n], RecordWords(cases[i].bytes)) << "case " << i;
        EXPECT_LE(position % n + static_cast<i64>(RecordWords(cases[i].bytes)), n) << "case " << i;
    }
}

TEST(ReportEvents, FullRingFailsOnlyWithNoWait) {
    auto ring = std::make_unique<EventRing>();
    ring->consumed = 0;
    ring->reserved = static_cast<i64>(kRingWords) - 4;
    i64 position = 0;
    // The record would reach the consumer's last record: no room.
    EXPECT_FALSE(ReserveEvent(ring.get(), 64, &position, true));
    // Once the consumer has moved on there is room.
    ring->consumed = 100;
    EXPECT_TRUE(ReserveEvent(ring.get(), 64, &position, true));
}

// A no-wait publish on a full commit queue fails without taking a ticket,
// so the consumer still gets every record that was queued and those that
// come later.
TEST(ReportEvents, NoWaitPublishOnFullQueueDoesNotStallTheConsumer) {
    auto store = std::make_unique<RingStore>();
    Consumer consumer;
    RegisterConsumer(&store->Ring().commit, &consumer);
    u32 queued = 0;
    while (store->PostHttp(queued, queued, 0, 1, nullptr, "h.test", "OK", true)) ++queued;
    EXPECT_EQ(queued, kCommitSlots);
    CaptureSink sink;
    while (_Entry* e = TakeEvent(&store->Ring(), &consumer, 0)) e->Store(sink);
    ASSERT_EQ(sink.events.size(), kCommitSlots);
    EXPECT_EQ(sink.events.back().ip1, kCommitSlots - 1);
    ASSERT_TRUE(store->PostHttp(1, 77777, 0, 1, nullptr, "h.test", "OK", true));
    _Entry* e = TakeEvent(&store->Ring(), &consumer, 1000);
    ASSERT_NE(e, nullptr);
    e->Store(sink);
    EXPECT_EQ(sink.events.back().ip1, 77777u);
}

TEST(ReportEvents, RecordWithTextOutsideItIsSkipped) {
    auto store = std::make_unique<RingStore>();
    Consumer consumer;
    RegisterConsumer(&store->Ring().commit, &consumer);
    ASSERT_TRUE(store->PostHttp(1, 1, 0, 1, "p", "h.test", "OK"));
    // Damage the packed host offset of the record in the ring.
    const i64 position = store->Ring().commit.slots[0];
    ASSERT_NE(position, 0);
    auto* record = static_cast<_Entry::T<Entry::_HTTP>*>(RecordAt(&store->Ring(), position));
    record->host = reinterpret_cast<const char*>(static_cast<uintptr_t>(1) << 20);
    EXPECT_EQ(TakeEvent(&store->Ring(), &consumer, 0), nullptr);
    // The next record is fine.
    ASSERT_TRUE(store->PostHttp(2, 2, 0, 1, "p", "h.test", "OK"));
    _Entry* e = TakeEvent(&store->Ring(), &consumer, 0);
    ASSERT_NE(e, nullptr);
    CaptureSink sink;
    e->Store(sink);
    EXPECT_EQ(sink.events.at(0).b, "h.test");
}

} // namespace
