// The "info" branch of the web API tree against a scripted remote-manager
// peer: configuration download and upload, login, passwords, server
// information, logs, reports, the support archive and the name lists.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "InfoNodesFixture.h"
#include "access/AccessTestSupport.h"
#include "access/names/UrlFilterNameTable.h"
#include "support/CommandOutput.h"
#include "webapi/info/SupportZip.h"

namespace {

using infotest::Capture;
using infotest::InfoNodes;
using Peer = ScriptedRemoteManager;

std::string InfoJoined(const std::vector<std::string>& lines, const char* end) {
    std::string out;
    for (const std::string& line : lines) out += line + end;
    return out;
}

TEST_F(InfoNodes, BranchesKeepTheirOrderAndRefuseMethodsTheyDoNotOffer) {
    std::string names;
    for (u64 i = 0; i < root.ChildCount(); ++i) names += std::string(root.ChildAt(i)->GetName()) + " ";
    WebApi::Node* info = At("info");
    for (u64 i = 0; i < info->ChildCount(); ++i) names += std::string(info->ChildAt(i)->GetName()) + " ";
    EXPECT_EQ(names, "info command login categories countries continents config supportzip password server "
                     "malware stats localconf log report ");
    Login();
    const std::string refused = R"({"msg":"MethodNotAllowed","params":[)";
    EXPECT_EQ(Get("info"), refused + R"("GET","info"]})");
    EXPECT_EQ(Get("command/server"), refused + R"("GET","server"]})");
    EXPECT_EQ(Get("command/server/noop"), refused + R"("GET","noop"]})");
    EXPECT_EQ(Post("info/login", "{}"), refused + R"("POST","login"]})");
    EXPECT_EQ(Post("info/categories", "{}"), refused + R"("POST","categories"]})");
    EXPECT_EQ(Post("info/log/mail", "x"), refused + R"("POST","mail"]})");
    // Names are found in any case below the root.
    EXPECT_EQ(At("INFO/Log/Proxy"), At("info/log/proxy"));
}

TEST_F(InfoNodes, ConfigurationDownloadHasCrLfAndMasksSecretsForWriters) {
    Login();
    Capture capture;
    const std::string body = Get("info/config", &capture);
    std::vector<std::string> expected = serviceLines;
    for (std::string& line : expected) {
        if (line == "\t\tAUTH_PASS open-sesame") line = "\t\tAUTH_PASS ********";
        if (line == "\t\t\tauthldapbindpassword ldap-secret") line = "\t\t\tauthldapbindpassword ********";
        if (line == "\tANONYMOUS_PASSWORD anonymous@example.com") line = "\tANONYMOUS_PASSWORD ********";
    }
    // The text as the service holds it, and a last line with the SHA-256 of
    // the text it was made from as the download shows it (sha256sum's).
    const std::string text = InfoJoined(expected, "\r\n");
    EXPECT_EQ(body.substr(0, text.size()), text);
    const std::string shown = ::testing::TempDir() + "shown-" + std::to_string(getpid());
    {
        std::ofstream out(shown, std::ios::binary);
        out << InfoJoined(expected, "\n");
    }
    std::string sum;
    ASSERT_EQ(RunCommandOutput("sha256sum " + shown, &sum), 0);
    std::remove(shown.c_str());
    EXPECT_EQ(body.substr(text.size()),
              "# download base " + sum.substr(0, 64) +
                  " (an upload of this file is refused when the configuration was changed since)\r\n");
    EXPECT_EQ(body.find("open-sesame"), std::string::npos);
    EXPECT_STREQ(capture.response.contentType.CStr(), "text/plain");
    EXPECT_STREQ(capture.response.attachmentName.CStr(), "vigilox.conf");
}

TEST_F(InfoNodes, ConfigurationDownloadNeedsWriteRights) {
    for (const char* rights : {"read", "write_locked someone 10.0.0.9"}) {
        peer.On("LOGIN", std::string("200 ") + rights + "\r\n");
        Login();
        const std::string body = Get("info/config");
        if (std::string(rights) == "read")
            EXPECT_EQ(body,
                      R"({"msg":"ConfigurationNotApplied","params":["The account admin has read rights only"]})");
        else
            EXPECT_EQ(body.substr(0, serviceLines[0].size()), serviceLines[0]) << rights;
        WebApi::SetCurrentSession(nullptr);
        session.reset();
    }
}

TEST_F(InfoNodes, UploadKeepsMaskedSecretsAndTheLastLineWithoutLineEnd) {
    Login();
    peer.OnUpload("WRITE CONFIG", "333 send it\r\n", "231 applied");
    // The download, edited, comes back with its masks and without a final
    // line end; its base line, no longer the last, goes as an empty line.
    std::string text = Get("info/config");
    text.replace(text.find("HTTPS_PORT 8080"), 15, "HTTPS_PORT 8081");
    text += "# last line";
    EXPECT_EQ(Post("info/config", text, "text/plain"), "Ok");
    std::vector<std::string> expected = serviceLines;
    for (std::string& line : expected)
        if (line == "\t\tHTTPS_PORT 8080") line = "\t\tHTTPS_PORT 8081";
    expected.push_back("");
    expected.push_back("# last line");
    EXPECT_EQ(peer.LastUpload(), expected);
    // The session's text is the uploaded one.
    std::string session;
    for (const CMyStringListT::Node* n = this->session->ConfigText().head; n != nullptr; n = n->next)
        session += std::string(n->Text()) + "\n";
    EXPECT_EQ(session, InfoJoined(expected, "\n"));
    // The service holds it now.
    peer.On("READ CONFIG", Peer::Block("332 tree", peer.LastUpload(), "231 done"));

    // A new password replaces the stored one.
    const std::string changed = "<INTERNET>\n<PROXY>\nAUTH_PASS new-one\n</PROXY>\n</INTERNET>\n";
    EXPECT_EQ(Post("info/config", changed, "text/plain"), "Ok");
    EXPECT_EQ(InfoJoined(peer.LastUpload(), "\n"), changed);
    // A mask with nothing stored behind it would be stored as the secret:
    // refused naming its line, and nothing is sent.
    EXPECT_EQ(Post("info/config", changed + "<X>\nPASSWORD ********\n</X>\n", "text/plain"),
              R"({"msg":"ConfigurationNotApplied","params":["line 7 (x/password) holds the mask ******** where this )"
              R"(configuration has no secret (a renamed or moved section?): write the secret itself there"]})");
    EXPECT_EQ(InfoJoined(peer.LastUpload(), "\n"), changed);
}

