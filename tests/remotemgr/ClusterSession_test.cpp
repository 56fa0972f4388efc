// Cluster commands on sessions of the test server: the member proof, the
// run-state answers, and who may ask for a soft shutdown.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "RemoteManagerFixture.h"
#include "remotemgr/RemoteManager.h"
#include "remotemgr/cluster/ClusterAuth.h"
#include "remotemgr/cluster/ClusterCoordinator.h"
#include "remotemgr/cluster/ClusterSettings.h"
#include "service/main/Main.h"
#include "streams/FileTestUtil.h"
#include "support/CommandOutput.h"

namespace {

using rmtest::LineClient;
using rmtest::ServerTest;

const char* const kClusterInsufficient = "501 Syntax error in parameters or arguments; Insufficient privileges";
const char* const kRefused = "530 Not logged in, authentication failed";
const char* const kClusterSecret = "s3cret-of-the-cluster";

class ClusterSessionTest : public ServerTest {
protected:
    void TearDown() override {
        Main::SetRunState(kRunNormal);
        ServerTest::TearDown();
    }

    // The cluster section: members, enable, and the secret file (written
    // when secret is not null).
    void Cluster(const char* enable, const char* members, const char* secret, const char* limit = "2") {
        std::string section = std::string("<CLUSTER>\nenable ") + enable + "\nmembers " + members +
                              "\nhosts_down_limit " + limit + "\n";
        if (secret != nullptr) {
            filetest::WriteFile(dir + "/conf/cluster.secret", std::string(secret) + "\r\n");
            section += "secret_file " + dir + "/conf/cluster.secret\n";
        }
        WriteConfig(Section("") + section + "</CLUSTER>\n");
        Reload();
    }

    // A session with a peer on another host (over a socket pair); steps:
    // "TLS" starts TLS (its answer is not recorded), "PROOF <secret>" sends
    // CLUSTERAUTH with the proof of that secret on this session, "STATE <n>"
    // sets the run state, anything else is sent as a line. The answers.
    std::vector<std::string> RemoteSession(const char* peerText, const std::vector<std::string>& steps) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        u32 peer = 0;
        inet_pton(AF_INET, peerText, &peer);
        std::thread server([&] {
            RemoteManager session(pair[0], peer, 40000);
            session.Run();
        });
        RemoteManagerBase::CSslConnectionEx client;
        client.Attach(pair[1], peer, htons(15639), INVALID_HANDLE_VALUE, 20000);
        char line[RemoteManagerBase::kLineBufferSize];
        auto read = [&] {
            bool whole = true;
            i32 n = RemoteManagerBase::ReadLine(&client, line, &whole);
            return n < 0 ? std::string("<closed>") : std::string(line, n);
        };
        auto ask = [&](const std::string& text) {
            std::string data = text + "\r\n";
            client.Write(data.data(), static_cast<u32>(data.size()));
            client.Flush();
            return read();
        };
        std::vector<std::string> answers;
        read();
        for (const std::string& step : steps) {
            if (step == "TLS") {
                EXPECT_EQ(ask("STARTTLS"), "220 Ready to start TLS");
                client.SetPeerCheck(nullptr, false);
                EXPECT_TRUE(client.StartTls(true, nullptr, false));
            } else if (step.rfind("PROOF ", 0) == 0) {
                const std::string secret = step.substr(6);
                char proof[kClusterProofLength + 1];
                EXPECT_TRUE(ComputeClusterProof(client.GetSsl(), secret.data(), static_cast<u32>(secret.size()), proof));
                answers.push_back(ask(std::string("CLUSTERAUTH ") + proof));
            } else if (step.rfind("STATE ", 0) == 0) {
                Main::SetRunState(std::stoi(step.substr(6)));
            } else {
                answers.push_back(ask(step));
            }
        }
        answers.push_back(ask("QUIT"));
        client.EndSsl();
        client.Close();
        server.join();
        return answers;
    }
};

TEST_F(ClusterSessionTest, ProvenMemberLearnsTheRunState) {
    Cluster("yes", "10.0.0.4 10.0.0.5", kClusterSecret);
    EXPECT_EQ(RemoteSession("10.0.0.5", {"SERVICE RUNSTATE", "CLUSTERAUTH " + std::string(64, 'a'), "TLS",
                                         "CLUSTERAUTH", "PROOF wrong", "SERVICE RUNSTATE", "PROOF " + std::string(kClusterSecret),
                                         "SERVICE RUNSTATE", "STATE 1", "SERVICE RUNSTATE", "STATE 2",
                                         "SERVICE RUNSTATE 0"}),
              (std::vector<std::string>{
                  kClusterInsufficient,  // the listed address alone
                  kRefused,       // no proof without TLS
                  "501 Syntax error in parameters or arguments",
                  kRefused,
                  kClusterInsufficient,
                  "230 Cluster member authenticated",
                  "230 running OK",
                  "230 shutdown_requested OK",
                  "230 shutdown OK",  // a member only asks, whatever it adds
                  "<closed>",
              }));
}

TEST_F(ClusterSessionTest, ProofIsRefusedWithoutMembershipOrSecret) {
    struct Case {
        const char* enable;
        const char* members;
        const char* secret;  // this host's; null: none configured
        const char* peer;
    };
    const Case cases[] = {
        {"yes", "10.0.0.4 10.0.0.5", kClusterSecret, "10.0.0.6"},  // not listed
        {"yes", "10.0.0.4 10.0.0.50", kClusterSecret, "10.0.0.5"},  // exact text only
        {"no", "10.0.0.4 10.0.0.5", kClusterSecret, "10.0.0.5"},   // cluster off
        {"yes", "10.0.0.4 10.0.0.5", nullptr, "10.0.0.5"},  // no secret here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.enable) + " [" + c.members + "] peer " + c.peer);
        Cluster(c.enable, c.members, c.secret);
        EXPECT_EQ(RemoteSession(c.peer, {"TLS", "PROOF " + std::string(kClusterSecret), "SERVICE RUNSTATE"}),
                  (std::vector<std::string>{kRefused, kClusterInsufficient, "<closed>"}));
    }
}

