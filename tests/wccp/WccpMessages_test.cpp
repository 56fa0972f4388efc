// WCCP v2 messages: wire layout against hand-built bytes, the checks that
// reject malformed datagrams, and round trips of every message class.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/containers/UInt64Array.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "wccp/WccpMessages.h"

using namespace WCCPpacket;

namespace {

// Independent big-endian byte builder for datagrams.
struct Bytes {
    std::vector<uint8_t> b;
    // Each call returns the builder itself, so a field list can be written as one chained
    // expression in wire order.
    Bytes& u8v(uint8_t v) { b.push_back(v); return *this; }
    Bytes& u16v(uint16_t v) { b.push_back(v >> 8); b.push_back(v & 255); return *this; }
    // Sends the high half first, so 0x0A000001 becomes the bytes 0A 00 00 01.
    Bytes& u32v(uint32_t v) { u16v(v >> 16); return u16v(v & 0xFFFF); }
    Bytes& zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
    Bytes& append(const Bytes& o) { b.insert(b.end(), o.b.begin(), o.b.end()); return *this; }
};

// The length field counts the body alone, without the 4 bytes of type and length. It is 16 bits
// wide, so a body has to stay below 65536 bytes.
Bytes Section(uint16_t type, const Bytes& body) {
    Bytes s;
    s.u16v(type).u16v(uint16_t(body.b.size())).append(body);
    return s;
}

// The declared length covers the sections but not the 8 header bytes. A nonzero lengthDelta makes
// that field disagree with the bytes that follow: with 84 bytes of sections, a delta of 4 declares
// 88 while the datagram still carries 84.
Bytes Message(uint32_t type, const Bytes& sections, int lengthDelta = 0, uint16_t version = 0x0200) {
    Bytes m;
    m.u32v(type).u16v(version).u16v(uint16_t(sections.b.size() + lengthDelta)).append(sections);
    return m;
}

// Takes 8 bytes on the wire: 4 of header and the 4-byte option 0. The offsets and sizes checked in
// the tests build on these section sizes.
Bytes Security0() { return Section(0, Bytes().u32v(0)); }
// The body is 4 single bytes, one 32-bit word and 16 zero bytes, 24 in total, so the section takes
// 28 bytes. The id is the second byte.
Bytes Service(uint8_t id) { return Section(1, Bytes().u8v(0).u8v(id).u8v(0).u8v(0).u32v(0).zeros(16)); }
Bytes RouterIdentity(uint32_t id, uint32_t recv) { return Section(2, Bytes().u32v(id).u32v(recv).u32v(0).u32v(0)); }
// An element is 44 bytes: 4 for the address, 4 + 32 zeros and 4 more zeros. It has no section
// header of its own, because it serves both as the body of section 3 and as a repeated entry in a
// router view.
Bytes WebCacheElem(uint32_t addr) { return Bytes().u32v(addr).u16v(0).u16v(0).zeros(32).u16v(0).u16v(0); }
// Lists one fixed router ahead of the caches. The body is 24 bytes plus 44 for each cache, so a
// view without caches takes 28 bytes with its header.
Bytes RouterView(uint32_t change, const std::vector<uint32_t>& caches) {
    Bytes body;
    body.u32v(change).u32v(0).u32v(0).u32v(1).u32v(0x01020304).u32v(uint32_t(caches.size()));
    for (uint32_t c : caches) body.append(WebCacheElem(c));
    return Section(4, body);
}

// Takes ownership of what CreateMessage returns; null means the datagram was rejected, which is
// what the malformed cases look for.
std::unique_ptr<CWCCP2_Message> Parse(const Bytes& bytes) {
    CMyStreamStaticBuffer s(bytes.b.data(), bytes.b.size());
    return std::unique_ptr<CWCCP2_Message>(CreateMessage(&s));
}

// Returns whatever reached the stream even when Write fails, so a test can check where writing
// stopped. A caller that passes no ok pointer learns of a failure only through the bytes.
std::vector<uint8_t> Serialize(CWCCP2_Message& m, bool* ok = nullptr) {
    CMyStreamBuf s(4096, ~0ull, 0, 0, 0);
    bool written = m.Write(&s);
    if (ok) *ok = written;
    std::vector<uint8_t> out(s.GetSize());
    // Writing leaves the position at the end, so the stream has to be rewound before it is read
    // back.
    s.Seek(0, 0);
    if (!out.empty()) s.ReadExact(out.data(), uint32_t(out.size()));
    return out;
}

// Holds the four sections an ISeeYou needs, in the order the parser expects. Optional sections are
// appended after them, and the caller adds the header through Message, which then computes the
// length over the whole.
Bytes ISeeYouBase(uint32_t change, const std::vector<uint32_t>& caches) {
    Bytes secs;
    secs.append(Security0()).append(Service(0)).append(RouterIdentity(7, 9)).append(RouterView(change, caches));
    return secs;
}

}  // namespace