TEST_F(InfoNodes, UploadRefusedByTheServiceLeavesTheSessionsText) {
    Login();
    peer.OnUpload("WRITE CONFIG", "333 send it\r\n", "530 Configuration not applied: bad");
    // The refusal says "not applied" once: the parameter is the reason.
    EXPECT_EQ(Post("info/config", "a 1\r\nb 2\r\n", "text/plain"),
              R"({"msg":"ConfigurationNotApplied","params":["bad"]})");
    EXPECT_EQ(peer.LastUpload(), (std::vector<std::string>{"a 1", "b 2"}));
    // A commit sends the session's own text, not the refused one.
    peer.OnUpload("WRITE CONFIG", "333 send it\r\n", "232 Configuration not fully active, restart required");
    EXPECT_EQ(Post("info/config/commit", ""), "ConfigurationNotActive");
    EXPECT_EQ(peer.LastUpload(), serviceLines);
    peer.OnUpload("WRITE CONFIG", "333 send it\r\n", "231 Configuration fully active");
    EXPECT_EQ(Post("info/config/commit", ""), "ConfigurationActive");
    peer.OnUpload("WRITE CONFIG", "333 send it\r\n", "530 no");
    EXPECT_EQ(Post("info/config/commit", ""), R"({"msg":"ConfigurationNotApplied","params":["no"]})");
}

