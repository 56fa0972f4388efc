// The resolver against dnsmasq serving a test zone on 127.0.0.1, and against
// a scripted responder for forged, truncated, failed and missing answers.

#include "net/dns/CDnsResolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <cstdio>
#include <string>
#include <vector>

#include "core/sync/WinportStore.h"
#include "net/dns/CHostsTable.h"
#include "net/dns/DnsWire.h"
#include "tests/net/DnsTestPeers.h"

using namespace dnstest;

namespace {

// Checks DNS lookups end to end, first against a running dnsmasq and then against scripted peers
// that send chosen bytes. A lookup has two steps: a start call hands back a query handle, and a
// getter waits for that query's answer, decodes it and ends the query. The start call gives a
// positive number when a query went out, 0 when the hosts table answered and a negative error
// otherwise. Getters give a count, or a negative error such as the negated DNS response code. The
// last tests feed temporary files to the resolv.conf reader and need no server.
const std::string kBig200a(200, 'a');
const std::string kBig200b(200, 'b');
const std::string kBig200c(200, 'c');

// The zone is shaped for the tests below. The MX hosts are listed as 20, 10, 30 so that sorted
// output differs from the listed order. The commas in a TXT record split it into
// character-strings, while multi.test has two separate records. The three strings of big.test make
// 600 bytes, more than the 512 a plain UDP answer may carry.
std::vector<std::string> ZoneRecords() {
    // Names under test are answered from this zone alone, so missing.test gives a name error here
    // and is not passed on to an upstream server.
    return {"--local=/test/",
            "--host-record=host.test,10.0.0.5",
            "--host-record=mx1.mail.test,10.0.1.1",
            "--host-record=mx2.mail.test,10.0.1.2",
            "--host-record=mx3.mail.test,10.0.1.3",
            "--mx-host=mail.test,mx2.mail.test,20",
            "--mx-host=mail.test,mx1.mail.test,10",
            "--mx-host=mail.test,mx3.mail.test,30",
            "--txt-record=txt.test,hello,world",
            "--txt-record=multi.test,first text",
            "--txt-record=multi.test,v=spf1 -all",
            "--cname=alias.test,mid.test",
            "--cname=mid.test,host.test",
            "--txt-record=big.test," + kBig200a + "," + kBig200b + "," + kBig200c};
}

// Gives each test its own dnsmasq and a resolver pointed at it. When the program is absent or does
// not start, SetUp ends early and the test body does not run, so the bodies may use both members
// without checking them.
class DnsmasqResolver : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram(Dnsmasq::kProgram)) GTEST_SKIP() << "dnsmasq is not installed (tools/install-deps.sh)";
        m_server = std::make_unique<Dnsmasq>(ZoneRecords());
        ASSERT_TRUE(m_server->WaitReady("host.test")) << "dnsmasq did not start";
        // Only one server is given. The resolver then uses it for the second server as well, so a
        // repeat goes to the same dnsmasq.
        m_resolver.Configure(2, nullptr, m_server->Address(), 0, nullptr, 5, 5);
        m_resolver.SetPort(m_server->Port());
    }
    // Held by pointer because the process may only be started once SetUp has found the program.
    // Declared before the resolver, so it is destroyed after it.
    std::unique_ptr<Dnsmasq> m_server;
    CDnsResolver m_resolver;
};