TEST(ClusterMembers, SplitLikeTheConfigurationWritesThem) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
    } cases[] = {
        {"", {}},
        {"10.0.0.1 10.0.0.2\t10.0.0.3", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        {"  10.0.0.1,10.0.0.2 , ", {"10.0.0.1", "10.0.0.2"}},
        {"\"10.0.0.1\" \"10.0.0.2 x\"10.0.0.3", {"10.0.0.1", "10.0.0.2 x", "10.0.0.3"}},
        {"\"\" \"10.0.0.9", {"10.0.0.9"}},
    };
    for (const Case& c : cases) {
        CMyStringListT list;
        SplitClusterMembers(c.text, list);
        std::vector<std::string> got;
        for (const CMyStringListT::Node* n = list.head; n != nullptr; n = n->next) got.push_back(n->Text());
        EXPECT_EQ(got, c.want) << "members \"" << c.text << "\"";
    }
}

// A loopback peer whose socket belongs to another user gets the restricted
// loopback bit: it may not ask for a soft shutdown.
TEST_F(ClusterSessionTest, LoopbackPeerOfAnotherUserCannotShutDown) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    if (system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
    Cluster("no", "", nullptr);
    const std::string script =
        "import socket\n"
        "s = socket.create_connection(('127.0.0.1', " + std::to_string(port) + "), timeout=20)\n"
        "f = s.makefile('rb')\n"
        "print(f.readline().decode().rstrip())\n"
        "s.sendall(b'SERVICE RUNSTATE 0\\r\\n')\n"
        "print(f.readline().decode().rstrip())\n";
    filetest::WriteFile(dir + "/client.py", script);
    std::string out;
    ASSERT_EQ(RunCommandOutput("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 - < " + dir + "/client.py 2>&1",
                               &out),
              0)
        << out;
    EXPECT_EQ(out, "220 ZORVEK Kestrane Remote-Manager for localhost\n" + std::string(kClusterInsufficient) + "\n");
    EXPECT_EQ(Main::GetRunState(), kRunNormal);
}

// This host asks: without other members the soft shutdown goes ahead at
// once (the cluster off, or only this host's own addresses listed).
TEST_F(ClusterSessionTest, LocalSoftShutdownWithoutOtherMembers) {
    struct Case {
        const char* enable;
        const char* members;
        const char* limit;
    } cases[] = {
        {"no", "", "0"},
        {"yes", "127.0.0.1", "2"},  // total 1, up 0: 1 down is below 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.enable) + " [" + c.members + "]");
        Cluster(c.enable, c.members, kClusterSecret, c.limit);
        Main::SetRunState(kRunNormal);
        LineClient bad;
        ASSERT_TRUE(bad.Connect(port));
        bad.Read();
        EXPECT_EQ(bad.Ask("SERVICE RUNSTATE soon"), "501 Syntax error in parameters or arguments");
        EXPECT_EQ(Main::GetRunState(), kRunNormal);
        LineClient c2;
        ASSERT_TRUE(c2.Connect(port));
        c2.Read();
        EXPECT_EQ(c2.Ask("SERVICE RUNSTATE 0"), "230 RUNSTATE shutdown");
        EXPECT_EQ(c2.Read(), "<closed>");
        EXPECT_EQ(Main::GetRunState(), kRunDraining);
    }
}

// The soft-shutdown rule: this host (counted once when the list names it,
// never running while it decides) and the other members that are down stay
// below the larger of hosts_down_limit and total - 1.
TEST(ClusterSoftShutdownRule, DownMembersBelowTheAllowance) {
    const struct {
        bool enabled;
        u32 total;
        u32 up;
        i32 limit;
        i32 downAllowed;
        bool allowed;
    } cases[] = {
        {false, 0, 0, 0, 0, true},   // cluster off: at once, whatever the limit
        {true, 0, 0, 2, 2, true},    // no members
        {true, 1, 0, 2, 2, true},    // only this host listed
        {true, 1, 0, 1, 1, false},   // ... with limit 1 this host alone reaches it
        {true, 3, 2, 2, 2, true},    // three members, the two others running
        {true, 3, 1, 2, 2, false},   // one of the others down: up=2 total=3 down_allowed=2
        {true, 2, 1, 1, 1, false},   // two members, limit 1: always denied
        {true, 2, 1, 2, 2, true},
        {true, 2, 1, 0, 1, false},   // limit 0
        {true, 5, 1, 1, 4, false},   // total - 1 raises the allowance: 4 down of 5
        {true, 5, 2, 1, 4, true},    // 3 down of 5
        {true, 3, 0, 4, 4, true},    // every member down, below a limit of 4
        {true, 2, 7, 2, 2, true},    // more answers than members count as all up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + " " + std::to_string(c.up) + " " + std::to_string(c.limit));
        EXPECT_EQ(SoftShutdownDownAllowed(c.total, c.limit), c.downAllowed);
        EXPECT_EQ(SoftShutdownAllowed(c.enabled, c.total, c.up, c.limit), c.allowed);
    }
}

}  // namespace
