// The embedded administration GUI served by the built service program in a
// network namespace of its own: every page, every file a page refers to
// (src and href), every web API path of the menu structure and every view
// it opens answers 200 for an administrator's session; "/" chooses the
// entry page by the session.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "WebApiProgram.h"
#include "support/CommandOutput.h"
#include "webapi/gui/GuiFiles.h"

namespace fs = std::filesystem;

namespace {

const char kBase[] = "https://127.0.0.1:443";

std::string Embedded(const std::string& path) {
    const u8* begin = nullptr;
    const u8* end = nullptr;
    if (!FindGuiFile(path.c_str(), &begin, &end)) return "";
    return std::string(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
}

std::string ReadSourceFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The served paths the build embedded (the generator's manifest).
std::vector<std::string> ServedPaths() {
    std::vector<std::string> paths;
    std::istringstream lines(ReadSourceFile(VX_GUI_MANIFEST));
    for (std::string line; std::getline(lines, line);)
        if (line.find('\t') != std::string::npos) paths.push_back(line.substr(0, line.find('\t')));
    return paths;
}

// Fetches every URL (path below kBase) with the session in one curl run;
// path -> status. With saveDir, the bodies go to saveDir/<n> in order.
std::map<std::string, int> FetchAll(pid_t pid, const std::string& cookie, const std::vector<std::string>& paths,
                                    const fs::path& config, const fs::path& saveDir = {}) {
    std::ofstream out(config, std::ios::trunc);
    for (size_t i = 0; i < paths.size(); ++i) {
        out << "url = \"" << kBase << paths[i] << "\"\n";
        out << "output = \"" << (saveDir.empty() ? fs::path("/dev/null") : saveDir / std::to_string(i)).string()
            << "\"\n";
    }
    out.close();
    Child c;
    StartCommand(&c, {"curl", "-s", "-k", "--max-time", "300", "-b", cookie, "-w", "%{http_code} %{url_effective}\\n",
                      "-K", config.string()},
                 pid);
    const int status = c.WaitExit(400);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << c.text;
    std::map<std::string, int> codes;
    std::istringstream lines(c.text);
    const std::string prefix = std::string(" ") + kBase;
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(prefix);
        if (at == 3) codes[line.substr(at + prefix.size())] = std::stoi(line.substr(0, 3));
    }
    return codes;
}

// The src and href values of a page that name files of the GUI, as paths
// below the document's directory "/" (views and templates are shown inside
// the entry pages, so their relative references resolve there too).
// Fragment links, Angular bindings and runtime API requests are left out;
// an Angular string literal ('...') counts as the file it names.
std::set<std::string> References(const std::string& page, std::vector<std::string>* foreign) {
    static const std::regex attribute(R"re((?:^|[\s<])(?:src|href)\s*=\s*(?:"([^"]*)"|'([^']*)'))re",
                                      std::regex::icase);
    std::set<std::string> refs;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), attribute); it != std::sregex_iterator(); ++it) {
        std::string value = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
        if (value.empty() || value[0] == '#' || value.find("{{") != std::string::npos ||
            value.rfind("api/", 0) == 0 || value.rfind("data:", 0) == 0)
            continue;
        if (value.find("://") != std::string::npos || value.rfind("//", 0) == 0 || value.find(':') != std::string::npos) {
            foreign->push_back(value);
            continue;
        }
        value = value.substr(0, value.find_first_of("?#"));
        refs.insert(value[0] == '/' ? value : "/" + (value.rfind("./", 0) == 0 ? value.substr(2) : value));
    }
    return refs;
}

