#include "core/netbase/HostResolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/CommandOutput.h"

namespace {

u32 ResolveIp(const char* dotted) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

// Names that the files source answers with an IPv4 address, with the first
// such address: the only names these tests hand to the real resolver, so
// that no query leaves the machine.
std::map<std::string, std::string> HostsFileNames() {
    std::map<std::string, std::string> names;
    std::ifstream in("/etc/hosts");
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string address, name;
        in_addr probe{};
        if (!(words >> address) || inet_pton(AF_INET, address.c_str(), &probe) != 1) continue;
        while (words >> name) names.emplace(name, address);  // the first line wins
    }
    return names;
}

// Runs a python3 script; "" when it fails.
std::string RunPython(const std::string& script) {
    std::string out;
    if (RunCommandOutput("python3 -c '" + script + "' 2>/dev/null", &out) != 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string MachineHostName() {
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) return "localhost";
    return name;
}

// A stand-in resolver: answers the names in its table and counts calls.
struct FakeHost {
    const char* name;
    const char* official;
    std::vector<const char*> aliases;
    std::vector<const char*> addresses;
};
std::vector<FakeHost> g_fakeHosts;
std::vector<std::string> g_asked;

int FakeLookup(const char* name, hostent* entry, char* work, size_t workSize, hostent** result, int* hostError) {
    g_asked.emplace_back(name);
    *result = nullptr;
    for (const FakeHost& h : g_fakeHosts) {
        if (strcmp(h.name, name) != 0) continue;
        // Lay out the address and alias arrays in the caller's work area, as
        // gethostbyname_r does.
        size_t need = (h.addresses.size() + 1) * sizeof(char*) + (h.aliases.size() + 1) * sizeof(char*) +
                      h.addresses.size() * 4;
        if (need > workSize) return ERANGE;
        char** addrList = reinterpret_cast<char**>(work);
        char** aliasList = addrList + h.addresses.size() + 1;
        char* raw = reinterpret_cast<char*>(aliasList + h.aliases.size() + 1);
        for (size_t i = 0; i < h.addresses.size(); ++i) {
            u32 a = ResolveIp(h.addresses[i]);
            memcpy(raw + 4 * i, &a, 4);
            addrList[i] = raw + 4 * i;
        }
        addrList[h.addresses.size()] = nullptr;
        for (size_t i = 0; i < h.aliases.size(); ++i) aliasList[i] = const_cast<char*>(h.aliases[i]);
        aliasList[h.aliases.size()] = nullptr;
        entry->h_name = const_cast<char*>(h.official);
        entry->h_aliases = aliasList;
        entry->h_addrtype = AF_INET;
        entry->h_length = 4;
        entry->h_addr_list = addrList;
        *result = entry;
        return 0;
    }
    *hostError = HOST_NOT_FOUND;
    return 0;  // as gethostbyname_r: success with no entry
}

class FakeResolver : public ::testing::Test {
protected:
    void SetUp() override {
        g_fakeHosts.clear();
        g_asked.clear();
        m_previous = SetHostLookup(FakeLookup);
    }
    void TearDown() override { SetHostLookup(m_previous); }
    HostLookupFn m_previous = nullptr;
};

TEST(ResolveHostIPv4, DottedAddressesAndPorts) {
    struct Case {
        const char* text;
        u16 defaultPort;
        bool ok;
        const char* addr;
        u16 port;  // host order
    };
    const Case cases[] = {
        {"1.2.3.4:25", 514, true, "1.2.3.4", 25},
        {"10.1.2.3:2525", 25, true, "10.1.2.3", 2525},
        {"1.2.3.4", 514, true, "1.2.3.4", 514},  // no port: the default
        {"192.168.010.001", 23968, true, "192.168.10.1", 23968},
        {"1.2.3.4:65535", 514, true, "1.2.3.4", 65535},
        {"1.2.3.4:0", 514, false, nullptr, 0},
        {":0", 514, false, nullptr, 0},
        {":25", 514, false, nullptr, 0},  // no host
        {"1.2.3.4", 0, false, nullptr, 0},  // default port 0
        {"1.2.3.4:", 514, false, nullptr, 0},
        {"1.2.3.4:65536", 514, false, nullptr, 0},  // would wrap to another port
        {"1.2.3.4:99999999999", 514, false, nullptr, 0},
        {"1.2.3.4:25x", 514, false, nullptr, 0},
        {"1.2.3.4:-25", 514, false, nullptr, 0},
        {"", 514, false, nullptr, 0},
    };
    for (const Case& c : cases) {
        u32 addr = 0xdeadbeef;
        u16 port = 0;
        bool ok = ResolveHostIPv4(c.text, htons(c.defaultPort), &addr, &port);
        EXPECT_EQ(ok, c.ok) << "\"" << c.text << "\"";
        if (!c.ok || !ok) continue;
        EXPECT_EQ(addr, ResolveIp(c.addr)) << c.text;
        EXPECT_EQ(port, htons(c.port)) << c.text;
    }
    u32 addr = 0;
    u16 port = 0;
    EXPECT_FALSE(ResolveHostIPv4(nullptr, htons(514), &addr, &port));
}

TEST(ResolveHostIPv4, NamesOfTheHostsFileAgreeWithPython) {
    std::map<std::string, std::string> names = HostsFileNames();
    if (names.empty()) GTEST_SKIP() << "no IPv4 names in /etc/hosts";
    // One python3 run answers every name, one address a line.
    std::string script = "import socket\n";
    for (const auto& entry : names) script += "print(socket.gethostbyname(\"" + entry.first + "\"))\n";
    std::istringstream python(RunPython(script));
    for (const auto& [name, first] : names) {
        u32 addr = 0;
        u16 port = 0;
        ASSERT_TRUE(ResolveHostIPv4(name.c_str(), htons(514), &addr, &port)) << name;
        EXPECT_EQ(port, htons(514)) << name;
        std::string pythonAddr;
        ASSERT_TRUE(std::getline(python, pythonAddr)) << name;
        EXPECT_EQ(addr, ResolveIp(pythonAddr.c_str())) << name;
        EXPECT_EQ(addr, ResolveIp(first.c_str())) << name;
        std::string withPort = name + ":2525";
        ASSERT_TRUE(ResolveHostIPv4(withPort.c_str(), htons(514), &addr, &port)) << withPort;
        EXPECT_EQ(port, htons(2525));
        EXPECT_EQ(addr, ResolveIp(first.c_str())) << withPort;
    }
}

TEST_F(FakeResolver, NamesTakeTheFirstAddressOfTheAnswer) {
    g_fakeHosts.push_back({"mail.example", "mail.example", {}, {"192.0.2.7", "192.0.2.8"}});
    u32 addr = 0;
    u16 port = 0;
    ASSERT_TRUE(ResolveHostIPv4("mail.example:2525", htons(514), &addr, &port));
    EXPECT_EQ(addr, ResolveIp("192.0.2.7"));
    EXPECT_EQ(port, htons(2525));
    ASSERT_EQ(g_asked.size(), 1u);
    EXPECT_EQ(g_asked[0], "mail.example");  // the port is not part of the name
}

TEST_F(FakeResolver, UnresolvableNamesFailButLocalhostFallsBack) {
    u32 addr = 0x01020304;
    u16 port = 0;
    EXPECT_FALSE(ResolveHostIPv4("nowhere.invalid", htons(514), &addr, &port));
    EXPECT_EQ(addr, 0x01020304u);
    for (const char* text : {"localhost", "LocalHost", "localhost:23968"}) {
        addr = 0;
        ASSERT_TRUE(ResolveHostIPv4(text, htons(23968), &addr, &port)) << text;
        EXPECT_EQ(addr, ResolveIp("127.0.0.1")) << text;
        EXPECT_EQ(port, htons(23968)) << text;
    }
    EXPECT_FALSE(ResolveHostIPv4("localhost.invalid", htons(514), &addr, &port));
}

TEST_F(FakeResolver, DottedAddressesAndBadTextsAskNobody) {
    u32 addr = 0;
    u16 port = 0;
    EXPECT_TRUE(ResolveHostIPv4("127.0.0.1:514", htons(514), &addr, &port));
    EXPECT_FALSE(ResolveHostIPv4("name:0", htons(514), &addr, &port));
    EXPECT_FALSE(ResolveHostIPv4(":514", htons(514), &addr, &port));
    // Longer than the 269 characters taken: refused, not cut to another name.
    std::string longName(270, 'a');
    EXPECT_FALSE(ResolveHostIPv4(longName.c_str(), htons(514), &addr, &port));
    EXPECT_TRUE(g_asked.empty());
    std::string fits(269, 'a');
    EXPECT_FALSE(ResolveHostIPv4(fits.c_str(), htons(514), &addr, &port));
    ASSERT_EQ(g_asked.size(), 1u);
    EXPECT_EQ(g_asked[0], fits);
}

// A host name that begins with a dotted address is a name: it is looked up,
// never taken as the address it begins with.
TEST_F(FakeResolver, NamesThatBeginWithAnAddressAreLookedUp) {
    g_fakeHosts.push_back({"127.0.0.1.example.test", "127.0.0.1.example.test", {}, {"192.0.2.44"}});
    g_fakeHosts.push_back({"10.1.2.3x", "10.1.2.3x", {}, {"192.0.2.45"}});
    u32 addr = 0;
    u16 port = 0;
    ASSERT_TRUE(ResolveHostIPv4("127.0.0.1.example.test:8080", htons(80), &addr, &port));
    EXPECT_EQ(addr, ResolveIp("192.0.2.44"));
    ASSERT_TRUE(ResolveHostIPv4("10.1.2.3x", htons(80), &addr, &port));
    EXPECT_EQ(addr, ResolveIp("192.0.2.45"));
    EXPECT_EQ(g_asked, (std::vector<std::string>{"127.0.0.1.example.test", "10.1.2.3x"}));
}

// Blanks and tabs around the host and the port (a value written with room
// around it) are no part of them: the address is taken as an address and
// the name looked up without them. A blank inside is no host name.
TEST_F(FakeResolver, BlanksAroundHostAndPortAreNoPartOfThem) {
    g_fakeHosts.push_back({"mail.example", "mail.example", {}, {"192.0.2.7"}});
    struct Case {
        const char* text;
        bool ok;
        const char* addr;
        u16 port;  // host order
    } cases[] = {
        {" 10.0.0.1\t", true, "10.0.0.1", 514},
        {"10.0.0.1 : 2525 ", true, "10.0.0.1", 2525},
        {"\tmail.example :25", true, "192.0.2.7", 25},
        {"10.0.0.1 # syslog", false, nullptr, 0},
        {"10.0.0.1:25 5", false, nullptr, 0},
        {" \t:25", false, nullptr, 0},
    };
    for (const Case& c : cases) {
        u32 addr = 0;
        u16 port = 0;
        ASSERT_EQ(ResolveHostIPv4(c.text, htons(514), &addr, &port), c.ok) << "\"" << c.text << "\"";
        if (!c.ok) continue;
        EXPECT_EQ(addr, ResolveIp(c.addr)) << c.text;
        EXPECT_EQ(port, htons(c.port)) << c.text;
    }
    EXPECT_EQ(g_asked, (std::vector<std::string>{"mail.example", "10.0.0.1 # syslog"}));
}

// Applies the rule for a name without a dot to an answer of the resolver.
std::string ExpectedFullName(const std::string& shortName, const std::string& official,
                             const std::vector<std::string>& aliases) {
    auto full = [](const std::string& n) {
        return n.find('.') != std::string::npos && strncasecmp(n.c_str(), "localhost", 9) != 0;
    };
    if (full(official)) return official;
    for (const std::string& a : aliases)
        if (full(a)) return a;
    return shortName;
}

TEST(GetFullHostName, AgreesWithThePythonResolver) {
    std::string shortName = MachineHostName();
    bool dotted = shortName.find('.') != std::string::npos;
    if (!dotted && HostsFileNames().count(shortName) == 0)
        GTEST_SKIP() << "the host name is not in /etc/hosts; resolving it could query a name server";
    char buffer[256];
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(GetFullHostName(buffer, sizeof(buffer)), 0);
    if (dotted) {
        EXPECT_EQ(std::string(buffer), shortName);  // a dotted name is kept as it is
        return;
    }
    // Python's gethostbyname_ex gives the official name and the aliases.
    std::string answer = RunPython("import socket; n, a, _ = socket.gethostbyname_ex(\"" + shortName +
                                   "\"); print(n); [print(x) for x in a]");
    ASSERT_FALSE(answer.empty());
    std::istringstream lines(answer);
    std::string official, alias;
    std::getline(lines, official);
    std::vector<std::string> aliases;
    while (std::getline(lines, alias)) aliases.push_back(alias);
    std::string want = ExpectedFullName(shortName, official, aliases);
    EXPECT_EQ(std::string(buffer), want);
    // As loose as the machine allows: dotted and not localhost, or the short name.
    EXPECT_TRUE(std::string(buffer) == shortName ||
                (strchr(buffer, '.') != nullptr && strncasecmp(buffer, "localhost", 9) != 0))
        << buffer;
}

class FakeFullHostName : public FakeResolver {
protected:
    void SetUp() override {
        FakeResolver::SetUp();
        m_short = MachineHostName();
    }
    // Runs GetFullHostName; false when the machine's name has a dot, so that
    // the resolver is not asked (which is then checked).
    bool Run(std::string* out) {
        char buffer[256];
        EXPECT_EQ(GetFullHostName(buffer, sizeof(buffer)), 0);
        *out = buffer;
        if (m_short.find('.') != std::string::npos) {
            EXPECT_EQ(*out, m_short);
            EXPECT_TRUE(g_asked.empty());
            return false;
        }
        EXPECT_EQ(g_asked.size(), 1u);
        if (!g_asked.empty()) {
            EXPECT_EQ(g_asked[0], m_short);
        }
        return true;
    }
    std::string m_short;
};

TEST_F(FakeFullHostName, OfficialNameThenFirstDottedAliasThenShortName) {
    struct Case {
        const char* official;
        std::vector<const char*> aliases;
        const char* want;  // null: the short name
    };
    const Case cases[] = {
        {"gw.example.com", {"other.example.com"}, "gw.example.com"},
        {"localhost.localdomain", {"loghost", "LOCALHOST.example", "gw.example.org", "x.example.net"}, "gw.example.org"},
        {"gw", {"alias"}, nullptr},
        {"localhost.example", {}, nullptr},
    };
    for (const Case& c : cases) {
        g_fakeHosts.clear();
        g_asked.clear();
        g_fakeHosts.push_back({m_short.c_str(), c.official, c.aliases, {"127.0.0.1"}});
        std::string got;
        if (!Run(&got)) return;
        EXPECT_EQ(got, c.want ? c.want : m_short) << c.official;
    }
}

TEST_F(FakeFullHostName, UnknownNameKeepsTheShortName) {
    std::string got;
    if (!Run(&got)) return;
    EXPECT_EQ(got, m_short);
}

TEST_F(FakeFullHostName, SmallBuffersAreCutAndEnded) {
    g_fakeHosts.push_back({m_short.c_str(), "gw.example.com", {}, {"127.0.0.1"}});
    std::string full;
    if (!Run(&full)) return;
    ASSERT_EQ(full, "gw.example.com");
    char small[5];
    memset(small, 'x', sizeof(small));
    EXPECT_EQ(GetFullHostName(small, sizeof(small)), 0);
    EXPECT_STREQ(small, "gw.e");
    char one = 'x';
    GetFullHostName(&one, 1);
    EXPECT_EQ(one, '\0');
    char untouched = 'x';
    GetFullHostName(&untouched, 0);
    EXPECT_EQ(untouched, 'x');
}

}  // namespace
