// The client against the server, and outside peers (python's ssl module,
// socat) against the listener.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <string>

#include "RemoteManagerFixture.h"
#include "remotemgr/RemoteManagerClient.h"
#include "support/CommandOutput.h"
#include "support/SourceDir.h"

namespace {

using rmtest::ServerTest;

// These tests drive the remote manager's client against the fixture's live server, then let two
// foreign programs speak to the same listener. Each test gets a freshly written configuration and
// its own port from ServerTest. The client tests check access words, the write lock's holder and
// what a failed connection leaves behind. The Python and socat tests compare whole transcripts, so
// a change to the wording of a server answer shows up here.
u32 Address(const char* text) {
    u32 a = 0;
    // The bytes land in network order, as in a sockaddr_in, and text that is not a dotted IPv4
    // address leaves 0.
    inet_pton(AF_INET, text, &a);
    return a;
}

TEST_F(ServerTest, ClientLogsInReadsTheConfigurationAndMeetsTheLockHolder) {
    RemoteManagerClient first;
    first.SetLocalPort(port);
    RemoteManagerClient::WebApiLoginResult result;
    const i64 before = static_cast<i64>(time(nullptr));
    ASSERT_TRUE(first.WebApiLogin(result, Address("10.1.2.3"), "admin", "Secret-1"))
        << "state " << first.GetState() << " status " << first.GetResponse().status;
    EXPECT_EQ(first.GetState(), RemoteManagerClient::kConnectedLocal);
    EXPECT_STREQ(result.access.CStr(), "write");
    EXPECT_FALSE(result.locked);
    EXPECT_STREQ(first.GetRememberedUser(), "admin");
    EXPECT_TRUE(first.Noop());

    CMyStringListT lines;
    ASSERT_TRUE(first.ReadConfig(lines));
    EXPECT_EQ(first.GetResponse().status, 231u);
    std::string joined;
    // The nodes carry no line ends, so one newline is added to each before comparing with the
    // file's text.
    for (const CMyStringListT::Node* n = lines.head; n != nullptr; n = n->next) joined += std::string(n->Text()) + "\n";
    EXPECT_EQ(joined, configText);

    RemoteManagerClient second;
    second.SetLocalPort(port);
    // The lock belongs to a session, so first must still be connected here. This user's section
    // grants ALL, so only the held lock keeps it from "write".
    ASSERT_TRUE(second.WebApiLogin(result, Address("10.9.8.7"), "second", "Secret-2"));
    EXPECT_STREQ(result.access.CStr(), "write_locked");
    EXPECT_STREQ(result.holderUser.CStr(), "admin");
    EXPECT_STREQ(result.holderAddress.CStr(), "10.1.2.3");
    // Since the first login took it.
    EXPECT_GE(result.holderSince, before);
    EXPECT_LE(result.holderSince, static_cast<i64>(time(nullptr)));
    EXPECT_TRUE(result.locked);

    RemoteManagerClient reader;
    reader.SetLocalPort(port);
    // With RIGHTS read alone this login does not compete for the lock, and the answer is plain
    // "read" although admin still holds it.
    ASSERT_TRUE(reader.WebApiLogin(result, Address("10.9.8.6"), "reader", "Secret-3"));
    EXPECT_STREQ(result.access.CStr(), "read");

    RemoteManagerClient wrong;
    wrong.SetLocalPort(port);
    EXPECT_FALSE(wrong.WebApiLogin(result, Address("10.9.8.5"), "admin", "nope"));
    EXPECT_STREQ(result.access.CStr(), "failed");
    EXPECT_FALSE(wrong.Noop());  // not logged in: 501
}

TEST_F(ServerTest, ClientWithoutServerFailsOnceAndForAll) {
    RemoteManagerClient client;
    // FreePort closes its probing socket before returning, so the connection finds no listener.
    client.SetLocalPort(rmtest::FreePort());
    EXPECT_FALSE(client.Noop());
    EXPECT_EQ(client.GetState(), RemoteManagerClient::kFailed);
    // A server appearing later changes nothing for this object.
    client.SetLocalPort(port);
    // The fixture's server does answer on this port, so the failure comes from the remembered
    // kFailed state.
    EXPECT_FALSE(client.Noop());
    CMyStringListT lines;
    EXPECT_FALSE(client.ReadConfig(lines));
}

TEST_F(ServerTest, PythonSslClientStartsTlsAndLogsIn) {
    std::string certificate;
    for (const char* name : {"webapi.crt", "webapi.cert", "webapi.cer"})
        if (std::filesystem::exists(dir + "/conf/certs/" + name)) certificate = dir + "/conf/certs/" + name;
    ASSERT_FALSE(certificate.empty()) << "the certificate store made no webapi identity";
    std::string out;
    const std::string script = VxSourcePath("tests/remotemgr/rm_tls_client.py");
    // Standard error is merged into out, so a Python traceback appears in the failure message.
    int status = RunCommandOutput("python3 " + script + " " + std::to_string(port) + " " + certificate +
                                      " admin Secret-1 2>&1",
                                  &out);
    ASSERT_EQ(status, 0) << out;
    // The version answer comes twice, once before and once after the switch to TLS.
    EXPECT_EQ(out,
              "220 ZORVEK Kestrane Remote-Manager for localhost\n"
              "501 Syntax error in parameters or arguments; Insufficient privileges\n"  // WEBAPI: not the service
              "231 1.9.0 is compatible\n"
              "220 Ready to start TLS\n"
              "cipher TLSv1.3\n"
              "231 1.9.0 is compatible\n"
              "230 write Logged in\n"
              "231\n"
              "end b''\n");
}

TEST_F(ServerTest, SocatPlainSession) {
    if (system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
    std::string out;
    // socat waits up to 20 s for the answers after its input ends; the
    // session ends on QUIT.
    const std::string command = "printf 'GUIVERSION 1.9.0\\r\\nLOGIN admin wrong\\r\\nLOGIN reader Secret-3\\r\\nQUIT\\r\\n'"
                                " | timeout 60 socat -t 20 - TCP:127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(RunCommandOutput(command, &out), 0) << out;
    // Four commands give three answers after the greeting, as QUIT ends the session without a
    // line. The failed login leaves the session usable for the next one.
    EXPECT_EQ(out,
              "220 ZORVEK Kestrane Remote-Manager for localhost\r\n"
              "231 1.9.0 is compatible\r\n"
              "530 Not logged in, authentication failed\r\n"
              "230 read Logged in\r\n");
}

}  // namespace
