#include "net/socket/FNetworkSet.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "SocketTestUtil.h"
#include "WaitMethodTest.h"
#include "core/errors/FX_NetworkError.h"
#include "net/socket/FNetwork.h"

namespace {

class FNetworkSetTest : public nettest::WaitMethodTest {};
VX_INSTANTIATE_FOR_WAIT_METHODS(FNetworkSetTest);

TEST_P(FNetworkSetTest, ReportsReadableMemberTimesOutAndForgetsRemovedOnes) {
    // More members than the inline array holds, so the array grows.
    constexpr int kPairs = 20;
    std::vector<std::unique_ptr<FNetwork>> clients, servers;
    FNetworkSet set;
    for (int i = 0; i < kPairs; ++i) {
        clients.push_back(std::make_unique<FNetwork>());
        servers.push_back(std::make_unique<FNetwork>());
        nettest::ConnectPair(*clients.back(), *servers.back());
        set.Add(servers.back().get());
    }
    EXPECT_EQ(set.GetCount(), static_cast<u32>(kPairs));
    EXPECT_EQ(set.Wait(50), FNetwork::kWaitTimeout);

    ASSERT_TRUE(clients[17]->Write("x", 1));
    ASSERT_EQ(set.Wait(10000), FNetwork::kWaitReady);
    EXPECT_EQ(set.GetReady(), servers[17].get());

    // A removed member is no longer reported, and the order of the others
    // is kept.
    set.Remove(servers[17].get());
    EXPECT_FALSE(set.Contains(servers[17].get()));
    EXPECT_EQ(set.GetMember(17), servers[18].get());
    EXPECT_EQ(set.Wait(50), FNetwork::kWaitTimeout);

    ASSERT_TRUE(clients[3]->Write("y", 1));
    ASSERT_EQ(set.Wait(10000), FNetwork::kWaitReady);
    EXPECT_EQ(set.GetReady(), servers[3].get());
}

TEST_P(FNetworkSetTest, RefusesSocketWithoutDescriptor) {
    // epoll rejects the descriptor -1, select cannot hold it: either way the
    // socket must not become a member that later waits would touch.
    FNetwork closed, client, server;
    nettest::ConnectPair(client, server);
    FNetworkSet set;
    set.Add(&server);
    const char* expected =
        GetParam() == NetWaitMethod::kEpoll ? "epoll_ctl ADD failed" : "Socket descriptor beyond the select set";
    try {
        set.Add(&closed);
        FAIL() << "a socket without a descriptor was added";
    } catch (const FX_NetworkError& e) {
        EXPECT_STREQ(e.GetText(), expected);
    }
    EXPECT_EQ(set.GetCount(), 1u);
    EXPECT_FALSE(set.Contains(&closed));
    // The set still works for the member it has.
    ASSERT_TRUE(client.Write("z", 1));
    ASSERT_EQ(set.Wait(10000), FNetwork::kWaitReady);
    EXPECT_EQ(set.GetReady(), &server);
}

// A descriptor armed once is reported with its tag (no member), a single
// time however long it stays readable, and not at all once forgotten;
// members are still told apart from tags. Without epoll nothing is armed.
TEST_P(FNetworkSetTest, ArmedDescriptorIsReportedOnceWithItsTag) {
    FNetwork member, memberPeer, armed, armedPeer;
    nettest::ConnectPair(memberPeer, member);
    nettest::ConnectPair(armedPeer, armed);
    FNetworkSet set;
    set.Add(&member);
    alignas(8) static int tag = 0;
    if (GetParam() != NetWaitMethod::kEpoll) {
        EXPECT_FALSE(set.ArmOnce(armed.GetDescriptor(), &tag));
        return;
    }
    EXPECT_FALSE(set.ArmOnce(-1, &tag));
    ASSERT_TRUE(set.ArmOnce(armed.GetDescriptor(), &tag));
    EXPECT_EQ(set.Wait(50), FNetwork::kWaitTimeout);
    ASSERT_TRUE(armedPeer.Write("a", 1));
    ASSERT_EQ(set.Wait(10000), FNetwork::kWaitReady);
    EXPECT_EQ(set.GetReady(), nullptr);
    EXPECT_EQ(set.GetReadyTag(), &tag);
    // Still readable (unread), but reported once only.
    EXPECT_EQ(set.Wait(50), FNetwork::kWaitTimeout);
    ASSERT_TRUE(memberPeer.Write("m", 1));
    ASSERT_EQ(set.Wait(10000), FNetwork::kWaitReady);
    EXPECT_EQ(set.GetReady(), &member);
    EXPECT_EQ(set.GetReadyTag(), nullptr);
    char byte;
    member.Read(&byte, 1);
    // Forgotten, then armed again: reported again; forgotten before it
    // fires: never reported. A hang-up counts as readable.
    set.ForgetOnce(armed.GetDescriptor(), &tag);
    ASSERT_TRUE(set.ArmOnce(armed.GetDescriptor(), &tag));
    ASSERT_EQ(set.Wait(10000), FNetwork::kWaitReady);
    EXPECT_EQ(set.GetReadyTag(), &tag);
    set.ForgetOnce(armed.GetDescriptor(), &tag);
    armed.Read(&byte, 1);
    ASSERT_TRUE(set.ArmOnce(armed.GetDescriptor(), &tag));
    set.ForgetOnce(armed.GetDescriptor(), &tag);
    ASSERT_TRUE(armedPeer.Write("b", 1));
    EXPECT_EQ(set.Wait(50), FNetwork::kWaitTimeout);
    armed.Read(&byte, 1);
    ASSERT_TRUE(set.ArmOnce(armed.GetDescriptor(), &tag));
    armedPeer.Close();
    ASSERT_EQ(set.Wait(10000), FNetwork::kWaitReady);
    EXPECT_EQ(set.GetReadyTag(), &tag);
    set.ForgetOnce(armed.GetDescriptor(), &tag);
}

// A reported entry re-armed with the hint is reported again; a wrong hint
// either way still arms (the other kernel operation); an entry forgotten
// after its report reports nothing more.
TEST_P(FNetworkSetTest, ReportedEntryIsArmedAgainWhateverTheHint) {
    if (GetParam() != NetWaitMethod::kEpoll) GTEST_SKIP() << "epoll only";
    FNetwork armed, armedPeer;
    nettest::ConnectPair(armedPeer, armed);
    FNetworkSet set;
    alignas(8) static int tag = 0;
    char byte;
    ASSERT_TRUE(set.ArmOnce(armed.GetDescriptor(), &tag, true)) << "never armed, hint says reported";
    ASSERT_TRUE(armedPeer.Write("a", 1));
    ASSERT_EQ(set.Wait(10000), FNetwork::kWaitReady);
    EXPECT_EQ(set.GetReadyTag(), &tag);
    armed.Read(&byte, 1);
    for (bool hint : {true, false}) {
        SCOPED_TRACE(hint);
        ASSERT_TRUE(set.ArmOnce(armed.GetDescriptor(), &tag, hint));
        EXPECT_EQ(set.Wait(50), FNetwork::kWaitTimeout);
        ASSERT_TRUE(armedPeer.Write("b", 1));
        ASSERT_EQ(set.WaitBatch(10000), FNetwork::kWaitReady);
        EXPECT_EQ(set.GetReadyTag(), &tag);
        EXPECT_FALSE(set.NextReady());
        armed.Read(&byte, 1);
        // Disarmed but kept: data now is not reported.
        ASSERT_TRUE(armedPeer.Write("c", 1));
        EXPECT_EQ(set.Wait(50), FNetwork::kWaitTimeout);
        armed.Read(&byte, 1);
    }
    set.ForgetOnce(armed.GetDescriptor(), &tag);
    ASSERT_TRUE(set.ArmOnce(armed.GetDescriptor(), &tag, true)) << "forgotten, hint says reported";
    armedPeer.Close();
    ASSERT_EQ(set.Wait(10000), FNetwork::kWaitReady);
    EXPECT_EQ(set.GetReadyTag(), &tag);
}

// One batch wait takes every ready report; the reports are taken one by one,
// those of a forgotten tag or a removed member are dropped, and a plain wait
// hands out what is still held before it waits again.
TEST_P(FNetworkSetTest, BatchWaitHoldsReportsUntilTakenOrDropped) {
    constexpr int kArmed = 70;  // more than one batch
    std::vector<std::unique_ptr<FNetwork>> peers, armed;
    FNetwork member, memberPeer, gone, gonePeer;
    nettest::ConnectPair(memberPeer, member);
    nettest::ConnectPair(gonePeer, gone);
    FNetworkSet set;
    set.Add(&member);
    set.Add(&gone);
    ASSERT_TRUE(memberPeer.Write("m", 1));
    ASSERT_TRUE(gonePeer.Write("g", 1));
    if (GetParam() != NetWaitMethod::kEpoll) {
        // Without epoll a batch is one report.
        ASSERT_EQ(set.WaitBatch(10000), FNetwork::kWaitReady);
        EXPECT_NE(set.GetReady(), nullptr);
        EXPECT_FALSE(set.NextReady());
        return;
    }
    alignas(8) static int tags[kArmed];
    for (int i = 0; i < kArmed; ++i) {
        peers.push_back(std::make_unique<FNetwork>());
        armed.push_back(std::make_unique<FNetwork>());
        nettest::ConnectPair(*peers.back(), *armed.back());
        ASSERT_TRUE(set.ArmOnce(armed.back()->GetDescriptor(), &tags[i]));
        ASSERT_TRUE(peers.back()->Write("x", 1));
    }
    std::vector<int> seen(kArmed, 0);
    int members = 0, reports = 0;
    auto take = [&] {
        ++reports;
        if (set.GetReady() == nullptr && set.GetReadyTag() == nullptr) return;  // removed while current
        if (set.GetReady() != nullptr) {
            EXPECT_EQ(set.GetReady(), &member) << "a removed member is never reported";
            char byte;
            member.Read(&byte, 1);
            ++members;
            return;
        }
        int* tag = static_cast<int*>(set.GetReadyTag());
        ASSERT_NE(tag, nullptr);
        ASSERT_GE(tag - tags, 0);
        ASSERT_LT(tag - tags, kArmed);
        ++seen[tag - tags];
    };
    ASSERT_EQ(set.WaitBatch(10000), FNetwork::kWaitReady);
    // Forget every armed entry (none reported yet is known to be held) and
    // remove one member while the batch is held: their held reports go.
    for (int i = 1; i < kArmed; i += 2) set.ForgetOnce(armed[i]->GetDescriptor(), &tags[i]);
    set.Remove(&gone);
    take();
    while (set.NextReady()) take();
    EXPECT_LE(reports, 64) << "one batch holds at most 64 reports";
    // The rest arrive by plain waits (some may be held still, none lost).
    while (set.Wait(200) == FNetwork::kWaitReady) take();
    EXPECT_EQ(members, 1);
    // Forgotten entries: only the report current when they were forgotten
    // can have been taken; the others armed are reported exactly once.
    int forgottenSeen = 0;
    for (int i = 0; i < kArmed; ++i) {
        if (i % 2 == 0)
            EXPECT_EQ(seen[i], 1) << "entry " << i;
        else
            forgottenSeen += seen[i];
    }
    EXPECT_LE(forgottenSeen, 1);
}

TEST(FNetworkSetSelect, LastAddedReadableMemberWins) {
    NetWaitMethod saved = GetNetWaitMethod();
    SetNetWaitMethod(NetWaitMethod::kSelect);
    {
        FNetwork c1, s1, c2, s2, c3, s3;
        nettest::ConnectPair(c1, s1);
        nettest::ConnectPair(c2, s2);
        nettest::ConnectPair(c3, s3);
        FNetworkSet set;
        set.Add(&s1);
        set.Add(&s2);
        set.Add(&s3);
        ASSERT_TRUE(c1.Write("a", 1));
        ASSERT_TRUE(c2.Write("b", 1));
        // Both become readable; make sure the data has arrived before waiting.
        ASSERT_EQ(s1.WaitReady(10000, FNetwork::Direction::kRead), FNetwork::kWaitReady);
        ASSERT_EQ(s2.WaitReady(10000, FNetwork::Direction::kRead), FNetwork::kWaitReady);
        ASSERT_EQ(set.Wait(10000), FNetwork::kWaitReady);
        EXPECT_EQ(set.GetReady(), &s2);
        // The sets are rebuilt after every wait: the same answer again.
        ASSERT_EQ(set.Wait(10000), FNetwork::kWaitReady);
        EXPECT_EQ(set.GetReady(), &s2);
        char c;
        s2.Read(&c, 1);
        ASSERT_EQ(set.Wait(10000), FNetwork::kWaitReady);
        EXPECT_EQ(set.GetReady(), &s1);
    }
    SetNetWaitMethod(saved);
}

}  // namespace
