// The WCCP service against a router of the test's own on 127.0.0.1: the
// service binds an ephemeral loopback port and sends to the router's port,
// so no datagram leaves the machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "net/socket/FSockAddr.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "wccp/CWCCP.h"
#include "wccp/WccpMessages.h"

using namespace WCCPpacket;

namespace {

constexpr u32 kLoopback = 0x7F000001;

struct Settings {
    bool enabled = true;
    bool designated = true;
    int redirection = WccpSettings::kGre;
    u32 own = 0x0A090807;
    std::vector<u32> routers{kLoopback};
};

void InstallConfig(const Settings& s) {
    ConfigSnapshot* snap = new ConfigSnapshot();
    snap->wccp.enabled = s.enabled;
    snap->wccp.designated = s.designated;
    snap->wccp.redirectionType = s.redirection;
    snap->wccp.ipAddress = s.own;
    for (u32 r : s.routers) snap->wccpRouters.Append(r);
    snap->wccpRouters.Sort();
    ConfigSnapshot::SetCurrent(snap);
}

// The test's router: one UDP socket on 127.0.0.1.
class TestRouter {
public:
    TestRouter() {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~TestRouter() { close(m_fd); }
    u16 Port() const { return m_port; }

    // The next datagram within ms; empty on time-out.
    std::vector<uint8_t> Receive(int ms) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::vector<uint8_t> buf(65536);
        ssize_t n = recv(m_fd, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? size_t(n) : 0);
        return buf;
    }
    // The next datagram of the given message type within ms (others are
    // skipped); null on time-out.
    std::unique_ptr<CWCCP2_Message> ReceiveType(u32 type, int ms, size_t* size = nullptr) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            std::vector<uint8_t> d = Receive(int(left.count()) + 1);
            if (d.empty()) continue;
            CMyStreamStaticBuffer s(d.data(), d.size());
            std::unique_ptr<CWCCP2_Message> m(CreateMessage(&s));
            if (m && m->GetType() == type) {
                if (size) *size = d.size();
                return m;
            }
        }
        return nullptr;
    }
    void SendTo(u16 port, const std::vector<uint8_t>& data) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        a.sin_port = htons(port);
        sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }

private:
    int m_fd;
    u16 m_port = 0;
};

std::vector<uint8_t> ISeeYou(u32 change, const std::vector<u32>& caches, u8 serviceId = 0, u32 routerId = 0xC0A80101,
                             u32 receiveId = 5) {
    CWCCP2_ISeeYouMessage m;
    m.service.serviceId = serviceId;
    m.identity.routerId = routerId;
    m.identity.receiveId = receiveId;
    m.view.memberChangeNumber = change;
    for (u32 c : caches) {
        WebCacheElement e;
        e.address = c;
        m.view.AddWebCache(e);
    }
    CMyStreamBuf s(4096, ~0ull, 0, 0, 0);
    EXPECT_TRUE(m.Write(&s));
    std::vector<uint8_t> out(s.GetSize());
    s.Seek(0, 0);
    s.ReadExact(out.data(), u32(out.size()));
    return out;
}

FSockAddr From(u32 address) {
    FSockAddr a;
    a.SetIPv4(address, 2048);
    return a;
}

template <class Pred>
bool WaitFor(Pred pred, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class WccpServiceTest : public ::testing::Test {
protected:
    void TearDown() override { ConfigSnapshot::SetCurrent(nullptr); }

    std::unique_ptr<CWCCP> Make(u32 hereIAmMs = 100, u32 delayMs = 200) {
        WccpEndpoints ep;
        ep.listenAddress = kLoopback;
        ep.listenPort = 0;
        ep.routerPort = router.Port();
        ep.hereIAmIntervalMs = hereIAmMs;
        ep.assignDelayMs = delayMs;
        return std::make_unique<CWCCP>(ep);
    }

    // Starts the service (or takes the new settings) and has the router
    // report a first view, then a changed one with three caches: with the
    // default settings an assignment is then pending.
    void PendAssignment(CWCCP* wccp) {
        wccp->ApplyConfiguration();
        ASSERT_TRUE(wccp->IsRunning());
        u16 port = wccp->GetListenPort();
        router.SendTo(port, ISeeYou(1, {1}));
        WccpRouterState st{};
        ASSERT_TRUE(WaitFor([&] { return wccp->GetRouterState(kLoopback, &st) && st.memberChangeNumber == 1; }));
        router.SendTo(port, ISeeYou(2, {1, 2, 3}));
        ASSERT_TRUE(WaitFor([&] { return wccp->GetRouterState(kLoopback, &st) && st.memberChangeNumber == 2; }));
    }

    void SwitchOff(CWCCP* wccp) {
        Settings off;
        off.enabled = false;
        InstallConfig(off);
        wccp->ApplyConfiguration();
    }

    TestRouter router;
};

}  // namespace