// A commit that is in force but not fully active says what does not run
// and why; a fully active one carries only its cluster note. So do an
// upload and the defaults when not all of it runs.
TEST_F(InfoNodes, ACommitNotFullyActiveSaysWhatAndWhy) {
    Login();
    struct Case {
        const char* answer;
        const char* result;
        const char* message;
    };
    const Case cases[] = {
        {"232 Configuration not fully active: Service HTTP failed to listen on 127.0.0.1:443: Address already in use",
         "ConfigurationNotActive", "Service HTTP failed to listen on 127.0.0.1:443: Address already in use"},
        {"232 Configuration not fully active, restart required", "ConfigurationNotActive", "restart required"},
        {"232 Configuration not fully active, restart required: Module x: y", "ConfigurationNotActive",
         "restart required: Module x: y"},
        {"231 Configuration fully active", "ConfigurationActive", ""},
        {"231 Configuration fully active; cluster members without this configuration: 10.0.0.2 (failed)",
         "ConfigurationActive", "10.0.0.2 (failed)"},
    };
    for (const Case& c : cases) {
        peer.OnUpload("WRITE CONFIG", "333 send it\r\n", c.answer);
        WebApi::Response answer;
        EXPECT_EQ(webapi_test::Outcome([&] { answer = At("info/config/commit")->Post({"", 0}, "application/json"); }),
                  "ok")
            << c.answer;
        EXPECT_EQ(std::string(WebApi::ResultIdentifier(answer.result)), c.result) << c.answer;
        EXPECT_EQ(std::string(answer.message.CStr()), c.message) << c.answer;
        // An upload and the defaults are written the same way: what does
        // not run is said; otherwise they are done, without a cluster note.
        const bool partly = std::string(c.result) == "ConfigurationNotActive";
        for (const char* path : {"info/config", "info/config/default"}) {
            peer.OnUpload("WRITE CONFIG", "333 send it\r\n", c.answer);
            EXPECT_EQ(webapi_test::Outcome([&] { answer = At(path)->Post({"a 1\r\n", 5}, "text/plain"); }), "ok")
                << path << " " << c.answer;
            EXPECT_EQ(std::string(WebApi::ResultIdentifier(answer.result)), partly ? c.result : "Ok")
                << path << " " << c.answer;
            EXPECT_EQ(std::string(answer.message.CStr()), partly ? c.message : "") << path << " " << c.answer;
            // The service's file is the text it took now.
            peer.On("READ CONFIG", ScriptedRemoteManager::Block("332 tree follows", peer.LastUpload(), "231 done"));
        }
    }
}

// Every refused commit says why, and what the session itself can tell is
// refused before anything is sent.
TEST_F(InfoNodes, ARefusedCommitSaysWhy) {
    auto writes = [this] {
        size_t n = 0;
        for (const std::string& line : peer.Requests()) n += line.rfind("WRITE CONFIG", 0) == 0;
        return n;
    };
    auto logins = [this] {
        size_t n = 0;
        for (const std::string& line : peer.Requests()) n += line.rfind("LOGIN", 0) == 0;
        return n;
    };
    peer.OnUpload("WRITE CONFIG", "333 send it\r\n", "231 Configuration fully active");
    peer.On("LOGIN", "200 read\r\n");
    Login();
    EXPECT_EQ(Post("info/config/commit", ""),
              R"({"msg":"ConfigurationNotApplied","params":["The account admin has read rights only"]})");
    EXPECT_EQ(writes(), 0u);

    // Waiting for the lock: the commit logs in again, in case its holder
    // has gone; while it has not, the holder is named.
    peer.On("LOGIN", "200 write_locked second 10.9.8.7\r\n");
    Login();
    const size_t before = logins();
    EXPECT_EQ(Post("info/config/commit", ""),
              R"({"msg":"ConfigurationNotApplied","params":["The write lock is held by second at 10.9.8.7"]})");
    EXPECT_EQ(logins(), before + 1);
    EXPECT_EQ(writes(), 0u);
    peer.On("LOGIN", "200 write\r\n");
    EXPECT_EQ(Post("info/config/commit", ""), "ConfigurationActive");
    EXPECT_EQ(writes(), 1u);
    EXPECT_TRUE(session->HoldsWriteLock());

    // A value the file cannot carry: its line and setting.
    const std::string text = "<REPORTS>\n<R1>\ntitle " + std::string(8200, 'x') + "\n</R1>\n</REPORTS>\n";
    EXPECT_EQ(Post("info/config", text, "text/plain"),
              R"({"msg":"ConfigurationNotApplied","params":["Line 3 (REPORTS/R1/title) is longer than the 8191 )"
              R"(characters a configuration line can hold"]})");
    EXPECT_EQ(writes(), 1u);
}