// Every getter ends the query it is given, so q can be used again for the next lookup, and the
// pending count must be back at 0 at the end.
TEST_F(DnsmasqResolver, AddressesMxTxtPtrAndCnameChains) {
    DnsQuery* q = nullptr;
    u32 addresses[8];
    ASSERT_GT(m_resolver.StartLookupA("host.test", &q), 0);
    ASSERT_EQ(m_resolver.GetAddresses(addresses, 8, q), 1);
    EXPECT_EQ(addresses[0], Ip(10, 0, 0, 5));

    // alias -> mid -> host: the chain is followed to the final name.
    ASSERT_GT(m_resolver.StartLookupA("ALIAS.test", &q), 0);
    // Only addresses are counted: the two CNAME records passed on the way do not raise the result
    // above 1.
    ASSERT_EQ(m_resolver.GetAddresses(addresses, 8, q), 1);
    EXPECT_EQ(addresses[0], Ip(10, 0, 0, 5));

    char text[512];
    ASSERT_GT(m_resolver.StartQuery(kDnsTypeMX, "mail.test", &q), 0);
    // The result is the number of hosts, and the text lists them by rising preference: 10, 20, 30.
    EXPECT_EQ(m_resolver.GetMxHosts(text, sizeof text, q), 3);
    EXPECT_STREQ(text, "mx1.mail.test,mx2.mail.test,mx3.mail.test");

    ASSERT_GT(m_resolver.StartQuery(kDnsTypeTXT, "txt.test", &q), 0);
    EXPECT_EQ(m_resolver.GetTxt(text, sizeof text, q, nullptr), 1);
    EXPECT_STREQ(text, "helloworld") << "character-strings joined without separator";

    ASSERT_GT(m_resolver.StartQuery(kDnsTypeTXT, "multi.test", &q), 0);
    // The filter is looked for inside the text and without regard to case: "SPF1" finds "v=spf1
    // -all" and passes over "first text".
    EXPECT_EQ(m_resolver.GetTxt(text, sizeof text, q, "SPF1"), 1);
    EXPECT_STREQ(text, "v=spf1 -all");
    // This call takes the name and does its own query, so there is no start call. A buffer of 8
    // holds 7 characters and the ending zero, which cuts the record just after the blank.
    EXPECT_EQ(m_resolver.GetSpfRecord("multi.test", text, 8), 1);
    EXPECT_STREQ(text, "v=spf1 ") << "cut to the buffer";

    ASSERT_GT(m_resolver.StartReverseQuery(Ip(10, 0, 0, 5), &q), 0);
    EXPECT_EQ(m_resolver.GetPtrName(text, sizeof text, q), 1);
    EXPECT_STREQ(text, "host.test");

    ASSERT_GT(m_resolver.StartLookupA("missing.test", &q), 0);
    // Name error is DNS response code 3, handed back negated so that it cannot be taken for a
    // count.
    EXPECT_EQ(m_resolver.GetAddresses(addresses, 8, q), -3) << "name error";
    EXPECT_EQ(m_resolver.GetPendingCount(), 0u);
}

// All four queries are open at once before the first is taken. Waiting for one must keep the
// answers of the others, whatever order they arrive in.
TEST_F(DnsmasqResolver, ParallelQueriesOnOneResolverAreMatchedToTheirOwn) {
    const char* names[] = {"mx1.mail.test", "mx2.mail.test", "mx3.mail.test", "host.test"};
    const u32 expected[] = {Ip(10, 0, 1, 1), Ip(10, 0, 1, 2), Ip(10, 0, 1, 3), Ip(10, 0, 0, 5)};
    DnsQuery* q[4];
    for (int i = 0; i < 4; i++) ASSERT_GT(m_resolver.StartLookupA(names[i], &q[i]), 0);
    // Taken in reverse order: each answer stays with its own query.
    for (int i = 3; i >= 0; i--) {
        u32 address = 0;
        ASSERT_EQ(m_resolver.GetAddresses(&address, 1, q[i]), 1) << names[i];
        EXPECT_EQ(address, expected[i]) << names[i];
    }
}

// The first answer comes back truncated, since 600 bytes of text do not fit in 512. The repeat
// happens inside the getter, so the caller sees one call and one complete record.
TEST_F(DnsmasqResolver, TruncatedAnswerIsAskedAgainWithEdns) {
    DnsQuery* q = nullptr;
    char text[1024];
    ASSERT_GT(m_resolver.StartQuery(kDnsTypeTXT, "big.test", &q), 0);
    ASSERT_EQ(m_resolver.GetTxt(text, sizeof text, q, nullptr), 1);
    EXPECT_EQ(std::string(text), kBig200a + kBig200b + kBig200c);
}

// ---- Scripted responder ----

Bytes AnswerA(const Query& q, u16 id, const std::string& name, u16 type, u32 address) {
    // Flags 0x8180 mark a response with recursion desired and available and response code 0. The
    // type given here goes into the question only; the record below is an A record whatever was
    // asked.
    Bytes m = Message(id, 0x8180, name, type, 1);
    // The address is written low byte first, so 0x0708090A goes out as 10.9.8.7. The owner is a
    // pointer back to the name in the question.
    PutRecord(m, QuestionPointer(), 1, 60, Bytes{u8(address), u8(address >> 8), u8(address >> 16), u8(address >> 24)});
    (void)q;
    return m;
}