// The 100 bytes are 8 for security, 28 for service, 48 for identity and 16 for a view with no
// routers or caches; the message header brings the total to 108.
TEST(WccpMessages, DefaultHereIAmHasLength100AndParsesBack) {
    CWCCP2_HereIAmMessage m;
    std::vector<uint8_t> bytes = Serialize(m);
    ASSERT_EQ(bytes.size(), 108u);
    EXPECT_EQ(bytes[3], 10);                         // type
    EXPECT_EQ((bytes[4] << 8) | bytes[5], 0x0200);   // version
    EXPECT_EQ((bytes[6] << 8) | bytes[7], 100);      // length
    // Section headers: security at 8, service at 16, identity at 44, view at 92.
    EXPECT_EQ(bytes[9], 0); EXPECT_EQ(bytes[11], 4);
    // Only the low byte of each type and length is compared, which is enough for values below 256.
    EXPECT_EQ(bytes[17], 1); EXPECT_EQ(bytes[19], 24);
    EXPECT_EQ(bytes[45], 3); EXPECT_EQ(bytes[47], 44);
    EXPECT_EQ(bytes[93], 5); EXPECT_EQ(bytes[95], 12);
    Bytes b; b.b = bytes;
    auto parsed = Parse(b);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->GetType(), kHereIAm);
}

TEST(WccpMessages, HereIAmWithRoutersCachesAndCapabilityMatchesHandBuiltBytes) {
    CWCCP2_HereIAmMessage m;
    m.identity.element.address = 0x0A000001;
    // The cache is added before the router on purpose of no effect on the wire: routers are
    // written ahead of caches whatever the order of the calls.
    m.view.AddWebCache(0xC0A80001);
    m.view.AddRouter(0x11111111, 0x22222222);
    m.capabilities.AddCapability(1, 4, 2);
    m.hasCapabilities = true;
    Bytes want;
    want.append(Security0()).append(Service(0)).append(Section(3, WebCacheElem(0x0A000001)))
        .append(Section(5, Bytes().u32v(0).u32v(1).u32v(0x11111111).u32v(0x22222222).u32v(1).u32v(0xC0A80001)))
        .append(Section(8, Bytes().u16v(1).u16v(4).u32v(2)));
    EXPECT_EQ(Serialize(m), Message(10, want).b);

    auto parsed = Parse(Message(10, want));
    ASSERT_NE(parsed, nullptr);
    auto* h = static_cast<CWCCP2_HereIAmMessage*>(parsed.get());
    EXPECT_TRUE(h->hasCapabilities);
    EXPECT_FALSE(h->hasCommand);
    ASSERT_EQ(h->view.routers.GetCount(), 1u);
    // A router entry is packed into one 64-bit value with the first word in the low half and the
    // second in the high half.
    EXPECT_EQ(h->view.routers.At(0), 0x11111111ull | (0x22222222ull << 32));
    ASSERT_EQ(h->capabilities.elements.GetCount(), 1u);
    // Capability elements are packed the same way: type in bits 0 to 15, length in bits 16 to 31,
    // value in the upper 32 bits.
    EXPECT_EQ(h->capabilities.elements.At(0), 1ull | (4ull << 16) | (2ull << 32));
    h->view.ClearRouters();
    // The 12 fixed bytes hold the change number and the two counts; the remaining 4 are the one
    // cache, since clearing the routers leaves the caches alone.
    EXPECT_EQ(h->view.GetSectionLength(), 12 + 4);
}

