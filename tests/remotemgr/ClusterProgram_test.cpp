// Two built service programs as cluster members, each in a network namespace
// of its own, joined by a veth pair (10.77.0.1 and 10.77.0.2; 10.77.0.3 is a
// member that never answers). Certificates come from openssl: a cluster CA
// and one server certificate per member address. Nothing leaves the two
// namespaces.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "access/auth/InternalUserStore.h"
#include "remotemgr/RemoteManagerClient.h"
#include "remotemgr/cluster/ClusterAuth.h"
#include "support/CommandOutput.h"
#include "support/NetNamespace.h"
#include "support/ServiceProgram.h"

namespace {

constexpr const char* kSecret = "cluster-secret-7f3a9c1e";
constexpr const char* kAddressA = "10.77.0.1";
constexpr const char* kAddressB = "10.77.0.2";
constexpr const char* kAddressSilent = "10.77.0.3";

// The namespace a started program joins (read in the child before exec).
pid_t g_joinNamespaceOf = -1;

void JoinNamespace() {
    const int ns = open(("/proc/" + std::to_string(g_joinNamespaceOf) + "/ns/net").c_str(), O_RDONLY);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(125);
    close(ns);
}

std::string ClusterReadLine(int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') return line;
        if (c != '\r') line += c;
    }
    return line.empty() ? "<closed>" : line;
}

// One member: an installation with its certificate, the CA, the secret and
// a local.conf with the cluster settings.
struct Member {
    InstallTree tree;
    std::string address;
    std::unique_ptr<Child> child = std::make_unique<Child>();
    bool running = false;

    Child& program() { return *child; }

    std::string Conf(const char* name) const { return (tree.dir.path / "conf" / name).string(); }

    void Configure(const std::string& cluster) {
        InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                               "hostname gw.example.test\n"
                               "<REMOTEMANAGER>\nIP 0.0.0.0\nALLOWIP 10.77.0.0/24\ncluster_cafile " +
                                   Conf("cluster-ca.pem") + "\n</REMOTEMANAGER>\n<CLUSTER>\n" + cluster +
                                   "secret_file " + Conf("cluster.secret") + "\n</CLUSTER>\n");
    }
    bool Start(pid_t ns) {
        child = std::make_unique<Child>();
        g_program = (tree.dir.path / "bin" / "vigilox_l64").string();
        g_joinNamespaceOf = ns;
        ::Start(child.get(), {"-run"}, "/", false, JoinNamespace);
        running = child->WaitFor("Remote-Manager listening on 0.0.0.0:15639");
        return running;
    }
    int Stop() {
        if (!running) return -1;
        running = false;
        kill(child->pid, SIGTERM);
        return child->WaitExit();
    }
    ~Member() { Stop(); }
};

// Runs a shell command; its output on failure.
std::string Shell(const std::string& command) {
    std::string out;
    const int status = RunCommandOutput(command + " 2>&1", &out);
    return status == 0 ? std::string() : "failed (" + std::to_string(status) + "): " + command + "\n" + out;
}

class ClusterProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nsA.Make() || !nsB.Make()) GTEST_SKIP() << "network namespaces cannot be made here";
        if (!nsA.Run({"ip", "link", "add", "vxa", "type", "veth", "peer", "name", "vxb", "netns",
                      std::to_string(nsB.holder.pid)}) ||
            !nsA.Run({"ip", "addr", "add", std::string(kAddressA) + "/24", "dev", "vxa"}) ||
            !nsA.Run({"ip", "link", "set", "vxa", "up"}) ||
            !nsB.Run({"ip", "addr", "add", std::string(kAddressB) + "/24", "dev", "vxb"}) ||
            !nsB.Run({"ip", "link", "set", "vxb", "up"}))
            GTEST_SKIP() << "no veth pair between the namespaces";
        a.address = kAddressA;
        b.address = kAddressB;
        MakeCertificates();
    }

    // A cluster CA and, for each member, a certificate for its address.
    void MakeCertificates() {
        const std::string ca = (work.path / "ca").string();
        ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                        " -subj /CN=cluster-ca -keyout " + ca + ".key -out " + ca + ".pem"),
                  "");
        for (Member* m : {&a, &b}) {
            const std::string base = (work.path / m->address).string();
            InstallTree::WriteText(base + ".ext", "subjectAltName=IP:" + m->address + "\n");
            ASSERT_EQ(Shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
                            m->address + " -keyout " + base + ".key -out " + base + ".csr"),
                      "");
            ASSERT_EQ(Shell("openssl x509 -req -days 2 -in " + base + ".csr -CA " + ca + ".pem -CAkey " + ca +
                            ".key -CAcreateserial -extfile " + base + ".ext -out " + base + ".crt"),
                      "");
            fs::create_directories(m->tree.dir.path / "conf" / "certs");
            fs::copy_file(base + ".crt", m->tree.dir.path / "conf" / "certs" / "remotemanager.crt");
            fs::copy_file(base + ".key", m->tree.dir.path / "conf" / "certs" / "remotemanager.key");
            fs::copy_file(ca + ".pem", m->Conf("cluster-ca.pem"));
            InstallTree::WriteText(m->Conf("cluster.secret"), std::string(kSecret) + "\n");
        }
    }

    // "SERVICE RUNSTATE <seconds>" over the loopback of ns; every answer
    // line up to the end of the session.
    std::vector<std::string> SoftShutdown(Namespace& ns, const char* seconds) {
        std::vector<std::string> lines;
        InNamespaceOf(ns.holder.pid, [&] {
            int fd = ConnectLoopback(15639);
            ASSERT_GE(fd, 0);
            timeval tv{120, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            ClusterReadLine(fd);
            const std::string request = std::string("SERVICE RUNSTATE ") + seconds + "\r\n";
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            for (std::string line; (line = ClusterReadLine(fd)) != "<closed>";) lines.push_back(line);
            close(fd);
        });
        return lines;
    }

    // From the namespace of from, a member session to host: STARTTLS with
    // the cluster CA, then each request of steps ("PROOF <secret>" sends
    // CLUSTERAUTH with the proof of that secret on this session); the
    // answer lines.
    std::vector<std::string> MemberSession(Namespace& from, const char* host, const std::vector<std::string>& steps) {
        std::vector<std::string> answers;
        InNamespaceOf(from.holder.pid, [&] {
            RemoteManagerClient client(host);
            client.SetServerTrust(a.Conf("cluster-ca.pem").c_str(), "");
            ASSERT_EQ(client.Connect("test"), RemoteManagerClient::kConnectedRemote);
            for (const std::string& step : steps) {
                RemoteManagerClient::tRequest request("test");
                if (step.rfind("PROOF ", 0) == 0) {
                    const std::string secret = step.substr(6);
                    char proof[kClusterProofLength + 1];
                    ASSERT_TRUE(ComputeClusterProof(client.GetConnection().GetSsl(), secret.data(),
                                                    static_cast<u32>(secret.size()), proof));
                    request.Add("CLUSTERAUTH");
                    request.Add(proof);
                } else {
                    size_t at = 0;
                    while (at < step.size()) {
                        size_t end = step.find(' ', at);
                        if (end == std::string::npos) end = step.size();
                        request.Add(step.substr(at, end - at).c_str());
                        at = end + 1;
                    }
                }
                ASSERT_TRUE(client.SendRequest(request));
                ASSERT_TRUE(client.ReadResponse()) << step;
                std::string line = std::to_string(client.GetResponse().status);
                for (const CMyStringListT::Node* n = client.GetResponse().head; n != nullptr; n = n->next)
                    line += std::string(" ") + n->Text();
                answers.push_back(line);
            }
        });
        return answers;
    }

    // An administrator's WRITE CONFIG of A's file plus marker, over A's
    // loopback: the answer lines (greeting answers, login, WRITE, result)
    // and the seconds the result took after the file was sent.
    std::vector<std::string> WriteConfigOnA(const std::string& marker, double* seconds = nullptr) {
        const std::string written = a.tree.Read("conf/vigilox.conf") + marker + "\n";
        std::vector<std::string> answers;
        InNamespaceOf(nsA.holder.pid, [&] {
            int fd = ConnectLoopback(15639);
            ASSERT_GE(fd, 0);
            timeval tv{120, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            auto ask = [&](const std::string& line) {
                const std::string data = line + "\r\n";
                send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                return ClusterReadLine(fd);
            };
            ClusterReadLine(fd);
            answers.push_back(ask("GUIVERSION 1.9.0"));
            answers.push_back(ask("LOGIN root Adm1n-pass"));
            answers.push_back(ask("WRITE CONFIG"));
            if (answers.back().rfind("333 ", 0) != 0) return;
            std::string block;
            size_t at = 0;
            while (at < written.size()) {
                size_t end = written.find('\n', at);
                std::string line = written.substr(at, end - at);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                block += (line.rfind('.', 0) == 0 ? "." : "") + line + "\r\n";
                at = end + 1;
            }
            block += ".\r\n";
            const auto start = std::chrono::steady_clock::now();
            send(fd, block.data(), block.size(), MSG_NOSIGNAL);
            answers.push_back(ClusterReadLine(fd));
            if (seconds != nullptr)
                *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            close(fd);
        });
        return answers;
    }

    void SetRootPassword(Member& m) {
        InternalUserStore store;
        store.SetDirectory((m.tree.dir.path / "conf/").c_str());
        ASSERT_TRUE(store.SetPassword("root", "Adm1n-pass"));
    }

    static std::string Cluster(const char* members, const char* limit, const char* enable = "yes") {
        return std::string("enable ") + enable + "\nmembers " + members + "\nhosts_down_limit " + limit + "\n";
    }

    TempDir work;
    Namespace nsA;
    Namespace nsB;
    Member a;
    Member b;
};

TEST_F(ClusterProgram, MembersProveThemselvesBeforeTheyAskTheRunState) {
    const std::string members = std::string(kAddressA) + " " + kAddressB;
    a.Configure(Cluster(members.c_str(), "1"));
    b.Configure(Cluster(members.c_str(), "1"));
    ASSERT_TRUE(a.Start(nsA.holder.pid)) << a.program().text;
    ASSERT_TRUE(b.Start(nsB.holder.pid)) << b.program().text;

    // A listed address alone gets nothing; a proof made with another secret
    // neither; the cluster's secret gives the member privilege.
    EXPECT_EQ(MemberSession(nsA, kAddressB,
                            {"SERVICE RUNSTATE", "PROOF wrong-secret", "SERVICE RUNSTATE", "PROOF " + std::string(kSecret),
                             "SERVICE RUNSTATE", "SERVICE RUNSTATE 0"}),
              (std::vector<std::string>{
                  "501 Syntax error in parameters or arguments; Insufficient privileges",
                  "530 Not logged in, authentication failed",
                  "501 Syntax error in parameters or arguments; Insufficient privileges",
                  "230 Cluster member authenticated",
                  "230 running OK",
                  "230 running OK",  // a member only asks; it cannot shut this host down
              }));
    // The other way round too.
    EXPECT_EQ(MemberSession(nsB, kAddressA, {"PROOF " + std::string(kSecret), "SERVICE RUNSTATE"}),
              (std::vector<std::string>{"230 Cluster member authenticated", "230 running OK"}));
    EXPECT_TRUE(b.program().WaitFor("Cluster member authentication failed, access denied.")) << b.program().text;
}

// The soft shutdown of B with A running and 10.77.0.3 silent: B itself and
// the other members that are down must stay below the larger of
// hosts_down_limit and the member count less one; cluster off always
// allows it.
TEST_F(ClusterProgram, SoftShutdownFollowsTheMembersThatAreDown) {
    struct Case {
        const char* enable;
        bool stopA;          // A is down as well
        bool withSilent;     // 10.77.0.3 is a member
        const char* limit;
        bool granted;
        const char* seconds;
    };
    const Case cases[] = {
        {"yes", false, true, "2", false, "0"},   // three members, one other down: 2 down reach 2
        {"yes", false, true, "3", true, "0"},    // ... below 3
        {"yes", false, false, "1", false, "0"},  // two members, limit 1: B alone reaches it
        {"yes", false, false, "2", true, "0"},   // B alone is below 2
        {"yes", false, false, "0", false, "0"},  // limit 0: B alone reaches total - 1
        {"no", false, true, "0", true, "5"},     // cluster off; one progress line, nothing to wait for
        {"yes", true, false, "2", false, "0"},   // A down as well: 2 down reach 2
        {"yes", true, true, "4", true, "0"},     // three down below 4
    };
    a.Configure(Cluster((std::string(kAddressA) + " " + kAddressB).c_str(), "2"));
    ASSERT_TRUE(a.Start(nsA.holder.pid)) << a.program().text;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        if (c.stopA && a.running) {
            const int status = a.Stop();
            ASSERT_TRUE(WIFEXITED(status)) << a.program().text;
        }
        std::string members = std::string(kAddressA) + " \"" + kAddressB + "\"";
        if (c.withSilent) members += std::string("\t") + kAddressSilent;
        b.Configure(Cluster(members.c_str(), c.limit, c.enable));
        ASSERT_TRUE(b.Start(nsB.holder.pid)) << b.program().text;
        const std::vector<std::string> lines = SoftShutdown(nsB, c.seconds);
        if (c.granted) {
            std::vector<std::string> want;
            if (strcmp(c.seconds, "0") != 0) want.push_back("330 RUNSTATE shutdown in progress");
            want.push_back("230 RUNSTATE shutdown");
            EXPECT_EQ(lines, want);
            const int status = b.program().WaitExit();
            b.running = false;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << b.program().text;
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{"530 RUNSTATE denied"});
            EXPECT_TRUE(b.program().WaitFor("VX-control: Soft-Shutdown denied")) << b.program().text;
            if (i == 0) {
                EXPECT_TRUE(b.program().WaitFor("denied; up=2 total=3 down_allowed=2")) << b.program().text;
            }
            // The denial leaves B running and serving.
            if (!c.stopA) {
                EXPECT_EQ(MemberSession(nsA, kAddressB, {"PROOF " + std::string(kSecret), "SERVICE RUNSTATE"}),
                          (std::vector<std::string>{"230 Cluster member authenticated", "230 running OK"}));
            }
            b.Stop();
        }
    }
}