TEST(ScriptedResolver, ForgedAndMalformedAnswersAreIgnored) {
    ScriptedServer server;
    ASSERT_TRUE(server.Ok());
    // Another address with the server's port.
    int other = BindUdpAt(Ip(127, 0, 0, 2), server.Port());
    ASSERT_GE(other, 0);
    u16 wrongPort = 0;
    int otherPort = BindUdp(Ip(127, 0, 0, 1), &wrongPort);  // the server's address, another port
    ASSERT_GE(otherPort, 0);
    server.Start([other, otherPort](ScriptedServer& s, const Query& q) {
        auto sendFrom = [&](int fd, const Bytes& m) {
            // Sent straight to the port the query came from. The content is fully valid, so only
            // the sender's address or port can give it away.
            sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
        };
        sendFrom(other, AnswerA(q, q.id, q.name, q.type, Ip(6, 6, 6, 1)));          // another address
        sendFrom(otherPort, AnswerA(q, q.id, q.name, q.type, Ip(6, 6, 6, 0)));      // another port
        // A DNS header has 12 bytes, so this stops one short and no header field may be relied on.
        s.Reply(q, Bytes(11, 0));                                                   // shorter than a header
        // Flipping the lowest bit gives an id that is sure to differ from the real one.
        s.Reply(q, AnswerA(q, u16(q.id ^ 1), q.name, q.type, Ip(6, 6, 6, 2)));      // wrong id
        s.Reply(q, AnswerA(q, q.id, "other.test", q.type, Ip(6, 6, 6, 3)));         // wrong question name
        s.Reply(q, AnswerA(q, q.id, q.name, kDnsTypeMX, Ip(6, 6, 6, 4)));           // wrong question type
        Bytes noQuestion = AnswerA(q, q.id, q.name, q.type, Ip(6, 6, 6, 5));
        // Bytes 4 and 5 of the header hold the question count. Clearing the low byte makes it 0
        // while the question's bytes stay in the message.
        noQuestion[5] = 0;                                                          // no question at all
        s.Reply(q, noQuestion);
        s.Reply(q, AnswerA(q, q.id, q.name, q.type, Ip(10, 9, 8, 7)));              // the real one
    });
    CDnsResolver resolver;
    resolver.Configure(2, nullptr, server.Address(), 0, nullptr, 10, 10);
    resolver.SetPort(server.Port());
    DnsQuery* q = nullptr;
    ASSERT_GT(resolver.StartLookupA("Host.Test", &q), 0);
    u32 addresses[4] = {};
    ASSERT_EQ(resolver.GetAddresses(addresses, 4, q), 1);
    EXPECT_EQ(addresses[0], Ip(10, 9, 8, 7));
    // The server is stopped before the two sockets are closed, because its handler sends through
    // both.
    server.Stop();
    close(other);
    close(otherPort);
}

// The ids and ports are compared over queries that are open at the same time, which is when a
// shared one could mix up answers.
TEST(ScriptedResolver, QueriesUseRandomIdsAndTheirOwnPorts) {
    ScriptedServer server;
    server.Start([](ScriptedServer& s, const Query& q) { s.Reply(q, AnswerA(q, q.id, q.name, q.type, Ip(1, 2, 3, 4))); });
    CDnsResolver resolver;
    resolver.Configure(2, nullptr, server.Address(), 0, nullptr, 10, 10);
    resolver.SetPort(server.Port());
    DnsQuery* q[6];
    // All six are started before any is taken. The temporary name lives until the start call
    // returns, which is as long as its pointer is used here.
    for (int i = 0; i < 6; i++) ASSERT_GT(resolver.StartLookupA(("n" + std::to_string(i) + ".test").c_str(), &q[i]), 0);
    for (int i = 0; i < 6; i++) {
        u32 a = 0;
        EXPECT_EQ(resolver.GetAddresses(&a, 1, q[i]), 1);
    }
    // Read after all six answers are in, so the list is complete. The 10 s time-outs keep repeats
    // out of the count.
    auto queries = server.Queries();
    ASSERT_EQ(queries.size(), 6u);
    std::set<u16> ports, ids;
    for (auto& x : queries) {
        ports.insert(x.from.sin_port);
        ids.insert(x.id);
        EXPECT_NE(x.id, 0);
    }
    EXPECT_EQ(ports.size(), 6u) << "each query leaves from its own port";
    EXPECT_EQ(ids.size(), 6u) << "pending queries never share an id";
    // The set is sorted, so ids counted up from 1 would compare equal here in whatever order the
    // queries arrived.
    EXPECT_NE(ids, (std::set<u16>{1, 2, 3, 4, 5, 6})) << "ids are drawn at random, not counted";
    server.Stop();
}