TEST_F(WccpServiceTest, HereIAmISeeYouTwiceThenRedirectAssign) {
    InstallConfig(Settings());
    auto wccp = Make();
    wccp->ApplyConfiguration();
    ASSERT_TRUE(wccp->IsRunning());
    u16 servicePort = wccp->GetListenPort();
    ASSERT_NE(servicePort, 0);

    size_t size = 0;
    auto hello = router.ReceiveType(kHereIAm, 5000, &size);
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(size, 128u);
    auto* h = static_cast<CWCCP2_HereIAmMessage*>(hello.get());
    EXPECT_EQ(h->identity.element.address, 0x0A090807u);
    ASSERT_EQ(h->view.routers.GetCount(), 1u);
    EXPECT_EQ(h->view.routers.At(0), 0u);  // the router has not answered yet
    ASSERT_TRUE(h->hasCapabilities);
    EXPECT_EQ(h->capabilities.elements.At(0), 1ull | (4ull << 16) | (1ull << 32));

    // First ISeeYou: identity and change number stored, no assignment.
    router.SendTo(servicePort, ISeeYou(1, {0x0A000001}));
    WccpRouterState st{};
    ASSERT_TRUE(WaitFor([&] { return wccp->GetRouterState(kLoopback, &st) && st.memberChangeNumber == 1; }));
    EXPECT_EQ(st.routerId, 0xC0A80101u);
    EXPECT_EQ(st.receiveId, 5u);

    // Second ISeeYou with a new change number and three caches.
    const std::vector<u32> caches = {0x0A000011, 0x0A000012, 0x0A000013};
    router.SendTo(servicePort, ISeeYou(2, caches));
    auto assign = router.ReceiveType(kRedirectAssign, 5000, &size);
    ASSERT_NE(assign, nullptr);
    EXPECT_EQ(size, 344u);
    auto* r = static_cast<CWCCP2_RedirectAssignMessage*>(assign.get());
    ASSERT_TRUE(r->useAssignment);
    EXPECT_EQ(r->assignment.keyAddress, 0x0A090807u);
    EXPECT_EQ(r->assignment.keyChangeNumber, 2u);
    ASSERT_EQ(r->assignment.routers.GetCount(), 1u);
    EXPECT_EQ(r->assignment.routers.At(0).routerId, 0xC0A80101u);
    EXPECT_EQ(r->assignment.routers.At(0).receiveId, 5u);
    EXPECT_EQ(r->assignment.routers.At(0).changeNumber, 2u);
    ASSERT_EQ(r->assignment.webCaches.GetCount(), 3u);
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(r->assignment.webCaches.At(i), caches[i]);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(r->assignment.buckets[i], i % 3) << "bucket " << i;

    // Later HereIAms list the three caches in the view's order and the
    // router's identity.
    hello = router.ReceiveType(kHereIAm, 5000, &size);
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(size, 140u);
    h = static_cast<CWCCP2_HereIAmMessage*>(hello.get());
    ASSERT_EQ(h->view.webCaches.GetCount(), 3u);
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(h->view.webCaches.At(i), caches[i]);
    EXPECT_EQ(h->view.routers.At(0), 0xC0A80101ull | (5ull << 32));

    // Switching off stops everything and forgets the routers.
    Settings off;
    off.enabled = false;
    InstallConfig(off);
    wccp->ApplyConfiguration();
    EXPECT_FALSE(wccp->IsRunning());
    EXPECT_EQ(wccp->GetListenPort(), 0);
    EXPECT_FALSE(wccp->GetRouterState(kLoopback, &st));
    EXPECT_EQ(wccp->GetWebCacheCount(), 0u);
}

