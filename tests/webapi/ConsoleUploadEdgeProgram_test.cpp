// The built service through its web API with curl: uploads at the edges of
// what a configuration text is (no bytes, blank lines only, a byte-order
// mark, CR line ends, UTF-16, one stray closing line, a section nested in
// one of its own name) are refused with their reason and the file keeps its
// bytes; the same text committed twice, and an upload that differs in
// blanks only, are never refused as changed since the session read it.

#include <fstream>

#include "WebApiProgram.h"

namespace {

std::string EdgeReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ConsoleUploadEdgeProgram, EdgeTextsAreRefusedWithTheirReasonAndTheSameTextIsNeverRefused) {
    RunningService s;
    if (!s.Ready()) GTEST_SKIP() << "no network namespace of its own for the program";
    ASSERT_TRUE(s.child.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443")) << s.child.text;
    const pid_t pid = s.child.pid;
    const std::string base = "https://127.0.0.1:443";
    const fs::path conf = s.tree.dir.path / "conf" / "vigilox.conf";
    const fs::path scratch = s.tree.dir.path / "upload.bin";
    const HttpAnswer login = Curl(pid, {"-d", std::string("username=root&password=") + kPassword, base + "/api/login"});
    const std::string cookie = CookieOf(login);
    ASSERT_FALSE(cookie.empty()) << login.head;
    auto upload = [&](const std::string& bytes) {
        WriteBytes(scratch, bytes);
        return Curl(pid, {"-b", cookie, "-H", "Content-Type: text/plain", "-H", "X-Requested-With: XMLHttpRequest",
                          "--data-binary", "@" + scratch.string(), base + "/api/info/config"});
    };
    auto commit = [&] {
        return Curl(pid, {"-b", cookie, "-H", "Content-Type: application/json", "-d", "{}",
                          base + "/api/info/config/commit"});
    };

    const std::string before = EdgeReadBytes(conf);
    const std::string small = "<SERVICES>\nhttp yes\n</SERVICES>\n";
    std::string utf16 = "\xFF\xFE";
    for (char ch : small) utf16 += std::string(1, ch) + '\0';
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;  // a part of the refusal's reason
    };
    const Case cases[] = {
        {"no bytes", "", "Failed to parse the configuration"},
        {"blank lines only", "\n  \n\t\n", "no section that the service reads"},
        {"a byte-order mark", "\xEF\xBB\xBF" + small, "line 1 starts with a byte-order mark"},
        {"CR line ends", "<SERVICES>\rhttp yes\r</SERVICES>\r", "line 1: section <SERVICES> is never closed"},
        {"UTF-16", utf16, "line 1 holds a NUL byte"},
        {"one stray closing line", small + "</X>\n", "line 4: closing line </X> without an open section"},
        // A fragment would replace the whole file: refused before the load,
        // naming what it would remove.
        {"a section nested in one of its name", "<SERVICES>\n<SERVICES>\nhttp yes\n</SERVICES>\n</SERVICES>\n",
         "it would remove the sections "},
    };
    for (const Case& c : cases) {
        const HttpAnswer a = upload(c.bytes);
        EXPECT_EQ(a.status, "HTTP/1.1 530 Configuration not applied") << c.name << "\n" << a.head << a.body;
        EXPECT_NE(a.body.find(c.reason), std::string::npos) << c.name << ": " << a.body;
        EXPECT_TRUE(EdgeReadBytes(conf) == before) << c.name << ": the file changed";
    }

    // Nothing changed since the session read it: committed twice, twice
    // active.
    for (int i = 0; i < 2; ++i) {
        const HttpAnswer a = commit();
        EXPECT_EQ(a.status, "HTTP/1.1 231 Configuration is active") << i << "\n" << a.head << a.body;
    }
    // An upload that differs in blanks only goes in, and the commit after
    // it finds the session's text still the service's.
    const HttpAnswer download = Curl(pid, {"-b", cookie, base + "/api/info/config"});
    std::string blanks = download.body;
    const size_t port = blanks.find("HTTP_PORT 8080");
    ASSERT_NE(port, std::string::npos) << download.body;
    blanks.replace(port, strlen("HTTP_PORT 8080"), "HTTP_PORT   8080  ");
    const HttpAnswer u = upload(blanks);
    EXPECT_EQ(u.status.substr(0, 10), "HTTP/1.1 2") << u.head << u.body;
    EXPECT_NE(EdgeReadBytes(conf).find("HTTP_PORT   8080  "), std::string::npos) << "the upload is not in the file";
    const HttpAnswer after = commit();
    EXPECT_EQ(after.status, "HTTP/1.1 231 Configuration is active") << after.head << after.body;
}