// An administrator's configuration write on A reaches B over the member
// session; B applies it without passing it on, the silent member is logged
// as failed, and A's own address gets nothing.
TEST_F(ClusterProgram, WrittenConfigurationReachesTheOtherMember) {
    const std::string members = std::string(kAddressA) + " " + kAddressB + " " + kAddressSilent;
    a.Configure(Cluster(members.c_str(), "2"));
    b.Configure(Cluster(members.c_str(), "2"));
    SetRootPassword(a);
    ASSERT_TRUE(a.Start(nsA.holder.pid)) << a.program().text;
    ASSERT_TRUE(b.Start(nsB.holder.pid)) << b.program().text;
    const std::string marker = "# handed on by the cluster test";

    const std::vector<std::string> answers = WriteConfigOnA(marker);
    ASSERT_GE(answers.size(), 3u);
    ASSERT_EQ(answers[0], "231 1.9.0 is compatible");
    ASSERT_EQ(answers[1], "230 write Logged in");
    ASSERT_EQ(answers.size(), 4u) << answers[2];
    EXPECT_EQ(answers[3].substr(0, 4), "231 ") << answers[3];
    // The silent member is named; B, which takes the file, never as failed
    // (on a slow machine it may not have answered within the answer's wait).
    EXPECT_NE(answers[3].find("cluster members without this configuration: "), std::string::npos) << answers[3];
    EXPECT_NE(answers[3].find("10.77.0.3 ("), std::string::npos) << answers[3];
    EXPECT_EQ(answers[3].find("10.77.0.2 (failed)"), std::string::npos) << answers[3];

    EXPECT_TRUE(a.program().WaitFor("ClusterUpdateConfig 10.77.0.2: Config-Update successful")) << a.program().text;
    EXPECT_NE(b.tree.Read("conf/vigilox.conf").find(marker), std::string::npos);
    EXPECT_TRUE(a.program().WaitFor("ClusterUpdateConfig 10.77.0.3: Config-Update failed")) << a.program().text;
    EXPECT_TRUE(b.program().WaitFor("ClusterUpdate: updated config from 10.77.0.1")) << b.program().text;
    EXPECT_EQ(a.program().text.find("ClusterUpdateConfig 10.77.0.1"), std::string::npos) << a.program().text;
    EXPECT_EQ(b.program().text.find("Sending configuration file to other cluster-members"), std::string::npos)
        << b.program().text;
}