TEST(WccpMessages, MalformedDatagramsYieldNoMessage) {
    Bytes good = Message(11, ISeeYouBase(1, {}));
    // The unmodified message must parse first; otherwise the cases derived from it could fail for
    // a reason other than the one they name.
    ASSERT_NE(Parse(good), nullptr);
    struct Case { const char* name; Bytes bytes; };
    // The first section starts right after the 8-byte header, so bytes 8 and 9 are its type.
    Bytes secType16 = good; secType16.b[8] = 0; secType16.b[9] = 16;
    // Byte 10 is the high byte of the first section's length, which turns 4 into 0x7F04, or 32516.
    Bytes secTooLong = good; secTooLong.b[10] = 0x7F;
    Bytes wrongOrder;
    wrongOrder.append(Service(0)).append(Security0()).append(RouterIdentity(1, 1)).append(RouterView(1, {}));
    Bytes lyingCount = ISeeYouBase(1, {});
    // With no caches the view ends in a 4-byte cache count of 0, preceded by the 4-byte router and
    // the router count. Of the 84 bytes, index 75 is thus the low byte of that count, which goes
    // from 1 to 200.
    lyingCount.b[lyingCount.b.size() - 4 - 4 - 1] = 200;  // router count of the view
    const std::vector<Case> cases = {
        {"7 bytes", Bytes().u32v(11).u16v(0x0200).u8v(0)},
        {"version 0x0100", Message(11, ISeeYouBase(1, {}), 0, 0x0100)},
        {"type 9", Message(9, ISeeYouBase(1, {}))},
        {"type 14", Message(14, ISeeYouBase(1, {}))},
        {"message length beyond datagram", Message(11, ISeeYouBase(1, {}), 4)},
        {"message length short of sections", Message(11, ISeeYouBase(1, {}), -4)},
        {"section type 16", secType16},
        {"section length beyond datagram", secTooLong},
        {"sections out of order", Message(11, wrongOrder)},
        {"router count beyond data", Message(11, lyingCount)},
        {"unknown section inside length", Message(11, Bytes().append(ISeeYouBase(1, {})).append(Section(9, Bytes().u32v(0))))},
    };
    // The checks do not stop at the first failure, so one run names each case that was wrongly
    // accepted.
    for (const Case& c : cases) EXPECT_EQ(Parse(c.bytes), nullptr) << c.name;
}

TEST(WccpMessages, EveryTruncationOfAValidISeeYouFailsCleanly) {
    Bytes secs = ISeeYouBase(3, {1, 2, 3});
    Bytes full = Message(11, secs);
    ASSERT_NE(Parse(full), nullptr);
    // The header keeps declaring the full 216 bytes of sections, so even a cut exactly between two
    // sections has to be rejected.
    for (size_t n = 0; n < full.b.size(); ++n) {
        Bytes cut; cut.b.assign(full.b.begin(), full.b.begin() + n);
        EXPECT_EQ(Parse(cut), nullptr) << "cut at " << n;
    }
    // Bytes after the declared length are not looked at.
    Bytes trailing = full; trailing.u32v(0xDEADBEEF);
    EXPECT_NE(Parse(trailing), nullptr);
}