// The server truncates every plain query. In the first case it answers the EDNS repeat in full; in
// the second it truncates that too, and the resolver must run into its time-outs without asking
// for another EDNS repeat.
TEST(ScriptedResolver, TruncationGivesOneEdnsRepeatAndASecondTruncationIsIgnored) {
    struct Case {
        bool answerWithEdns;
        i32 want;
    } cases[] = {{true, 1}, {false, kDnsErrorNoAnswer}};
    for (const Case& c : cases) {
        ScriptedServer server;
        server.Start([&c](ScriptedServer& s, const Query& q) {
            if (q.edns && c.answerWithEdns) {
                Bytes m = Message(q.id, 0x8180, q.name, q.type, 1);
                // TXT data is a length byte followed by that many characters, here 4 and "full".
                PutRecord(m, QuestionPointer(), kDnsTypeTXT, 60, Bytes{4, 'f', 'u', 'l', 'l'});
                s.Reply(q, m);
            } else {
                // 0x8380 is the usual 0x8180 with the truncation bit 0x0200 added.
                s.Reply(q, Message(q.id, 0x8380, q.name, q.type, 0));  // TC set
            }
        });
        CDnsResolver resolver;
        resolver.Configure(2, nullptr, server.Address(), 0, nullptr, 0, 0);
        // Long time-outs where the repeat is answered, so that a slow
        // machine sees no extra time-out repeat.
        resolver.SetTimeouts(c.answerWithEdns ? 20000 : 300, c.answerWithEdns ? 20000 : 300);
        resolver.SetPort(server.Port());
        DnsQuery* q = nullptr;
        ASSERT_GT(resolver.StartQuery(kDnsTypeTXT, "t.test", &q), 0);
        char text[64];
        EXPECT_EQ(resolver.GetTxt(text, sizeof text, q, nullptr), c.want) << "answer with EDNS: " << c.answerWithEdns;
        server.Stop();
        auto queries = server.Queries();
        ASSERT_GE(queries.size(), 2u);
        EXPECT_FALSE(queries[0].edns);
        // Once a query has been repeated with EDNS it keeps it, so a later time-out repeat must
        // carry the OPT record as well.
        for (size_t i = 1; i < queries.size(); i++) {
            EXPECT_TRUE(queries[i].edns) << "query " << i;
            // The OPT record: root owner, type 41, payload 8192.
            const Bytes& raw = queries[i].raw;
            ASSERT_GE(raw.size(), 11u);
            // The OPT record is the last thing in the query and has 11 bytes: 1 for the owner, 2
            // for the type, 2 for the payload size (0x2000 is 8192), 4 for the extended flags and
            // 2 for the empty data length.
            Bytes opt(raw.end() - 11, raw.end());
            EXPECT_EQ(opt, (Bytes{0, 0, 41, 0x20, 0x00, 0, 0, 0, 0, 0, 0}));
        }
        // One plain query, one repeat with EDNS, and at most the time-out
        // repeat to the second server.
        EXPECT_LE(queries.size(), c.answerWithEdns ? 2u : 3u);
    }
}