TEST(GuiStaticLinks, PagesTheirReferencesMenuPathsAndViewsAnswer200) {
    RunningService s;
    if (!s.Ready()) GTEST_SKIP() << "no network namespace of its own for the program";
    ASSERT_TRUE(s.child.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443")) << s.child.text;
    const pid_t pid = s.child.pid;
    const std::string base = kBase;

    // "/" is the login page until a session exists, then the main page;
    // gs.html itself is served either way.
    HttpAnswer root = Curl(pid, {base + "/"});
    EXPECT_EQ(root.status, "HTTP/1.1 200 OK") << root.head;
    EXPECT_TRUE(root.body == Embedded("index.html")) << root.body.substr(0, 200);
    EXPECT_NE(root.head.find("X-Frame-Options: DENY\r\n"), std::string::npos) << root.head;
    EXPECT_TRUE(Curl(pid, {base + "/gs.html"}).body == Embedded("gs.html"));
    HttpAnswer login = Curl(pid, {"-H", "Content-Type: application/json", "-d",
                                  std::string(R"({"username":"root","password":")") + kPassword + "\"}",
                                  base + "/api/login"});
    const std::string cookie = CookieOf(login);
    ASSERT_FALSE(cookie.empty()) << login.head << login.body;
    EXPECT_TRUE(Curl(pid, {"-b", cookie, base + "/"}).body == Embedded("gs.html"));
    EXPECT_TRUE(Curl(pid, {"-b", "value=0123456789abcdef0123456789abcdef", base + "/"}).body == Embedded("index.html"));

    // Every page of the set, fetched, and every file it refers to.
    std::vector<std::string> pages;
    for (const std::string& path : ServedPaths())
        if (path.size() > 5 && path.compare(path.size() - 5, 5, ".html") == 0) pages.push_back("/" + path);
    ASSERT_GT(pages.size(), 2u);
    const fs::path saved = s.tree.dir.path / "pages";
    fs::create_directories(saved);
    const std::map<std::string, int> pageCodes = FetchAll(pid, cookie, pages, s.tree.dir.path / "pages.curl", saved);
    std::map<std::string, std::string> referencedBy;
    for (size_t i = 0; i < pages.size(); ++i) {
        const auto code = pageCodes.find(pages[i]);
        EXPECT_TRUE(code != pageCodes.end() && code->second == 200) << pages[i];
        const std::string body = ReadSourceFile(saved / std::to_string(i));
        EXPECT_TRUE(body == Embedded(pages[i].substr(1))) << pages[i];
        std::vector<std::string> foreign;
        for (const std::string& ref : References(body, &foreign)) referencedBy.emplace(ref, pages[i]);
        EXPECT_TRUE(foreign.empty()) << pages[i] << " refers outside the GUI: " << foreign.front();
    }
    ASSERT_FALSE(referencedBy.empty());
    std::vector<std::string> refs;
    for (const auto& [ref, page] : referencedBy) refs.push_back(ref);
    const std::map<std::string, int> refCodes = FetchAll(pid, cookie, refs, s.tree.dir.path / "refs.curl");
    for (const auto& [ref, page] : referencedBy) {
        const auto code = refCodes.find(ref);
        EXPECT_TRUE(code != refCodes.end() && code->second == 200)
            << ref << " (referenced by " << page << "): " << (code == refCodes.end() ? 0 : code->second);
    }

    // The menu structure: every entry and child with an xpath answers GET
    // /api<xpath>; every view it opens is served.
    const fs::path menu = s.tree.dir.path / "menu_structure.json";
    InstallTree::WriteText(menu, Embedded("langs/menu_structure.json"));
    std::string listed;
    ASSERT_EQ(RunCommandOutput(std::string(VxPython()) + " -c '"
                                                         "import json, sys\n"
                                                         "def walk(entries):\n"
                                                         "    for e in entries:\n"
                                                         "        print(\"X\" + e.get(\"xpath\", \"\"))\n"
                                                         "        print(\"V\" + e.get(\"view\", \"\"))\n"
                                                         "        walk(e.get(\"children\", []))\n"
                                                         "walk(json.load(open(sys.argv[1])))' " +
                                   menu.string(),
                               &listed),
              0)
        << listed;
    std::set<std::string> apiPaths, views;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 2) continue;
        if (line[0] == 'X') apiPaths.insert("/api" + line.substr(1));
        if (line[0] == 'V') views.insert("/" + line.substr(1));
    }
    ASSERT_FALSE(apiPaths.empty()) << listed;
    ASSERT_FALSE(views.empty()) << listed;
    std::vector<std::string> menuPaths(apiPaths.begin(), apiPaths.end());
    menuPaths.insert(menuPaths.end(), views.begin(), views.end());
    const std::map<std::string, int> menuCodes = FetchAll(pid, cookie, menuPaths, s.tree.dir.path / "menu.curl");
    for (const std::string& path : menuPaths) {
        const auto code = menuCodes.find(path);
        EXPECT_TRUE(code != menuCodes.end() && code->second == 200)
            << path << ": " << (code == menuCodes.end() ? 0 : code->second);
    }
}

}  // namespace
