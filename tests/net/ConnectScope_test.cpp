// The upstream connect checks the addresses it connects to, not only those
// a check saw before: a stand-in resolver plays the name server whose
// answer names this host (loopback in every spelling, 0.0.0.0, link-local,
// the machine's own interface address) when the proxy connects. Within
// kNotGatewayLocal or kPublicOnly such an answer connects nowhere; within
// kAny (a target the administrator's rules name) it connects.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "SocketTestUtil.h"
#include "net/httpproto/HttpTables.h"
#include "net/socket/AddressScope.h"
#include "net/socket/FNetwork.h"
#include "net/socket/HostLookup.h"
#include "service/upstream/FTPclient.h"
#include "service/upstream/HTTPclient.h"

namespace {

// What each host name resolves to, in answer order. SetUp refills it for each test, and LocalNames
// runs over its keys, so a name added there joins both refusal tests and has to lead to an address
// that kNotGatewayLocal refuses.
std::map<std::string, std::vector<std::string>> g_answers;

// Looks the name up in g_answers and builds the addrinfo chain from numeric addresses, so no real
// name server is asked. A name without an entry fails with EAI_NONAME.
int HostileResolve(const char* host, const char*, const addrinfo*, addrinfo** result) {
    auto found = g_answers.find(host);
    if (found == g_answers.end()) return EAI_NONAME;
    addrinfo* list = nullptr;
    // Each node is put in front of the list, so walking backwards keeps the written order:
    // two.test yields ::1 first, then 127.0.0.1.
    for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
        addrinfo hints = {};
        // With the socket type fixed, a numeric address gives a single node. Without it
        // getaddrinfo may return one per socket type, and setting ai_next below would cut off the
        // rest.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* one = nullptr;
        if (getaddrinfo(it->c_str(), nullptr, &hints, &one) != 0) return EAI_FAIL;
        one->ai_next = list;
        list = one;
    }
    *result = list;
    return 0;
}

// The first IPv4 address of an interface other than loopback; empty when
// the machine has none.
std::string OwnInterfaceAddress() {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return "";
    std::string found;
    for (ifaddrs* i = all; i != nullptr && found.empty(); i = i->ifa_next) {
        // getifaddrs also lists interfaces without an address, whose ifa_addr is null, and entries
        // of other families.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        found = text;
    }
    freeifaddrs(all);
    return found;
}