TEST(WccpMessages, SecurityOptions) {
    struct Case { const char* name; Bytes sec; bool ok; };
    // The body is the option word plus 16 implementation bytes, 20 in total. Option 1 is accepted
    // only at this length and option 0 only at 4, as the table's other rows show.
    Bytes md5 = Section(0, Bytes().u32v(1).u32v(0xA1A2A3A4).zeros(12));
    const std::vector<Case> cases = {
        {"option 1 length 20", md5, true},
        {"option 1 length 4", Section(0, Bytes().u32v(1)), false},
        {"option 2", Section(0, Bytes().u32v(2)), false},
        {"option 0 length 20", Section(0, Bytes().u32v(0).zeros(16)), false},
    };
    for (const Case& c : cases) {
        Bytes secs;
        secs.append(c.sec).append(Service(0)).append(Section(7, Bytes().u32v(1).u32v(2).u32v(3).u32v(4)));
        auto m = Parse(Message(13, secs));
        EXPECT_EQ(m != nullptr, c.ok) << c.name;
        if (m && c.ok) {
            auto* q = static_cast<CWCCP2_RemovalQueryMessage*>(m.get());
            EXPECT_EQ(q->security.option, 1u);
            EXPECT_EQ(q->security.implementation[0], 0xA1);
            // The query section holds the words 1, 2, 3 and 4, so distinct values show that target
            // is read from the last one.
            EXPECT_EQ(q->query.target, 4u);
            // Round trip keeps the 16 implementation bytes.
            Bytes again; again.b = Serialize(*q);
            EXPECT_EQ(again.b, Message(13, secs).b);
        }
    }
}

TEST(WccpMessages, CapabilityLengths) {
    struct Case { int length; bool ok; u64 elements; };
    // An element takes 8 bytes, so 4 and 12 leave half an element and are rejected, while 16 gives
    // two. An empty section is valid and still sets hasCapabilities.
    const std::vector<Case> cases = {{0, true, 0}, {4, false, 0}, {12, false, 0}, {16, true, 2}, {8, true, 1}};
    for (const Case& c : cases) {
        Bytes body;
        // Writes one 4-byte word per pass. In a pair, the first word gives an element's type and
        // length and the second is taken as its value.
        for (int i = 0; i < c.length / 4; ++i) body.u16v(uint16_t(i + 1)).u16v(4);
        Bytes secs = ISeeYouBase(1, {});
        secs.append(Section(8, body));
        auto m = Parse(Message(11, secs));
        ASSERT_EQ(m != nullptr, c.ok) << "length " << c.length;
        if (m) {
            auto* s = static_cast<CWCCP2_ISeeYouMessage*>(m.get());
            EXPECT_TRUE(s->hasCapabilities) << "length " << c.length;
            EXPECT_EQ(s->capabilities.elements.GetCount(), c.elements) << "length " << c.length;
        }
    }
}

TEST(WccpMessages, ISeeYouOptionalParts) {
    // Assignment map in place of an assignment info.
    Bytes withMap = ISeeYouBase(5, {0x0A000001});
    withMap.append(Section(14, Bytes().u32v(0)));
    withMap.append(Section(15, Bytes().u16v(2).u16v(4).u32v(77)));
    auto m = Parse(Message(11, withMap));
    ASSERT_NE(m, nullptr);
    auto* s = static_cast<CWCCP2_ISeeYouMessage*>(m.get());
    EXPECT_FALSE(s->hasAssignment);
    EXPECT_TRUE(s->hasMap);
    EXPECT_TRUE(s->hasCommand);
    EXPECT_EQ(s->command.data, 77u);
    EXPECT_EQ(s->view.memberChangeNumber, 5u);
    ASSERT_EQ(s->view.webCaches.GetCount(), 1u);
    EXPECT_EQ(s->view.webCaches.At(0).address, 0x0A000001u);

    // A command extension of type 3 is not read, so the length check fails.
    Bytes badCommand = ISeeYouBase(5, {});
    badCommand.append(Section(15, Bytes().u16v(3).u16v(4).u32v(0)));
    EXPECT_EQ(Parse(Message(11, badCommand)), nullptr);

    // Both assignment forms flagged: writing stops after the router view.
    CWCCP2_ISeeYouMessage both;
    both.hasAssignment = both.hasMap = true;
    bool ok = true;
    std::vector<uint8_t> out = Serialize(both, &ok);
    EXPECT_FALSE(ok);
    // The terms are message header, security, service, identity and a view with no routers or
    // caches. That view is 24 bytes rather than the 28 of RouterView, which lists one router.
    EXPECT_EQ(out.size(), 8u + 8 + 28 + 20 + 24);
}

