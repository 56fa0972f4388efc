// The built service through its web API with curl: uploads of texts that
// are well formed but would take away what is in force (a fragment, a file
// without a section or with one emptied, one where no account keeps the
// write right) are
// refused naming what they would remove, the file stays and every account
// still logs in; an upload the loader warns about is answered with its
// warnings, never as fully active.

#include "ConsoleProgram.h"

namespace {

class ConsoleReplaceProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(s.Start()) << s.child.text;
        if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
    }
    WritersService s;
};

// text with every from replaced by to.
std::string ReplacedAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// text without the lines from the one starting with open to the one
// starting with close.
std::string WithoutSection(const std::string& text, const std::string& open, const std::string& close) {
    const size_t at = text.find(open);
    const size_t end = text.find(close, at);
    EXPECT_TRUE(at != std::string::npos && end != std::string::npos) << open;
    return text.substr(0, at) + text.substr(text.find('\n', end) + 1);
}

// text with the lines between the one starting with open and the one
// starting with close taken out: the section stays, empty.
std::string Emptied(const std::string& text, const std::string& open, const std::string& close) {
    const size_t at = text.find(open);
    const size_t end = text.find(close, at);
    EXPECT_TRUE(at != std::string::npos && end != std::string::npos) << open;
    const size_t from = text.find('\n', at) + 1;
    return text.substr(0, from) + text.substr(end);
}

TEST_F(ConsoleReplaceProgram, AnUploadThatWouldRemoveWhatIsInForceIsRefusedNamingIt) {
    Console console(s.child.pid, s.tree.dir.path / "upload.conf");
    console.LogIn("root");
    const std::string download = console.Download("root").body;
    ASSERT_NE(download.find("<USER_ADMIN2>"), std::string::npos);
    const std::string before = ReadBytes(s.conf);
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> named;  // parts of the refusal
    };
    const Case cases[] = {
        {"a fragment of one section", "<SERVICES>\nhttp yes\nftp yes\n</SERVICES>\n",
         {"it would remove the sections ", "<REMOTEMANAGER>", "<LOG>", "<ACCESS>", "<WCCP>"}},
        {"a local.conf snippet",
         "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n900 allow url http://127.0.0.1:8000\n</URLS>\n"
         "</permission_all>\n</PERMISSIONS>\n</ACCESS>\n",
         {"<REMOTEMANAGER>", "<SERVICES>"}},
        {"the whole file but one section", WithoutSection(download, "<WCCP>", "</WCCP>"),
         {"it would remove the section <WCCP> of the configuration in force"}},
        {"the whole file with its access section emptied", Emptied(download, "<ACCESS>", "</ACCESS>"),
         {"it would empty the section <ACCESS> of the configuration in force"}},
        {"the whole file with the accounts' section emptied", Emptied(download, "<REMOTEMANAGER>", "</REMOTEMANAGER>"),
         {"it would remove every account with the write right (", "USER_ROOT", "and empty the section <REMOTEMANAGER>"}},
        {"every account read only", ReplacedAll(ReplacedAll(download, "\t\tRIGHTS read write\r\n", "\t\tRIGHTS read\r\n"),
                                                "\t\tRIGHTS read,write\r\n", "\t\tRIGHTS read\r\n"),
         {"it would remove every account with the write right (", "USER_ROOT", "USER_ADMIN2", "USER_ADMIN3"}},
    };
    for (const Case& c : cases) {
        const HttpAnswer a = console.Upload("root", c.text);
        EXPECT_EQ(a.status, kNotApplied) << c.name << "\n" << a.body;
        for (const std::string& part : c.named) EXPECT_NE(a.body.find(part), std::string::npos) << c.name << ": " << a.body;
        EXPECT_TRUE(ReadBytes(s.conf) == before) << c.name << ": the file changed";
    }
    ASSERT_EQ(console.LogOut("root").status, "HTTP/1.1 200 Ok");
    for (const char* user : {"root", "admin2", "admin3", "viewer"}) {
        const std::string login = console.LogIn(user);
        EXPECT_NE(login.find(std::string(R"("rights":")") + (std::string(user) == "viewer" ? "read" : "write")),
                  std::string::npos)
            << user << ": " << login;
    }
    // The whole file with a section more still goes in.
    const HttpAnswer more = console.Upload("root", download + "<EXTRA_NOTES>\r\n</EXTRA_NOTES>\r\n");
    EXPECT_EQ(more.status.substr(0, 10), "HTTP/1.1 2") << more.body;
}

// A section renamed in a download keeps its masked secret's mask only: the
// upload is refused naming the line, and the secret stays.
TEST_F(ConsoleReplaceProgram, ARenamedSectionWithAMaskedSecretIsRefused) {
    Console console(s.child.pid, s.tree.dir.path / "upload.conf");
    console.LogIn("root");
    const std::string plain = console.Download("root").body;
    const std::string secret = ReplacedAll(plain, "\t\t\tpassword\r\n", "\t\t\tpassword Zq9-secret\r\n");
    ASSERT_NE(secret, plain);
    ASSERT_EQ(console.Upload("root", secret).status.substr(0, 10), "HTTP/1.1 2");
    const std::string download = console.Download("root").body;
    ASSERT_NE(download.find("\t\t\tpassword ********\r\n"), std::string::npos) << download;
    const std::string renamed =
        ReplacedAll(ReplacedAll(download, "<permission_example>", "<permission_x>"), "</permission_example>",
                    "</permission_x>");
    const HttpAnswer a = console.Upload("root", renamed);
    EXPECT_EQ(a.status, kNotApplied) << a.body;
    EXPECT_NE(a.body.find("(access/permissions/permission_x/password) holds the mask ********"), std::string::npos)
        << a.body;
    const std::string file = ReadBytes(s.conf);
    EXPECT_NE(file.find("password Zq9-secret"), std::string::npos);
    EXPECT_EQ(file.find("********"), std::string::npos);
}

// Texts that the loader takes with warnings: the answer is 232 naming them,
// as "-reloadcfg" would report them.
TEST_F(ConsoleReplaceProgram, AnUploadTheLoaderWarnsAboutIsAnsweredWithTheWarnings) {
    Console console(s.child.pid, s.tree.dir.path / "upload.conf");
    console.LogIn("root");
    const std::string download = console.Download("root").body;
    struct Case {
        const char* name;
        std::string from, to;
        const char* named;
    };
    const Case cases[] = {
        {"an unknown key", "\tdesignated no\r\n", "\tdesignated no\r\n\tdesigated no\r\n", "desigated"},
        {"an unknown section", "<WCCP>\r\n", "<WCCP>\r\n<ACESS>\r\n</ACESS>\r\n", "ACESS"},
    };
    for (const Case& c : cases) {
        const std::string text = ReplacedAll(download, c.from, c.to);
        ASSERT_NE(text, download) << c.name;
        const HttpAnswer a = console.Upload("root", text);
        EXPECT_EQ(a.status.substr(0, 12), "HTTP/1.1 232") << c.name << "\n" << a.head << a.body;
        EXPECT_NE(a.body.find(c.named), std::string::npos) << c.name << ": " << a.body;
        // The text as it was goes back in.
        EXPECT_EQ(console.Upload("root", download).status.substr(0, 10), "HTTP/1.1 2");
    }
}

}  // namespace