// A member that refuses the change, one that is frozen and one that is gone:
// the administrator's write is answered at once with the change active on
// A, and each member without the change is named in the answer and, once
// its hand-off has failed, in an alert.
TEST_F(ClusterProgram, MembersWithoutTheChangeAreNamedAndDoNotHoldTheWrite) {
    const std::string members = std::string(kAddressA) + " " + kAddressB;
    a.Configure(Cluster(members.c_str(), "2"));
    b.Configure(Cluster(members.c_str(), "2"));
    SetRootPassword(a);
    ASSERT_TRUE(a.Start(nsA.holder.pid)) << a.program().text;
    const std::string alert = "Cluster member 10.77.0.2 did not take the new configuration";
    const auto NamesMember = [](const std::string& answer) {
        const std::string head = "231 Configuration fully active; cluster members without this configuration: ";
        return answer == head + "10.77.0.2 (failed)" || answer == head + "10.77.0.2 (no answer yet)";
    };

    // Refused: B holds another secret and turns the member proof down.
    InstallTree::WriteText(b.Conf("cluster.secret"), "another-secret\n");
    ASSERT_TRUE(b.Start(nsB.holder.pid)) << b.program().text;
    std::vector<std::string> answers = WriteConfigOnA("# refused");
    ASSERT_EQ(answers.size(), 4u);
    // Failed, or not yet answered on a slow machine; the alert follows.
    EXPECT_TRUE(NamesMember(answers[3])) << answers[3];
    EXPECT_TRUE(a.program().WaitForCount(alert, 1, 60)) << a.program().text;
    EXPECT_EQ(b.tree.Read("conf/vigilox.conf").find("# refused"), std::string::npos);
    InstallTree::WriteText(b.Conf("cluster.secret"), std::string(kSecret) + "\n");

    // Frozen: B's process is stopped, its socket still accepts. The write is
    // answered without waiting for B's time-out, which is reported later.
    b.Stop();
    ASSERT_TRUE(b.Start(nsB.holder.pid)) << b.program().text;
    ASSERT_EQ(kill(b.program().pid, SIGSTOP), 0);
    double seconds = 0;
    answers = WriteConfigOnA("# frozen", &seconds);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[3], "231 Configuration fully active; cluster members without this configuration: "
                          "10.77.0.2 (no answer yet)");
    // The hand-off's own limit is 1.5 s; the rest is slack for a loaded
    // machine, far below the member client's 30-second time-out.
    EXPECT_LT(seconds, 10.0);
    EXPECT_TRUE(a.program().WaitForCount(alert, 2, 90)) << a.program().text;
    kill(b.program().pid, SIGCONT);

    // Gone: B's program has ended, its address refuses the connection.
    b.Stop();
    answers = WriteConfigOnA("# gone", &seconds);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_TRUE(NamesMember(answers[3])) << answers[3];
    EXPECT_LT(seconds, 10.0);
    EXPECT_TRUE(a.program().WaitForCount(alert, 3, 60)) << a.program().text;
    // Each time the change was active on A.
    EXPECT_NE(a.tree.Read("conf/vigilox.conf").find("# gone"), std::string::npos);
}

}  // namespace