// Covers the ways an exchange can go wrong: an error answer from one server, an error from both,
// and no answer at all. An error moves on at once, while silence costs the whole time-out.
TEST(ScriptedResolver, FailureMovesToTheSecondServerAtOnceAndTimeoutsEndWith17) {
    ScriptedServer first(Ip(127, 0, 0, 1));
    // The resolver has one port setting for both servers, so the second has to listen on the first
    // one's port at another address.
    ScriptedServer second(Ip(127, 0, 0, 3), first.Port());
    ASSERT_TRUE(first.Ok() && second.Ok());
    // The low four bits of the flags are the response code: 0x8182 is server failure (2), and
    // 0x8185 further down is refused (5).
    first.Start([](ScriptedServer& s, const Query& q) { s.Reply(q, Message(q.id, 0x8182, q.name, q.type, 0)); });
    second.Start([](ScriptedServer& s, const Query& q) { s.Reply(q, AnswerA(q, q.id, q.name, q.type, Ip(9, 9, 9, 9))); });
    CDnsResolver resolver;
    resolver.Configure(2, nullptr, first.Address(), second.Address(), nullptr, 60, 60);
    resolver.SetPort(first.Port());
    auto start = std::chrono::steady_clock::now();
    DnsQuery* q = nullptr;
    ASSERT_GT(resolver.StartLookupA("x.test", &q), 0);
    u32 a = 0;
    ASSERT_EQ(resolver.GetAddresses(&a, 1, q), 1);
    EXPECT_EQ(a, Ip(9, 9, 9, 9));
    // The limit of 30 s lies well below the 60 s time-out, so a slow machine passes but a resolver
    // that waits does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "no wait for the 60 s time-out";
    first.Stop();
    second.Stop();

    // Both servers failing: the error of the second is the answer.
    ScriptedServer failing;
    failing.Start([](ScriptedServer& s, const Query& q) { s.Reply(q, Message(q.id, 0x8185, q.name, q.type, 0)); });
    resolver.Configure(2, nullptr, failing.Address(), 0, nullptr, 60, 60);
    resolver.SetPort(failing.Port());
    ASSERT_GT(resolver.StartLookupA("x.test", &q), 0);
    EXPECT_EQ(resolver.GetAddresses(&a, 1, q), -5);
    // With no second server given, the same one is asked twice: once at first and once after its
    // own refusal.
    EXPECT_EQ(failing.Queries().size(), 2u);
    failing.Stop();

    // Silence: repeated once, then the time-out answer.
    ScriptedServer silent;
    silent.Start([](ScriptedServer&, const Query&) {});
    resolver.Configure(2, nullptr, silent.Address(), 0, nullptr, 0, 0);
    resolver.SetTimeouts(200, 200);
    resolver.SetPort(silent.Port());
    ASSERT_GT(resolver.StartLookupA("x.test", &q), 0);
    // TakeAnswer gives the raw answer in place of decoded data. A time-out still yields an answer
    // object, told apart by its code, and the caller has to free it with FreeDnsAnswer.
    DnsAnswer* answer = resolver.TakeAnswer(q);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->code, kDnsCodeTimeout);
    EXPECT_EQ(answer->size, 16u);
    FreeDnsAnswer(answer);
    EXPECT_EQ(silent.Queries().size(), 2u);
    silent.Stop();
}

TEST(ScriptedResolver, StopEventEndsTheWaitUnanswered) {
    ScriptedServer silent;
    silent.Start([](ScriptedServer&, const Query&) {});
    // Manual reset and not yet signalled: once set, the event stays set however many waits look at
    // it.
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CDnsResolver resolver;
    resolver.Configure(2, stop, silent.Address(), 0, nullptr, 60, 60);
    resolver.SetPort(silent.Port());
    DnsQuery* q = nullptr;
    ASSERT_GT(resolver.StartLookupA("x.test", &q), 0);
    // Set before the wait begins, so the getter must notice an event that is already signalled and
    // return without using up the 60 s.
    SetEvent(stop);
    u32 a = 0;
    EXPECT_EQ(resolver.GetAddresses(&a, 1, q), kDnsErrorNoAnswer);
    CloseHandle(stop);
    silent.Stop();
}