// A link the remote manager closed is opened again with the session's
// credentials; when that login is refused, the session has ended and the
// reason says why.
TEST_F(InfoNodes, ALostLinkIsOpenedAgainOrTheSessionEnds) {
    Login();
    FString_G reason;
    EXPECT_TRUE(session->EnsureLink(reason, kClientAddress));
    const size_t requests = peer.Requests().size();
    EXPECT_EQ(peer.Requests().size(), requests);  // a live link is left alone

    session->Client().Disconnect();
    EXPECT_TRUE(session->EnsureLink(reason, kClientAddress));
    const std::vector<std::string> again = peer.Requests();
    ASSERT_GE(again.size(), requests + 2);
    EXPECT_EQ(again[again.size() - 2].rfind("WEBAPI 10.1.2.3", 0), 0u) << again[again.size() - 2];
    EXPECT_EQ(again.back(), "LOGIN admin Secret-1");
    EXPECT_EQ(Get("info/login"), R"({"rights":"write","username":"admin"})");

    struct Case {
        const char* reply;
        const char* reason;
    } cases[] = {
        {"530 Not logged in, authentication failed", "The service no longer accepts this login"},
        {"421 Too many sessions of this account, try again later",
         "Too many sessions of this account, try again later"},
    };
    for (const Case& c : cases) {
        peer.On("LOGIN", std::string(c.reply) + "\r\n");
        session->Client().Disconnect();
        EXPECT_FALSE(session->EnsureLink(reason, kClientAddress)) << c.reply;
        EXPECT_STREQ(reason.CStr(), c.reason);
    }
}

// NOOP before a request proves the login now: any answer but success (a
// remote manager busy, confused or refusing) is no proof, so the session
// logs in again, and ends when that login is refused.
TEST_F(InfoNodes, ANoopThatProvesNothingIsNoStandingLogin) {
    FString_G reason;
    for (const char* noop : {"500 unknown", "421 Too many sessions, try again later", "530 Not logged in"}) {
        peer.On("LOGIN", "200 write\r\n");
        peer.On("NOOP", "231 0 OK\r\n");
        Login();
        // A configuration put in force since (the account narrowed) has the
        // remote manager asked; the login is taken again, with the rights it
        // gives now.
        ASSERT_NO_FATAL_FAILURE(NewConfigurationInForce());
        peer.On("NOOP", std::string(noop) + "\r\n");
        peer.On("LOGIN", "200 read\r\n");
        const size_t before = peer.Requests().size();
        EXPECT_TRUE(session->EnsureLink(reason, kClientAddress)) << noop;
        const std::vector<std::string> requests = peer.Requests();
        EXPECT_NE(std::find(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                            "LOGIN admin Secret-1"),
                  requests.end())
            << noop;
        EXPECT_FALSE(session->HasWriteRight()) << noop;
        // And when that login is refused (the account removed by the next
        // configuration), the session has ended.
        ASSERT_NO_FATAL_FAILURE(NewConfigurationInForce());
        peer.On("LOGIN", "530 Not logged in, authentication failed\r\n");
        EXPECT_FALSE(session->EnsureLink(reason, kClientAddress)) << noop;
        EXPECT_STREQ(reason.CStr(), "The service no longer accepts this login") << noop;
    }
}