TEST_F(WccpServiceTest, ISeeYouHandling) {
    Settings s;
    s.enabled = false;  // no socket: packets are handed in directly
    InstallConfig(s);
    auto wccp = Make();
    UIntArray routers;
    routers.Append(0x0A000002);
    wccp->SetRouters(routers);
    WccpRouterState st{};

    // Unconfigured sender: accepted as a packet, changes nothing.
    std::vector<uint8_t> p = ISeeYou(4, {1, 2});
    EXPECT_TRUE(wccp->HandlePacket(p.data(), u32(p.size()), From(0x0A000001)));
    ASSERT_TRUE(wccp->GetRouterState(0x0A000002, &st));
    EXPECT_EQ(st.memberChangeNumber, 0u);
    EXPECT_EQ(wccp->GetWebCacheCount(), 0u);
    EXPECT_FALSE(wccp->GetRouterState(0x0A000001, &st));

    // Service id 1 is ignored.
    p = ISeeYou(4, {1, 2}, 1);
    EXPECT_FALSE(wccp->HandlePacket(p.data(), u32(p.size()), From(0x0A000002)));
    ASSERT_TRUE(wccp->GetRouterState(0x0A000002, &st));
    EXPECT_EQ(st.routerId, 0u);

    // Garbage and other message types.
    uint8_t junk[20] = {0, 0, 0, 11, 2, 0, 0, 200};
    EXPECT_FALSE(wccp->HandlePacket(junk, sizeof(junk), From(0x0A000002)));
    CWCCP2_HereIAmMessage hello;
    CMyStreamBuf hs(4096, ~0ull, 0, 0, 0);
    ASSERT_TRUE(hello.Write(&hs));
    std::vector<uint8_t> hb(hs.GetSize());
    hs.Seek(0, 0);
    hs.ReadExact(hb.data(), u32(hb.size()));
    EXPECT_FALSE(wccp->HandlePacket(hb.data(), u32(hb.size()), From(0x0A000002)));

    // Same change number only refreshes the identity.
    p = ISeeYou(4, {1, 2});
    EXPECT_TRUE(wccp->HandlePacket(p.data(), u32(p.size()), From(0x0A000002)));
    EXPECT_EQ(wccp->GetWebCacheCount(), 2u);
    p = ISeeYou(4, {7, 8, 9}, 0, 0x55, 66);
    EXPECT_TRUE(wccp->HandlePacket(p.data(), u32(p.size()), From(0x0A000002)));
    ASSERT_TRUE(wccp->GetRouterState(0x0A000002, &st));
    EXPECT_EQ(st.routerId, 0x55u);
    EXPECT_EQ(st.receiveId, 66u);
    EXPECT_EQ(wccp->GetWebCacheCount(), 2u);
    EXPECT_EQ(wccp->GetWebCache(0), 1u);

    // A reload keeps the remaining router and starts the new one at zeros;
    // 0.0.0.0 and the broadcast address are not taken as routers.
    UIntArray next;
    next.Append(0);
    next.Append(0x0A000002);
    next.Append(0x0A000003);
    next.Append(0xFFFFFFFF);
    wccp->SetRouters(next);
    ASSERT_TRUE(wccp->GetRouterState(0x0A000002, &st));
    EXPECT_EQ(st.memberChangeNumber, 4u);
    ASSERT_TRUE(wccp->GetRouterState(0x0A000003, &st));
    EXPECT_EQ(st.memberChangeNumber, 0u);
    EXPECT_FALSE(wccp->GetRouterState(0, &st));
    EXPECT_FALSE(wccp->GetRouterState(0xFFFFFFFF, &st));
    UIntArray only3;
    only3.Append(0x0A000003);
    wccp->SetRouters(only3);
    EXPECT_FALSE(wccp->GetRouterState(0x0A000002, &st));
}