// A hand edit of the file between the session's read and its commit, a
// comment only: the commit with unsaved changes is refused and keeps the
// edit; the next commit (the session took the file's text) keeps it too.
TEST(ConsoleUploadEdgeProgram, AHandEditOnDiskIsNeverUndoneByACommit) {
    RunningService s;
    if (!s.Ready()) GTEST_SKIP() << "no network namespace of its own for the program";
    ASSERT_TRUE(s.child.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443")) << s.child.text;
    const pid_t pid = s.child.pid;
    const std::string base = "https://127.0.0.1:443";
    const fs::path conf = s.tree.dir.path / "conf" / "vigilox.conf";
    const HttpAnswer login = Curl(pid, {"-d", std::string("username=root&password=") + kPassword, base + "/api/login"});
    const std::string cookie = CookieOf(login);
    ASSERT_FALSE(cookie.empty()) << login.head;
    auto json = [&](const char* method, const std::string& path, const char* body) {
        return Curl(pid, {"-b", cookie, "-X", method, "-H", "Content-Type: application/json", "-d", body, base + path});
    };
    const HttpAnswer save = json("POST", "/api/config/wccp", R"({"designated":true})");
    ASSERT_EQ(save.status, "HTTP/1.1 200 Ok") << save.head << save.body;
    WriteBytes(conf, EdgeReadBytes(conf) + "# edited by hand\n");
    const HttpAnswer refused = json("POST", "/api/info/config/commit", "{}");
    EXPECT_EQ(refused.status, "HTTP/1.1 530 Configuration not applied") << refused.head << refused.body;
    EXPECT_NE(refused.body.find("The configuration was changed since this session read it"), std::string::npos)
        << refused.body;
    EXPECT_NE(EdgeReadBytes(conf).find("# edited by hand"), std::string::npos) << "the hand edit was undone";
    const HttpAnswer again = json("POST", "/api/info/config/commit", "{}");
    EXPECT_EQ(again.status, "HTTP/1.1 231 Configuration is active") << again.head << again.body;
    EXPECT_NE(EdgeReadBytes(conf).find("# edited by hand"), std::string::npos) << "the hand edit was undone";
}

// What another site's page can send with the session's cookie (a form of
// text/plain, an image, a link) and what a HEAD or OPTIONS asks: none of it
// loads the built-in text, commits or replaces the file.
TEST(ConsoleUploadEdgeProgram, CrossSiteAndReadMethodsChangeNoConfiguration) {
    RunningService s;
    if (!s.Ready()) GTEST_SKIP() << "no network namespace of its own for the program";
    ASSERT_TRUE(s.child.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443")) << s.child.text;
    const pid_t pid = s.child.pid;
    const std::string base = "https://127.0.0.1:443";
    const fs::path conf = s.tree.dir.path / "conf" / "vigilox.conf";
    const HttpAnswer login = Curl(pid, {"-d", std::string("username=root&password=") + kPassword, base + "/api/login"});
    const std::string cookie = CookieOf(login);
    ASSERT_FALSE(cookie.empty()) << login.head;
    const std::string before = EdgeReadBytes(conf);
    for (const char* path : {"/api/info/config/default", "/api/info/config/commit", "/api/info/config"}) {
        const std::vector<std::vector<std::string>> sends = {
            {"-H", "Content-Type: text/plain", "--data-binary", "<SERVICES>\nhttp no\n</SERVICES>\n"},
            {"-G"},
            {"-I"},
            {"-X", "OPTIONS"},
        };
        for (const auto& how : sends) {
            std::vector<std::string> args = {"-b", cookie};
            args.insert(args.end(), how.begin(), how.end());
            args.push_back(base + path);
            const HttpAnswer a = Curl(pid, args);
            // A download of the text is the one answer of 2xx allowed.
            const bool download = std::string(path) == "/api/info/config" && (how[0] == "-G" || how[0] == "-I");
            if (!download) {
                EXPECT_NE(a.status.substr(0, 10), "HTTP/1.1 2") << path << " " << how[0] << "\n" << a.head;
            }
            EXPECT_TRUE(EdgeReadBytes(conf) == before) << path << " " << how[0] << ": the file changed";
        }
    }
}

}  // namespace