// Each getter call ends its query, so mx.test is asked again for every buffer size that is tried.
TEST(ScriptedResolver, MxOrderCnameLoopAndEmptyNames) {
    ScriptedServer server;
    server.Start([](ScriptedServer& s, const Query& q) {
        if (q.type == kDnsTypeMX && q.name == "mx.test") {
            Bytes m = Message(q.id, 0x8180, q.name, q.type, 4);
            auto mx = [](u16 pref, const std::string& n) {
                // MX data is the preference in two bytes, high byte first, followed by the host
                // name.
                Bytes d{u8(pref >> 8), u8(pref)};
                Bytes nm = Name(n);
                d.insert(d.end(), nm.begin(), nm.end());
                return d;
            };
            PutRecord(m, QuestionPointer(), 15, 60, mx(20, "b.test"));
            PutRecord(m, QuestionPointer(), 15, 60, mx(10, "c.test"));
            PutRecord(m, QuestionPointer(), 15, 60, mx(20, "a.test"));
            // This has the best preference but an empty host name, so it must be left out: four
            // records give three hosts.
            PutRecord(m, QuestionPointer(), 15, 60, mx(5, ""));
            s.Reply(q, m);
        } else if (q.type == kDnsTypeMX) {
            Bytes m = Message(q.id, 0x8180, q.name, q.type, 1);
            PutRecord(m, QuestionPointer(), 15, 60, Bytes{0, 1, 0});
            s.Reply(q, m);
        } else {
            // loop.test -> l2.test -> loop.test, and an A record for l2.test.
            Bytes m = Message(q.id, 0x8180, q.name, q.type, 3);
            PutRecord(m, Name("loop.test"), 5, 60, Name("l2.test"));
            PutRecord(m, Name("l2.test"), 5, 60, Name("loop.test"));
            // This address must not be returned. After both CNAME records the name looked for is
            // loop.test again, and the record belongs to l2.test.
            PutRecord(m, Name("l2.test"), 1, 60, Bytes{1, 1, 1, 1});
            s.Reply(q, m);
        }
    });
    CDnsResolver resolver;
    resolver.Configure(2, nullptr, server.Address(), 0, nullptr, 10, 10);
    resolver.SetPort(server.Port());
    DnsQuery* q = nullptr;
    char text[64];
    ASSERT_GT(resolver.StartQuery(kDnsTypeMX, "mx.test", &q), 0);
    EXPECT_EQ(resolver.GetMxHosts(text, sizeof text, q), 3);
    EXPECT_STREQ(text, "c.test,b.test,a.test") << "equal preference keeps the answer's order";
    ASSERT_GT(resolver.StartQuery(kDnsTypeMX, "mx.test", &q), 0);
    // "c.test,b.test" is 13 characters and the ending zero makes 14, so two names fit exactly. The
    // result counts the names written, not those found.
    EXPECT_EQ(resolver.GetMxHosts(text, 14, q), 2) << "names that do not fit are left out";
    EXPECT_STREQ(text, "c.test,b.test");
    ASSERT_GT(resolver.StartQuery(kDnsTypeMX, "mx.test", &q), 0);
    // Without a buffer nothing is written, and the result is the number of usable hosts.
    EXPECT_EQ(resolver.GetMxHosts(nullptr, 0, q), 3);
    ASSERT_GT(resolver.StartQuery(kDnsTypeMX, "empty.test", &q), 0);
    EXPECT_EQ(resolver.GetMxHosts(text, sizeof text, q), 0) << "only empty names: the negated code 0";
    u32 a[4];
    ASSERT_GT(resolver.StartLookupA("loop.test", &q), 0);
    // loop -> l2 -> loop: each CNAME once; the chain ends at loop.test, which
    // has no A record.
    EXPECT_EQ(resolver.GetAddresses(a, 4, q), 0);
    server.Stop();
}