// A connection is waiting on listener. A connect on this host has its
// handshake done when connect returns, so a look without waiting suffices.
bool Pending(FNetwork& listener) {
    pollfd p{listener.GetDescriptor(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

FSockAddr ConnectScopeParse(const char* text) {
    FSockAddr address;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        address.SetFromSystem(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    } else if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        address.SetFromSystem(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    }
    return address;
}

// GetText may be null, and a std::string must not be built from a null pointer.
std::string ErrorText(const FX_NetworkError& e) { return e.GetText() ? e.GetText() : "(null)"; }

class ConnectScope : public ::testing::Test {
protected:
    void SetUp() override {
        // 0.0.0.0 and ::ffff:127.0.0.1 as connect targets arrive here too.
        nettest::ListenLoopback(listener);
        port = listener.GetLocal().GetPort();
        g_answers = {{"lo.test", {"127.0.0.1"}},
                     {"lo2.test", {"127.0.0.2"}},
                     {"zero.test", {"0.0.0.0"}},
                     {"v6lo.test", {"::1"}},
                     {"mapped.test", {"::ffff:127.0.0.1"}},
                     {"compat.test", {"::127.0.0.1"}},
                     {"linklocal.test", {"169.254.1.1"}},
                     {"v6linklocal.test", {"fe80::1"}},
                     {"two.test", {"::1", "127.0.0.1"}}};
        own = OwnInterfaceAddress();
        // On a machine with loopback alone the name is left out, and the tests run without it.
        if (!own.empty()) g_answers["own.test"] = {own};
        SetHostResolver(HostileResolve);
    }
    // The resolver is set for the whole process; left in place it would answer the lookups of
    // later tests too.
    void TearDown() override { SetHostResolver(nullptr); }

    std::vector<std::string> LocalNames() const {
        std::vector<std::string> names;
        for (const auto& [name, addresses] : g_answers) names.push_back(name);
        return names;
    }

    FNetwork listener;
    u16 port = 0;
    std::string own;
};

TEST_F(ConnectScope, NamesLeadingToThisHostConnectNowhereOutsideKAny) {
    for (const std::string& name : LocalNames()) {
        for (TargetScope scope : {TargetScope::kNotGatewayLocal, TargetScope::kPublicOnly}) {
            FNetwork client;
            try {
                client.ConnectHostWithin(name.c_str(), port, scope);
                ADD_FAILURE() << name << " connected to " << client.GetPeer().ToString().CStr();
            } catch (const FX_NetworkError& e) {
                EXPECT_EQ(ErrorText(e), "access denied to private/local network") << name;
            }
            // The error text alone would not show that the check came before the connect. A
            // connection made first and refused afterwards would still be waiting here.
            EXPECT_FALSE(Pending(listener)) << name;
        }
    }
    // The administrator's own targets still connect, in every spelling the
    // listener takes.
    for (const char* name : {"lo.test", "zero.test", "mapped.test"}) {
        FNetwork client, server;
        try {
            client.ConnectHostWithin(name, port, TargetScope::kAny);
            listener.Accept(server, 10000);
            // Matching ports prove that the accepted connection is the one this client opened.
            // Accepting also empties the queue for the next name.
            EXPECT_EQ(server.GetPeer().GetPort(), client.GetLocal().GetPort()) << name;
        } catch (const FX_NetworkError& e) {
            ADD_FAILURE() << name << ": " << ErrorText(e);
        }
    }
}

// The proxy's upstream clients connect within the scope of their request,
// on their first connect and on every later one.
TEST_F(ConnectScope, UpstreamClientsRefuseAnswersOutsideTheirRequestsScope) {
    for (const std::string& name : LocalNames()) {
        for (u32 protocol : {kProtoHttp, kProtoFtp}) {
            GatewayRequestInfo request;
            request.method = kHttpGet;
            request.protocol = protocol;
            request.host.SetCStr(name.c_str());
            request.port = port;
            request.path.SetCStr("/");
            // The scope travels in the request; the clients get no other hint that these names are
            // off limits.
            request.targetScope = TargetScope::kNotGatewayLocal;
            try {
                if (protocol == kProtoHttp) {
                    // Constructing the client already connects, so the refusal is expected from
                    // the constructor, and no further call is made.
                    HTTPclient client(0, request, nullptr);
                } else {
                    FTPclient client(0, request, nullptr);
                }
                ADD_FAILURE() << name << " connected";
            } catch (const FX_NetworkError& e) {
                EXPECT_EQ(ErrorText(e), "access denied to private/local network") << name;
            }
            EXPECT_FALSE(Pending(listener)) << name;
        }
    }
    // A request the rules named connects.
    GatewayRequestInfo named;
    named.method = kHttpGet;
    named.protocol = kProtoHttp;
    named.host.SetCStr("lo.test");
    named.port = port;
    named.path.SetCStr("/");
    named.targetScope = TargetScope::kAny;
    // Built outside a try block: a refusal here would leave the test body as an exception and fail
    // the test. The client stays alive until the accept below is done.
    HTTPclient client(0, named, nullptr);
    FNetwork server;
    EXPECT_NO_THROW(listener.Accept(server, 10000));
}

TEST(TargetScopeAddresses, EachScopeTakesWhatItNames) {
    struct Row {
        const char* address;
        bool notGatewayLocal;  // within kNotGatewayLocal
        bool publicOnly;       // within kPublicOnly
    };
    const Row rows[] = {
        {"127.0.0.1", false, false},     {"127.255.255.254", false, false}, {"0.0.0.0", false, false},
        {"0.1.2.3", false, false},       {"169.254.169.254", false, false}, {"::1", false, false},
        {"::", false, false},            {"::ffff:127.0.0.1", false, false}, {"::127.0.0.1", false, false},
        {"::ffff:0.0.0.0", false, false}, {"fe80::1", false, false},        {"10.1.2.3", true, false},
        {"192.168.0.1", true, false},    {"172.16.0.1", true, false},       {"100.64.0.1", true, false},
        {"fd00::1", true, false},        {"::ffff:10.0.0.1", true, false},  {"198.51.100.7", true, true},
        {"2001:db8::7", true, true},     {"::ffff:198.51.100.7", true, true},
    };
    for (const Row& row : rows) {
        const FSockAddr address = ConnectScopeParse(row.address);
        // A mistyped row would parse to an empty address; stopping here keeps it from being judged
        // as if it were the one written.
        ASSERT_FALSE(address.IsEmpty()) << row.address;
        EXPECT_TRUE(IsWithinTargetScope(address, TargetScope::kAny)) << row.address;
        EXPECT_EQ(IsWithinTargetScope(address, TargetScope::kNotGatewayLocal), row.notGatewayLocal) << row.address;
        EXPECT_EQ(IsWithinTargetScope(address, TargetScope::kPublicOnly), row.publicOnly) << row.address;
    }
    const std::string own = OwnInterfaceAddress();
    if (!own.empty()) {
        const FSockAddr address = ConnectScopeParse(own.c_str());
        // The machine's own address may lie in a private range that the rows above allow within
        // kNotGatewayLocal. It is refused all the same, because it leads back to this host.
        EXPECT_FALSE(IsWithinTargetScope(address, TargetScope::kNotGatewayLocal)) << own;
        EXPECT_FALSE(IsWithinTargetScope(address, TargetScope::kPublicOnly)) << own;
    }
}

}  // namespace