TEST_F(InfoNodes, DefaultUploadsTheBuiltInText) {
    Login();
    peer.OnUpload("WRITE CONFIG", "333 send it\r\n", "231 applied");
    EXPECT_EQ(Post("info/config/default", ""), "Ok");
    std::vector<std::string> builtIn = infotest::ServiceConfigLines();
    for (std::string& line : builtIn) {
        if (line == "\t\tAUTH_PASS open-sesame") line = "\t\tAUTH_PASS";
        if (line == "\t\t\tauthldapbindpassword ldap-secret") line = "\t\t\tauthldapbindpassword";
    }
    EXPECT_EQ(peer.LastUpload(), builtIn);
    // The service holds it now.
    peer.On("READ CONFIG", Peer::Block("332 tree", peer.LastUpload(), "231 done"));
    const std::string download = Get("info/config");
    EXPECT_NE(download.find("\t\tAUTH_PASS\r\n"), std::string::npos);
    EXPECT_NE(download.find("\tANONYMOUS_PASSWORD ********\r\n"), std::string::npos);
}

TEST_F(InfoNodes, LoginTellsRightsUserAndLockHolder) {
    struct Case {
        const char* reply;
        const char* json;
    };
    const Case cases[] = {
        {"200 write", R"({"rights":"write","username":"admin"})"},
        {"200 read", R"({"rights":"read","username":"admin"})"},
        {"200 write_locked second 10.9.8.7",
         R"({"rights":"write_locked","username":"admin","write_locked":{"user":"second","host":"10.9.8.7"}})"},
        // Since when the holder has the lock; a word that is no time is left out.
        {"200 write_locked second 10.9.8.7 1765800000 Logged in",
         R"({"rights":"write_locked","username":"admin","write_locked":{"user":"second","host":"10.9.8.7",)"
         R"("since":1765800000}})"},
        {"200 write_locked second 10.9.8.7 Logged in",
         R"({"rights":"write_locked","username":"admin","write_locked":{"user":"second","host":"10.9.8.7"}})"},
    };
    for (const Case& c : cases) {
        peer.On("LOGIN", std::string(c.reply) + "\r\n");
        Login();
        Capture capture;
        EXPECT_EQ(Get("info/login", &capture), c.json) << c.reply;
        EXPECT_STREQ(capture.response.contentType.CStr(), "application/json");
    }
}

TEST_F(InfoNodes, PasswordBodySetsClearsOrIsRefused) {
    Login();
    peer.On("PASSWD SET", "230 Password changed\r\n");
    peer.On("PASSWD SET clearme", "231 Password cleared\r\n");
    peer.On("PASSWD SET refused", "530 not allowed\r\n");
    struct Case {
        const char* body;
        const char* answer;
        const char* request;  // the request line sent, "" for none
    };
    const Case cases[] = {
        {R"({"user":"clearme","password":null})", "PasswordCleared", "PASSWD SET clearme"},
        {R"({"user":"clearme"})", "PasswordCleared", "PASSWD SET clearme"},
        {R"({"user":"bob","password":"n3w-Pass"})", "PasswordChanged", "PASSWD SET bob n3w-Pass"},
        // The protocol cannot carry an empty password: the store clears it,
        // and the answer says so.
        {R"({"user":"clearme","password":""})", "PasswordCleared", "PASSWD SET clearme"},
        {R"({"user":"refused","password":"x"})", "ErrorUpdatingPasswordStore", "PASSWD SET refused x"},
        {R"({"user":"bob","password":7})", R"({"msg":"WrongInputType","params":["password","String"]})", ""},
        {R"({"user":1,"password":"x"})", R"({"msg":"WrongInputType","params":["password","String"]})", ""},
        {R"({"password":"x"})", R"({"msg":"WrongInputType","params":["password","String"]})", ""},
        {R"(["bob","x"])", R"({"msg":"WrongInputType","params":["password","Object"]})", ""},
    };
    for (const Case& c : cases) {
        const size_t before = peer.Requests().size();
        EXPECT_EQ(Post("info/password", c.body), c.answer) << c.body;
        const std::vector<std::string> requests = peer.Requests();
        if (c.request[0] == 0) {
            EXPECT_EQ(requests.size(), before) << c.body;
        } else {
            ASSERT_EQ(requests.size(), before + 1) << c.body;
            EXPECT_EQ(requests.back(), c.request) << c.body;
        }
    }
    EXPECT_EQ(Get("info/password"), R"({"msg":"ServerCommandFailed","params":[]})");
    peer.On("PASSWD LIST", Peer::Block("332 list", {"<users>", "admin set", "bob empty", "</users>"}, "200 ok"));
    EXPECT_EQ(Get("info/password"), R"({"users":{"admin":"set","bob":"empty"}})");
}