// No server is configured anywhere in this test, so each result comes from the hosts table, from
// the text itself or from an error.
TEST(Resolver, NoServerHostsTableAndHostPorts) {
    CDnsResolver resolver;
    resolver.Configure(2, nullptr, 0, 0, nullptr, 1, 1);
    DnsQuery* q = nullptr;
    EXPECT_EQ(resolver.StartLookupA("x.test", &q), kDnsErrorNoServer);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(resolver.GetPendingCount(), 0u);

    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/vx_hosts_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char* hosts = "192.0.2.1 gw.test gateway\n";
    ASSERT_EQ(write(fd, hosts, strlen(hosts)), ssize_t(strlen(hosts)));
    close(fd);
    CHostsTable table;
    table.SetPath(path);
    ASSERT_TRUE(table.Load());
    resolver.Configure(2, nullptr, 0, 0, &table, 1, 1);
    // 0 means that nothing was sent, yet q is a valid handle and the getter reads the answer from
    // it as usual. The second name on the line matches, in any case.
    EXPECT_EQ(resolver.StartLookupA("GATEWAY", &q), 0) << "answered from the hosts table";
    u32 a = 0;
    EXPECT_EQ(resolver.GetAddresses(&a, 1, q), 1);
    EXPECT_EQ(a, Ip(192, 0, 2, 1));
    EXPECT_EQ(resolver.StartReverseQuery(Ip(192, 0, 2, 1), &q), 0);
    char name[64];
    // A reverse lookup gives the first name on the line, gw.test, and not the alias after it.
    EXPECT_EQ(resolver.GetPtrName(name, sizeof name, q), 1);
    EXPECT_STREQ(name, "gw.test");

    struct Case {
        const char* text;
        i32 rc;
        u32 addr;
        u16 port;
    } cases[] = {{"10.1.2.3", 1, Ip(10, 1, 2, 3), 25},  {"10.1.2.3:2525", 1, Ip(10, 1, 2, 3), 2525},
                 {"gw.test:80", 1, Ip(192, 0, 2, 1), 80}, {"LocalHost", 1, Ip(127, 0, 0, 1), 25},
                 {"10.1.2.3:0", 0, 0, 0},                {"nowhere.test", 0, 0, 0},
                 // Blanks around the host and the port are no part of them;
                 // a port with anything else after it is no port.
                 {" 10.1.2.3\t", 1, Ip(10, 1, 2, 3), 25}, {"gw.test : 80 ", 1, Ip(192, 0, 2, 1), 80},
                 {"10.1.2.3:25x", 0, 0, 0},              {"10.1.2.3:-1", 0, 0, 0},
                 {"10.1.2.3 # relay", 0, 0, 0},          {" :25", 0, 0, 0}};
    for (const Case& c : cases) {
        u32 addr = 0;
        u16 port = 0;
        // The default port goes in and the result comes out in network order. Port 25 is used only
        // when the text names none; an explicit port 0 makes the whole text invalid.
        EXPECT_EQ(resolver.ResolveHostPort(c.text, htons(25), &addr, &port), c.rc) << c.text;
        if (c.rc == 1) {
            EXPECT_EQ(addr, c.addr) << c.text;
            EXPECT_EQ(ntohs(port), c.port) << c.text;
        }
    }
    unlink(path);
}

// Modes 0 and 1 take their starting server from a shared counter, while mode 2 keeps the
// configured order.
TEST(Resolver, ServersAlternateBetweenResolversAndQueries) {
    // Mode 0: successive queries ask the two servers in turn; which one
    // starts depends on the process-wide counter, so only the alternation is
    // checked.
    CDnsResolver r;
    r.Configure(0, nullptr, Ip(127, 0, 0, 1), Ip(127, 0, 0, 3), nullptr, 10, 10);
    u32 s1 = r.GetServer(0);
    u32 s2 = r.GetServer(1);
    EXPECT_NE(s1, s2);
    CDnsResolver r2;
    r2.Configure(1, nullptr, Ip(127, 0, 0, 1), Ip(127, 0, 0, 3), nullptr, 10, 10);
    EXPECT_EQ(r2.GetServer(0), s2) << "the next resolver starts with the other server";
    CDnsResolver fixed;
    fixed.Configure(2, nullptr, Ip(127, 0, 0, 1), 0, nullptr, 10, 10);
    EXPECT_EQ(fixed.GetServer(0), Ip(127, 0, 0, 1));
    EXPECT_EQ(fixed.GetServer(1), Ip(127, 0, 0, 1)) << "server 2 of 0: server 1 serves twice";

    ScriptedServer a(Ip(127, 0, 0, 1));
    ScriptedServer b(Ip(127, 0, 0, 3), a.Port());
    auto reply = [](ScriptedServer& s, const Query& q) { s.Reply(q, AnswerA(q, q.id, q.name, q.type, 1)); };
    a.Start(reply);
    b.Start(reply);
    // Makes a new resolver and runs four lookups one after the other, so the request counts of the
    // two servers show how the mode spread them.
    auto ask = [&](u32 mode) {
        CDnsResolver resolver;
        resolver.Configure(mode, nullptr, a.Address(), b.Address(), nullptr, 10, 10);
        resolver.SetPort(a.Port());
        for (int i = 0; i < 4; i++) {
            DnsQuery* q = nullptr;
            u32 x;
            ASSERT_GT(resolver.StartLookupA("alt.test", &q), 0);
            EXPECT_EQ(resolver.GetAddresses(&x, 1, q), 1);
        }
    };
    ask(0);
    // Four lookups in turn give two to each server, whichever of them started.
    EXPECT_EQ(a.Queries().size(), 2u) << "mode 0 asks the servers in turn";
    EXPECT_EQ(b.Queries().size(), 2u);
    ask(2);
    a.Stop();
    b.Stop();
    // The 2 from mode 0 and all 4 from mode 2 make 6, and the other server stays at 2.
    EXPECT_EQ(a.Queries().size(), 6u) << "mode 2 always asks the first server first";
    EXPECT_EQ(b.Queries().size(), 2u);
}