TEST_F(WccpServiceTest, NotDesignatedAndLayer2SendNoAssignment) {
    Settings s;
    s.designated = false;
    s.redirection = WccpSettings::kLayer2;
    InstallConfig(s);
    auto wccp = Make(100, 50);
    wccp->ApplyConfiguration();
    u16 port = wccp->GetListenPort();
    auto hello = router.ReceiveType(kHereIAm, 5000);
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(static_cast<CWCCP2_HereIAmMessage*>(hello.get())->capabilities.elements.At(0) >> 32, 2u);
    router.SendTo(port, ISeeYou(1, {1}));
    ASSERT_TRUE(WaitFor([&] { return wccp->GetWebCacheCount() == 1; }));
    router.SendTo(port, ISeeYou(2, {1, 2, 3}));
    ASSERT_TRUE(WaitFor([&] { return wccp->GetWebCacheCount() == 3; }));
    // Well past the assignment delay only HereIAms arrive.
    EXPECT_EQ(router.ReceiveType(kRedirectAssign, 600), nullptr);
}

TEST_F(WccpServiceTest, DisablingCancelsPendingAssignment) {
    InstallConfig(Settings());
    auto wccp = Make(60000, 1500);
    ASSERT_NO_FATAL_FAILURE(PendAssignment(wccp.get()));
    SwitchOff(wccp.get());
    EXPECT_TRUE(router.Receive(2500).empty());
}

// Off and on again before the delay ends: the assignment seen before the
// switch-off is dropped, and a change seen after it is assigned as usual.
TEST_F(WccpServiceTest, SwitchingOffAndOnDropsPendingAssignment) {
    InstallConfig(Settings());
    auto wccp = Make(60000, 300);
    ASSERT_NO_FATAL_FAILURE(PendAssignment(wccp.get()));
    SwitchOff(wccp.get());
    InstallConfig(Settings());
    ASSERT_NO_FATAL_FAILURE(PendAssignment(wccp.get()));
    // Only the assignment of the change after the restart arrives.
    auto assign = router.ReceiveType(kRedirectAssign, 5000);
    ASSERT_NE(assign, nullptr);
    EXPECT_EQ(static_cast<CWCCP2_RedirectAssignMessage*>(assign.get())->assignment.webCaches.GetCount(), 3u);
    EXPECT_EQ(router.ReceiveType(kRedirectAssign, 1000), nullptr);
}

size_t ThreadCount() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
}

// A burst of views with new change numbers (datagrams anyone can send):
// no thread per datagram, and one RedirectAssign that covers the last view.
TEST_F(WccpServiceTest, BurstOfChangesGivesOneAssignment) {
    InstallConfig(Settings());
    auto wccp = Make(60000, 3000);
    ASSERT_NO_FATAL_FAILURE(PendAssignment(wccp.get()));
    size_t threadsBefore = ThreadCount();
    u16 port = wccp->GetListenPort();
    for (u32 change = 3; change <= 60; ++change) router.SendTo(port, ISeeYou(change, {1, 2, 3, 4}));
    WccpRouterState st{};
    ASSERT_TRUE(WaitFor([&] { return wccp->GetRouterState(kLoopback, &st) && st.memberChangeNumber == 60; }));
    EXPECT_LE(ThreadCount(), threadsBefore + 1);
    auto assign = router.ReceiveType(kRedirectAssign, 5000);
    ASSERT_NE(assign, nullptr);
    auto* r = static_cast<CWCCP2_RedirectAssignMessage*>(assign.get());
    EXPECT_EQ(r->assignment.webCaches.GetCount(), 4u);
    EXPECT_EQ(r->assignment.keyChangeNumber, 60u);
    EXPECT_EQ(router.ReceiveType(kRedirectAssign, 2500), nullptr);
}

TEST_F(WccpServiceTest, PortInUseLeavesServiceIdle) {
    InstallConfig(Settings());
    WccpEndpoints ep;
    ep.listenAddress = kLoopback;
    ep.listenPort = router.Port();  // taken by the router
    ep.routerPort = router.Port();
    CWCCP wccp(ep);
    wccp.ApplyConfiguration();
    EXPECT_FALSE(wccp.IsRunning());
    WccpRouterState st{};
    EXPECT_FALSE(wccp.GetRouterState(kLoopback, &st));
}