TEST_F(InfoNodes, ServerMalwareAndStatsTurnTreesIntoJson) {
    Login();
    peer.On("READ INFOSTORE global", Peer::Block("332 tree", {"version 1.2", "<build>", "date 2026", "</build>"}, "200 ok"));
    peer.On("READ INFOSTORE modules", Peer::Block("332 tree", {}, "200 ok"));
    EXPECT_EQ(Get("info/server"), R"({"msg":"ServerCommandFailed","params":[]})");
    peer.On("READ INFOSTORE update", Peer::Block("332 tree", {"last never"}, "200 ok"));
    EXPECT_EQ(Get("info/server"),
              R"({"global":{"build":{"date":"2026"},"version":"1.2"},"modules":{},"update":{"last":"never"}})");
    // Malware names hold "/" and still make one member each.
    peer.On("READ INFOSTORE virusfound",
            Peer::Block("332 tree", {"<2026-12-14>", "Trojan/Win32.Test 3", "EICAR 1", "</2026-12-14>"}, "200 ok"));
    EXPECT_EQ(Get("info/malware"), R"({"2026-12-14":{"Trojan/Win32.Test":"3","EICAR":"1"}})");
    EXPECT_EQ(Get("info/stats"), R"({"msg":"ServerCommandFailed","params":[]})");
    peer.On("STATS CFGTREE", Peer::Block("332 tree", {"<a>", "x 1", "</a>", "y 2"}, "200 ok"));
    EXPECT_EQ(Get("info/stats"), R"({"a":{"x":"1"},"y":"2"})");
}

TEST_F(InfoNodes, LogsAreStreamedAsPlainText) {
    Login();
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i) lines.push_back(".line " + std::to_string(i) + std::string(40, 'x'));
    peer.On("READ LOG PROXY", Peer::Block("331 text", lines, "200 ok"));
    Capture capture;
    const std::string body = Get("info/log/proxy", &capture);
    EXPECT_GT(body.size(), 128u * 1024u);
    EXPECT_EQ(body, InfoJoined(lines, "\r\n"));
    EXPECT_STREQ(capture.response.contentType.CStr(), "text/plain");
    for (const char* name : {"alerts", "update", "mail", "global"})
        EXPECT_EQ(Get(std::string("info/log/") + name), R"({"msg":"ErrorOpeningLogFile","params":[]})") << name;
    for (const char* word : {"ALERTS", "UPDATE", "MAIL", "GLOBAL"})
        EXPECT_TRUE(peer.Received(std::string("READ LOG ") + word)) << word;
}