// Of the six nameserver lines three count: the zero address, the repeated one and the IPv6 one are
// passed over. Blanks before the keyword and its case do not matter.
TEST(ResolvConf, NameserversSkipDuplicatesZeroAndKeepTheLastSlot) {
    char path[] = "/tmp/vx_resolv_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char* text =
        "# comment\n"
        "search example.test\n"
        "  NameServer\t10.0.0.1  \n"
        "nameserver 0.0.0.0\n"
        "nameserver 10.0.0.1\n"
        "nameserver ::1\n"
        "nameserver 10.0.0.2\n"
        "nameserver 10.0.0.3\n";
    ASSERT_EQ(write(fd, text, strlen(text)), ssize_t(strlen(text)));
    close(fd);
    struct Case {
        // The size n includes the slot for the ending 0, so at most n - 1 addresses are stored:
        // size 3 gives two, and size 8 gives all three.
        u32 n;
        u32 count;
    } cases[] = {{1, 0}, {2, 1}, {3, 2}, {8, 3}};
    for (const Case& c : cases) {
        u32 out[8];
        // Filled with a non-zero pattern, so the ending 0 checked below must have been written by
        // the call.
        memset(out, 0xAB, sizeof out);
        EXPECT_EQ(ReadResolvConfNameservers(out, c.n, path), c.count) << "n " << c.n;
        const u32 want[] = {Ip(10, 0, 0, 1), Ip(10, 0, 0, 2), Ip(10, 0, 0, 3)};
        for (u32 i = 0; i < c.count; i++) EXPECT_EQ(out[i], want[i]) << "n " << c.n << " slot " << i;
        EXPECT_EQ(out[c.count], 0u) << "ended by 0, n " << c.n;
    }
    u32 out[3];
    EXPECT_EQ(ReadResolvConfNameservers(out, 3, "/nonexistent/resolv.conf"), 0u);
    unlink(path);
}

// The address is the first word after the keyword: a comment behind it
// does not cost the server (glibc keeps it too).
TEST(ResolvConf, TheAddressIsTheWordAfterTheKeyword) {
    struct Case {
        const char* line;
        u32 address;  // 0: the line gives none
    } cases[] = {
        {"nameserver 10.0.0.1 # office DNS\n", Ip(10, 0, 0, 1)},
        {"nameserver 10.0.0.1\t; backup\n", Ip(10, 0, 0, 1)},
        {"nameserver 10.0.0.1#office\n", Ip(10, 0, 0, 1)},
        {"nameserver   10.0.0.1   \r\n", Ip(10, 0, 0, 1)},
        {"nameserver 10.0.0.1", Ip(10, 0, 0, 1)},
        {"nameserver 10.0.0.1x # typo\n", 0},
        {"nameserver 10.0.0 # short\n", 0},
        {"nameserver # none\n", 0},
        {"# nameserver 10.0.0.1\n", 0},
    };
    char path[] = "/tmp/vx_resolv_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const Case& c : cases) {
        // The line, then a second server that must come after it.
        std::string text = std::string(c.line) + (strchr(c.line, '\n') ? "" : "\n") + "nameserver 10.0.0.2\n";
        // Opening with "w" empties the file, so every case starts without the lines of the one
        // before.
        FILE* file = fopen(path, "w");
        ASSERT_NE(file, nullptr);
        fputs(text.c_str(), file);
        fclose(file);
        u32 out[4] = {};
        std::vector<u32> want;
        if (c.address != 0) want.push_back(c.address);
        // Expected in every case: a line that gives no address is skipped by itself, and reading
        // goes on with the next.
        want.push_back(Ip(10, 0, 0, 2));
        ASSERT_EQ(ReadResolvConfNameservers(out, 4, path), want.size()) << c.line;
        for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(out[i], want[i]) << c.line;
    }
    unlink(path);
}

}  // namespace
