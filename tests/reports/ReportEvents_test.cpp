// The event ring between the gateways and the report writer: records keep
// their fields and texts through the ring, reservations skip index 0 and
// the ring's end, and a full ring or queue fails a no-wait producer without
// blocking the consumer afterwards. Room is reused only behind records
// that were taken, whatever order producers publish in.

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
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

// Reserves and builds (without publishing) an HTTP record naming producer
// id and its sequence number seq, its host being host; the position in
// *position. False when noWait found no room.
bool BuildHttp(EventRing& ring, u32 id, u32 seq, const std::string& host, i64* position, bool noWait) {
    using Record = _Entry::T<Entry::_HTTP>;
    const u64 textBytes = host.empty() ? 0 : host.size() + 1;
    if (!ReserveEvent(&ring, sizeof(Record) + textBytes, position, noWait)) return false;
    auto* record = new (RecordAt(&ring, *position)) Record();
    record->timestamp = seq;
    record->sourceIp = id;
    char* text = reinterpret_cast<char*>(record) + sizeof(Record);
    if (!host.empty()) {
        memcpy(text, host.c_str(), textBytes);
        record->host = text;
    }
    record->Pack();
    return true;
}

// A host text of words - 8 words' worth of bytes, so that the record takes
// exactly words ring words (8 is a record without texts; 9 is avoided).
std::string HostForWords(u64 words) { return std::string(words > 8 ? words * 8 - 72 : 0, 'f'); }

// The consumer takes a record that was reserved later than one still
// waiting to be taken; the room freed must end before the waiting record,
// or the next lap's reservations overwrite it.
TEST(ReportEvents, RoomIsNotReusedBehindAnUntakenRecord) {
    auto store = std::make_unique<RingStore>();
    EventRing& ring = store->Ring();
    Consumer consumer;
    RegisterConsumer(&ring.commit, &consumer);
    i64 early = 0, late = 0;
    ASSERT_TRUE(BuildHttp(ring, 1, 1, "early.test", &early, true));
    ASSERT_TRUE(BuildHttp(ring, 2, 2, "late.test", &late, true));
    ASSERT_LT(early, late);
    // The later reservation is published and taken first.
    ASSERT_TRUE(PublishEvent(&ring.commit, late, true));
    _Entry* e = TakeEvent(&ring, &consumer, 0);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(PublishEvent(&ring.commit, early, true));
    // Fill the ring up to the end of its lap with one record, then with
    // small records from the next lap's start for as long as there is room.
    i64 position = 0;
    const u64 toEnd = kRingWords - static_cast<u64>(__atomic_load_n(&ring.reserved, __ATOMIC_SEQ_CST));
    ASSERT_TRUE(BuildHttp(ring, 3, 0, HostForWords(toEnd), &position, true));
    ASSERT_TRUE(PublishEvent(&ring.commit, position, true));
    u32 fill = 0;
    while (BuildHttp(ring, 3, ++fill, "", &position, true)) ASSERT_TRUE(PublishEvent(&ring.commit, position, true));
    // The early record arrives intact, then the big one and the small ones
    // in order.
    CaptureSink sink;
    while ((e = TakeEvent(&ring, &consumer, 0)) != nullptr) e->Store(sink);
    ASSERT_EQ(sink.events.size(), static_cast<size_t>(fill) + 1);
    EXPECT_EQ(sink.events[0].b, "early.test");
    EXPECT_EQ(sink.events[0].ip1, 1u);
    EXPECT_EQ(sink.events[1].b, HostForWords(toEnd));
    for (u32 i = 1; i < fill; ++i) EXPECT_EQ(sink.events[i + 1].timestamp, i) << "filler " << i;
    // With everything taken the room comes back.
    EXPECT_TRUE(BuildHttp(ring, 3, fill, "", &position, true));
}

// The host text of record seq of producer id: a length and letters that
// depend on both, 100 to 2099 bytes.
std::string Pattern(u32 id, u32 seq) {
    std::string host(100 + (id * 7919 + seq * 131) % 2000, ' ');
    for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<char>('a' + (id * 3 + seq + i) % 26);
    return host;
}

class CheckingSink : public EventSink {
public:
    CheckingSink(u32 producers, u32 perProducer) : seen(producers, std::vector<u8>(perProducer, 0)) {}
    std::vector<std::vector<u8>> seen;
    u32 bad = 0;
    void StoreHttp(const Entry::_HTTP& e) override {
        const u32 id = e.sourceIp;
        const u64 seq = static_cast<u64>(e.timestamp);
        if (id >= seen.size() || seq >= seen[id].size() || e.host == nullptr ||
            e.host != Pattern(id, static_cast<u32>(seq)) || e.permissionSet != nullptr) {
            ++bad;
            return;
        }
        ++seen[id][seq];
    }
    void StoreSmtp(const Entry::_SMTP&) override { ++bad; }
};

// Producers publish out of reservation order (one now and then yields
// between building and publishing) while the backlog laps the ring: the
// consumer starts only once the producers wait for room. Every record
// arrives once and intact.
TEST(ReportEvents, ManyProducersLappingTheRingLoseAndDamageNothing) {
    constexpr u32 kProducers = 4, kPerProducer = 3000;
    auto store = std::make_unique<RingStore>();
    EventRing& ring = store->Ring();
    Consumer consumer;
    RegisterConsumer(&ring.commit, &consumer);
    std::atomic<u32> finished{0};
    std::vector<std::thread> producers;
    for (u32 id = 0; id < kProducers; ++id)
        producers.emplace_back([&, id] {
            for (u32 seq = 0; seq < kPerProducer; ++seq) {
                i64 position = 0;
                BuildHttp(ring, id, seq, Pattern(id, seq), &position, false);
                if ((seq + id) % 8 == 0) std::this_thread::yield();
                PublishEvent(&ring.commit, position, false);
            }
            ++finished;
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (__atomic_load_n(&ring.commit.waitingProducers, __ATOMIC_SEQ_CST) == 0 && finished == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    CheckingSink sink(kProducers, kPerProducer);
    for (;;) {
        const bool last = finished == kProducers;
        if (_Entry* e = TakeEvent(&ring, &consumer, 100)) {
            e->Store(sink);
        } else if (last) {
            break;
        }
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(sink.bad, 0u);
    for (u32 id = 0; id < kProducers; ++id)
        for (u32 seq = 0; seq < kPerProducer; ++seq)
            if (sink.seen[id][seq] != 1) ADD_FAILURE() << "producer " << id << " record " << seq << " arrived "
                                                       << int(sink.seen[id][seq]) << " times";
}

} // namespace
