// The built service through its web API with curl, as an administrator's
// account is changed while its session lives: edited to the read right,
// removed, or given a new password (by hand with a reload, or by
// "-passwd", or a section of its own added to a directory group's login).
// The old session loses what it lost at its next request: a
// reader's rights and view, or the session itself. And the views of
// sessions that changed nothing follow another administrator's commit.

#include "ConsoleProgram.h"
#include "support/SlapdServer.h"

namespace {

class ConsoleRightsChangeProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(s.Start()) << s.child.text;
        if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
        g_namespaceOf = s.child.pid;
    }

    // Replaces from by to in the configuration file and reloads it.
    void EditAndReload(const std::string& from, const std::string& to) {
        std::string text = ReadBytes(s.conf);
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        InstallTree::WriteText(s.conf, text);
        const auto [status, output] = RunProgram({"-reloadcfg"}, "/", JoinServiceNamespace);
        ASSERT_EQ(status, 0) << output;
    }

    WritersService s;
};

const char kAdmin2[] = "\t<USER_ADMIN2>\r\n\t\tAUTH system\r\n\t\tRIGHTS read write\r\n\t</USER_ADMIN2>\r\n";

TEST_F(ConsoleRightsChangeProgram, AnAccountEditedToReadKeepsReadRightsOnly) {
    Console console(s.child.pid, s.tree.dir.path / "upload.conf");
    // admin2 holds the write lock; its session saved a change not yet sent.
    ASSERT_NE(console.LogIn("admin2").find(R"("write")"), std::string::npos);
    ASSERT_EQ(console.Save("admin2", R"({"designated":true})").status, "HTTP/1.1 200 Ok");
    ASSERT_NO_FATAL_FAILURE(EditAndReload(kAdmin2, "\t<USER_ADMIN2>\r\n\t\tAUTH system\r\n\t\tRIGHTS read\r\n"
                                                   "\t</USER_ADMIN2>\r\n"));
    const std::string before = ReadBytes(s.conf);

    // Still logged in, as a reader: the view is the file's, changes,
    // commits and downloads are refused.
    const HttpAnswer login = console.Get("admin2", "/api/info/login");
    EXPECT_EQ(login.status, "HTTP/1.1 200 Ok") << login.head;
    EXPECT_NE(login.body.find(R"("read")"), std::string::npos) << login.body;
    EXPECT_EQ(login.body.find(R"("write)"), std::string::npos) << login.body;
    EXPECT_NE(console.Get("admin2", "/api/config/wccp").body.find(R"("designated":false)"), std::string::npos);
    const HttpAnswer save = console.Save("admin2", R"({"designated":true})");
    EXPECT_NE(save.body.find("The account admin2 has read rights only"), std::string::npos) << save.body;
    const HttpAnswer commit = console.Commit("admin2");
    EXPECT_EQ(commit.status, kNotApplied) << commit.body;
    EXPECT_NE(console.Download("admin2").status, "HTTP/1.1 200 Ok");
    EXPECT_TRUE(ReadBytes(s.conf) == before) << "the old session changed the file";

    // The write lock went with the right: another administrator takes it.
    EXPECT_NE(console.LogIn("admin3").find(R"("write")"), std::string::npos);
}

TEST_F(ConsoleRightsChangeProgram, ARemovedAccountOrAChangedPasswordEndsTheSession) {
    Console console(s.child.pid, s.tree.dir.path / "upload.conf");
    console.LogIn("admin2");
    console.LogIn("admin3");
    console.LogIn("viewer");
    ASSERT_NO_FATAL_FAILURE(EditAndReload(kAdmin2, ""));
    // "-passwd" changes the store of the running service.
    const auto [status, output] = RunProgram({"-passwd", "admin3", "Other-pass7"}, "/", JoinServiceNamespace);
    ASSERT_EQ(status, 0) << output;
    const std::string before = ReadBytes(s.conf);

    for (const char* user : {"admin2", "admin3"}) {
        const HttpAnswer save = console.Save(user, R"({"designated":true})");
        EXPECT_EQ(save.status, "HTTP/1.1 401 Not authorized") << user << "\n" << save.head << save.body;
        const HttpAnswer commit = console.Commit(user);
        EXPECT_EQ(commit.status, "HTTP/1.1 401 Not authorized") << user << "\n" << commit.head << commit.body;
        // Not restored by a login with the old credentials either.
        const HttpAnswer again =
            Curl(s.child.pid, {"-d", std::string("username=") + user + "&password=" + kPassword,
                               console.base + "/api/login"});
        EXPECT_EQ(again.status, "HTTP/1.1 401 Not authorized") << user << "\n" << again.head;
    }
    EXPECT_TRUE(ReadBytes(s.conf) == before) << "an ended session changed the file";
    // The unchanged reader goes on.
    EXPECT_EQ(console.Get("viewer", "/api/config/wccp").status, "HTTP/1.1 200 Ok");
}

// An account whose rights come from its directory group (an LDAP login)
// loses them when a section of its own, with the read right, is added: its
// session saves and commits nothing after the reload, and reads as a
// reader.
TEST_F(ConsoleRightsChangeProgram, AGroupLoginFollowsASectionOfTheUserAddedLater) {
    // The directory server listens in the service's network namespace.
    SlapdServer slapd;
    std::string why;
    bool started = false;
    InNamespaceOf(s.child.pid, [&] { started = slapd.Start(false, &why); });
    if (!started) GTEST_SKIP() << why;
    const std::string url = slapd.Url() + "/dc=example,dc=com?uid,memberOf?sub?(objectClass=inetOrgPerson)";
    ASSERT_NO_FATAL_FAILURE(EditAndReload("authldapurl\r\n", "authldapurl " + url + "\r\n"));
    ASSERT_NO_FATAL_FAILURE(EditAndReload("authldapbinddn\r\n", std::string("authldapbinddn ") +
                                                                      SlapdServer::kServiceDn + "\r\n"));
    ASSERT_NO_FATAL_FAILURE(EditAndReload("authldapbindpassword\r\n", std::string("authldapbindpassword ") +
                                                                            SlapdServer::kServicePassword + "\r\n"));
    // anna is in the directory group admins, which has the write right.
    ASSERT_NO_FATAL_FAILURE(EditAndReload("\t<USER_ROOT>\r\n", "\tAUTH_MODE ldap_group\r\n\t<USER_ADMINS>\r\n"
                                                                "\t\tRIGHTS read write\r\n\t</USER_ADMINS>\r\n"
                                                                "\t<USER_ROOT>\r\n"));
    Console console(s.child.pid, s.tree.dir.path / "upload.conf");
    const HttpAnswer login = Curl(s.child.pid, {"-d", "username=anna&password=anna-pw", console.base + "/api/login"});
    console.cookies["anna"] = CookieOf(login);
    ASSERT_NE(login.body.find(R"("write")"), std::string::npos) << login.head << login.body;
    ASSERT_EQ(console.Save("anna", R"({"designated":true})").status, "HTTP/1.1 200 Ok");

    ASSERT_NO_FATAL_FAILURE(EditAndReload("\t<USER_ROOT>\r\n", "\t<USER_ANNA>\r\n\t\tRIGHTS read\r\n\t</USER_ANNA>\r\n"
                                                                "\t<USER_ROOT>\r\n"));
    const std::string before = ReadBytes(s.conf);
    const HttpAnswer now = console.Get("anna", "/api/info/login");
    EXPECT_NE(now.body.find(R"("read")"), std::string::npos) << now.body;
    const HttpAnswer save = console.Save("anna", R"({"designated":true})");
    EXPECT_NE(save.body.find("The account anna has read rights only"), std::string::npos) << save.body;
    const HttpAnswer commit = console.Commit("anna");
    EXPECT_EQ(commit.status, kNotApplied) << commit.body;
    EXPECT_TRUE(ReadBytes(s.conf) == before) << "the group's old rights changed the file";
}

// A reader and an administrator waiting for the lock, both without changes
// of their own, see root's commit at their next request; one with unsaved
// changes keeps them (its commit is then refused naming root's change).
TEST_F(ConsoleRightsChangeProgram, ViewsFollowAnotherAdministratorsCommit) {
    Console console(s.child.pid, s.tree.dir.path / "upload.conf");
    console.LogIn("root");
    console.LogIn("viewer");
    console.LogIn("admin2");
    for (const char* user : {"viewer", "admin2"})
        ASSERT_NE(console.Get(user, "/api/config/wccp").body.find(R"("designated":false)"), std::string::npos);
    ASSERT_EQ(console.Save("root", R"({"designated":true})").status, "HTTP/1.1 200 Ok");
    ASSERT_EQ(console.Commit("root").status, kActive);
    for (const char* user : {"viewer", "admin2"}) {
        const HttpAnswer wccp = console.Get(user, "/api/config/wccp");
        EXPECT_NE(wccp.body.find(R"("designated":true)"), std::string::npos) << user << ": " << wccp.body;
    }
}

// An account's allowed addresses are those of the client that sends each
// request: a session's cookie sent from an address its account does not
// allow (taken elsewhere, or a client whose NAT address moved) saves and
// commits nothing and ends; one that moves to an allowed address goes on.
TEST_F(ConsoleRightsChangeProgram, ACookieFromAnAddressTheAccountDoesNotAllowEndsTheSession) {
    ASSERT_NO_FATAL_FAILURE(EditAndReload(kAdmin2, "\t<USER_ADMIN2>\r\n\t\tAUTH system\r\n\t\tALLOWIP 127.0.0.1\r\n"
                                                   "\t\tRIGHTS read write\r\n\t</USER_ADMIN2>\r\n"));
    Console console(s.child.pid, s.tree.dir.path / "upload.conf");
    ASSERT_NE(console.LogIn("admin2").find(R"("write")"), std::string::npos);
    console.LogIn("viewer");
    const std::string before = ReadBytes(s.conf);
    const auto from = [&](const char* address, const std::string& user, std::vector<std::string> args) {
        args.insert(args.begin(), {"--interface", address, "-b", console.cookies[user]});
        return Curl(s.child.pid, args);
    };
    const std::vector<std::string> save = {"-H", "Content-Type: application/json", "--data-binary",
                                           R"({"designated":true})", console.base + "/api/config/wccp"};
    const std::vector<std::string> commit = {"-H", "Content-Type: application/json", "--data-binary", "{}",
                                             console.base + "/api/info/config/commit"};
    const HttpAnswer saved = from("127.0.0.2", "admin2", save);
    EXPECT_EQ(saved.status, "HTTP/1.1 401 Not authorized") << saved.head << saved.body;
    const HttpAnswer committed = from("127.0.0.2", "admin2", commit);
    EXPECT_EQ(committed.status, "HTTP/1.1 401 Not authorized") << committed.head << committed.body;
    EXPECT_TRUE(ReadBytes(s.conf) == before) << "a request from a refused address changed the file";
    // Not back from the allowed address either: the cookie was shown elsewhere.
    EXPECT_EQ(console.Get("admin2", "/api/config/wccp").status, "HTTP/1.1 401 Not authorized");

    // The reader's account allows every address: its session follows it.
    const HttpAnswer moved = from("127.0.0.3", "viewer", {console.base + "/api/config/wccp"});
    EXPECT_EQ(moved.status, "HTTP/1.1 200 Ok") << moved.head << moved.body;
    EXPECT_NE(moved.body.find(R"("designated":false)"), std::string::npos) << moved.body;
    // So does a writer's, with what it saved and had not committed.
    ASSERT_NE(console.LogIn("admin3").find(R"("write")"), std::string::npos);
    ASSERT_EQ(console.Save("admin3", R"({"designated":true})").status, "HTTP/1.1 200 Ok");
    const HttpAnswer kept = from("127.0.0.3", "admin3", {console.base + "/api/config/wccp"});
    EXPECT_NE(kept.body.find(R"("designated":true)"), std::string::npos) << kept.head << kept.body;
    const HttpAnswer committedThere = from("127.0.0.3", "admin3", commit);
    EXPECT_EQ(committedThere.status, kActive) << committedThere.head << committedThere.body;
    EXPECT_NE(ReadBytes(s.conf).find("designated yes"), std::string::npos);
}

// An account whose password is the one its section sets (no password
// file, as a fresh installation has): once that password is changed and
// reloaded, the old one no longer logs in, through the web API or the
// remote manager's own LOGIN.
TEST_F(ConsoleRightsChangeProgram, AChangedConfiguredPasswordNoLongerLogsIn) {
    fs::remove(s.tree.dir.path / "conf/vxpasswd");
    ASSERT_NO_FATAL_FAILURE(EditAndReload("\t<USER_ROOT>\r\n", "\t<USER_CFG>\r\n\t\tPASSWD Old-cfg-pw1\r\n"
                                                                "\t\tRIGHTS read write\r\n\t</USER_CFG>\r\n"
                                                                "\t<USER_ROOT>\r\n"));
    const std::string base = "https://127.0.0.1:443";
    const auto login = [&](const char* password) {
        return Curl(s.child.pid, {"-d", std::string("username=cfg&password=") + password, base + "/api/login"});
    };
    const HttpAnswer first = login("Old-cfg-pw1");
    ASSERT_EQ(first.status, "HTTP/1.1 200 Ok") << first.head;
    ASSERT_NO_FATAL_FAILURE(EditAndReload("PASSWD Old-cfg-pw1", "PASSWD New-cfg-pw2"));
    const HttpAnswer old = login("Old-cfg-pw1");
    EXPECT_EQ(old.status, "HTTP/1.1 401 Not authorized") << old.head << old.body;
    const HttpAnswer changed = login("New-cfg-pw2");
    EXPECT_EQ(changed.status, "HTTP/1.1 200 Ok") << changed.head;
    // The old session ends at its next request.
    const HttpAnswer ended = Curl(s.child.pid, {"-b", CookieOf(first), base + "/api/config/wccp"});
    EXPECT_EQ(ended.status, "HTTP/1.1 401 Not authorized") << ended.head;
}

}  // namespace