TEST(WccpMessages, RedirectAssignRoundTripAndAlternate) {
    CWCCP2_RedirectAssignMessage m;
    m.assignment.FillBuckets(3);
    m.assignment.AddRouter(1, 2, 3);
    m.assignment.SetKey(0x0A000001, 3);
    for (u32 a : {0x0A000002u, 0x0A000003u, 0x0A000004u}) m.assignment.AddWebCache(a);
    std::vector<uint8_t> bytes = Serialize(m);
    // The assignment section takes 300 of these: a 4-byte header, 8 for the key, 4 + 12 for the
    // router count and its one router, 4 + 12 for the cache count and three caches, and 256
    // buckets.
    ASSERT_EQ(bytes.size(), 344u);
    // Buckets are the last 256 bytes: 0, 1, 2, 0, 1, 2 ...
    for (int i = 0; i < 256; ++i) ASSERT_EQ(bytes[344 - 256 + i], i % 3) << "bucket " << i;
    Bytes b; b.b = bytes;
    auto parsed = Parse(b);
    ASSERT_NE(parsed, nullptr);
    auto* r = static_cast<CWCCP2_RedirectAssignMessage*>(parsed.get());
    EXPECT_TRUE(r->useAssignment);
    EXPECT_EQ(r->assignment.keyAddress, 0x0A000001u);
    ASSERT_EQ(r->assignment.routers.GetCount(), 1u);
    EXPECT_EQ(r->assignment.routers.At(0).changeNumber, 3u);

    // Section 13 stands in for the assignment and is accepted only when empty. With a 4-byte body,
    // or with neither section present, the message is rejected.
    Bytes alt; alt.append(Security0()).append(Service(0)).append(Section(13, Bytes()));
    auto a = Parse(Message(12, alt));
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(static_cast<CWCCP2_RedirectAssignMessage*>(a.get())->useAssignment);
    Bytes altBody; altBody.append(Security0()).append(Service(0)).append(Section(13, Bytes().u32v(0)));
    EXPECT_EQ(Parse(Message(12, altBody)), nullptr);
    Bytes none; none.append(Security0()).append(Service(0));
    EXPECT_EQ(Parse(Message(12, none)), nullptr);
}

TEST(WccpMessages, FillBucketsUsesCountModulo256) {
    CWCCP2_AssignmentInfoSection s;
    // A count of 0 must give zeros rather than divide by zero.
    s.FillBuckets(0);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(s.buckets[i], 0);
    s.FillBuckets(256 + 2);  // taken as 2
    for (int i = 0; i < 256; ++i) ASSERT_EQ(s.buckets[i], i % 2);
    // The largest count that is not reduced: buckets 0 to 254 get their own index and the last one
    // wraps round to 0.
    s.FillBuckets(255);
    EXPECT_EQ(s.buckets[254], 254);
    EXPECT_EQ(s.buckets[255], 0);
}

TEST(WccpMessages, UInt64ArrayResetAndAppend) {
    UInt64Array a;
    EXPECT_TRUE(a.Reset(0, 0));
    // A grow step of 0 is raised to 1; the appends below start from zero capacity and depend on
    // growth.
    EXPECT_EQ(a.GetGrowStep(), 1u);
    for (u64 i = 0; i < 10; ++i) ASSERT_TRUE(a.Append(i * 7));
    EXPECT_EQ(a.GetCount(), 10u);
    EXPECT_EQ(a.At(9), 63u);
    // Reset drops the ten elements and sets the capacity to exactly the requested 3.
    EXPECT_TRUE(a.Reset(3, 4));
    EXPECT_EQ(a.GetCount(), 0u);
    EXPECT_EQ(a.GetCapacity(), 3u);
    EXPECT_FALSE(a.Reset(~0ull / 2, 4));  // cannot be allocated
    // A failed Reset does not keep the earlier storage: the capacity of 3 is gone as well.
    EXPECT_EQ(a.GetCapacity(), 0u);
}