TEST_F(InfoNodes, ReportNodeTakesTheNameFromThePath) {
    Login();
    peer.On("REPORT CREATE traffic", Peer::Block("331 text", {"<html>", "<body>traffic</body>", "</html>"}, "200 ok"));
    Capture capture;
    EXPECT_EQ(Get("info/report/traffic", &capture), "<html>\r\n<body>traffic</body>\r\n</html>\r\n");
    EXPECT_STREQ(capture.response.contentType.CStr(), "text/html");
    EXPECT_EQ(At("info/report/a/b/traffic"), At("info/report"));
    // The bare node keeps the name of the previous lookup.
    EXPECT_EQ(Get("info/report"), "<html>\r\n<body>traffic</body>\r\n</html>\r\n");
    EXPECT_EQ(Get("info/report/nosuch"), R"({"msg":"NotFound","params":["nosuch"]})");
}

TEST_F(InfoNodes, SupportArchiveIsStreamedUnderItsDatedName) {
    SYSTEMTIME time{2015, 3, 1, 2, 9, 5, 0, 0};
    FString_G name;
    ConfModel::CMSupportZip::FormatFileName(name, time);
    EXPECT_STREQ(name.CStr(), "Kestrane_support_20150302_0905.zip");

    // The right of the configuration download: a read account gets none.
    peer.On("LOGIN", "200 read\r\n");
    Login();
    EXPECT_EQ(Get("info/supportzip"),
              R"({"msg":"ConfigurationNotApplied","params":["The account admin has read rights only"]})");
    EXPECT_FALSE(peer.Received("SUPPORTZIP"));
    WebApi::SetCurrentSession(nullptr);
    session.reset();
    peer.On("LOGIN", "200 write\r\n");
    Login();
    EXPECT_EQ(Get("info/supportzip"), R"({"msg":"SupportZIPNotAvailable","params":[]})");
    std::string archive("PK\x03\x04", 4);
    for (int i = 0; i < 256; ++i) archive += static_cast<char>(i);
    archive += "\r\n.\r\n";
    peer.On("SUPPORTZIP PROXYLOG MAILLOG UPDATELOG",
            "330 " + std::to_string(archive.size()) + " support.zip\r\n" + archive + "200 ok\r\n");
    Capture capture;
    EXPECT_EQ(Get("info/supportzip", &capture), archive);
    EXPECT_STREQ(capture.response.contentType.CStr(), "application/zip");
    const std::string attachment = capture.response.attachmentName.CStr();
    EXPECT_EQ(attachment.substr(0, 17), "Kestrane_support_");
    EXPECT_EQ(attachment.size(), name.Length());
}

TEST_F(InfoNodes, NameListsLeaveOutTheFirstEntry) {
    Login();
    // No access part in the snapshot, then the built-in tables: [].
    EXPECT_EQ(Get("info/categories"), "[]");
    EXPECT_EQ(Get("info/continents"), "[]");
    const char* const access = "<PERMISSIONS>\n<a>\n</a>\n</PERMISSIONS>\n<NETWORKS>\n000 0.0.0.0/0 allow set a\n</NETWORKS>\n";
    {
        acltest::Graph empty(access);
        empty.Install();
        EXPECT_EQ(Get("info/categories"), "[]");
    }
    acltest::PublishTestTables();
    acltest::Graph first(access);
    first.Install();
    EXPECT_EQ(Get("info/categories"), R"(["news","games","shop","adult"])");
    EXPECT_EQ(Get("info/continents"), R"(["AF","AN","AS","EU","NA","OC","SA"])");
    const std::string countries = Get("info/countries");
    EXPECT_EQ(countries.substr(0, 2), "[\"");
    EXPECT_EQ(countries.find("none"), std::string::npos);
    // A reloaded database shows once a configuration load takes its names.
    static const char* const kNewer[] = {"news", "travel"};
    g_categoryNameTable.Publish(BuildCategoryNameTable(kNewer, 2));
    EXPECT_EQ(Get("info/categories"), R"(["news","games","shop","adult"])");
    {
        acltest::Graph second(access);
        second.Install();
        EXPECT_EQ(Get("info/categories"), R"(["news","travel"])");
    }
    g_categoryNameTable.ResetToBuiltIn();
    g_countryNameTable.ResetToBuiltIn();
    g_continentNameTable.ResetToBuiltIn();
}

}  // namespace
