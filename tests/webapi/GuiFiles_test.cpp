// The embedded administration GUI: the generated lookup over the whole set,
// checked against the served path list, the bytes of every source file and
// sha256sum's digests, and against near misses of every path.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/CommandOutput.h"
#include "support/SourceDir.h"
#include "webapi/gui/GuiFiles.h"

namespace {

// Checks the embedded files against sources that do not depend on the lookup itself. Manifest
// tells which source file and tag the generator recorded for each path, and PathList tells which
// paths are meant to be served; the two sets must agree before single files are compared. The
// first test then holds the lookup's bytes against the source files and the tags against
// sha256sum, and the second derives wrong names from the same list and expects no answer for them.
struct ManifestEntry {
    std::string source;
    std::string etag;
};

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// path -> (source, tag) as the generator listed them.
std::map<std::string, ManifestEntry> Manifest() {
    std::map<std::string, ManifestEntry> entries;
    std::istringstream lines(ReadFile(VX_GUI_MANIFEST));
    for (std::string line; std::getline(lines, line);) {
        const size_t a = line.find('\t');
        // Without a first tab, a + 1 wraps round to 0 and this search finds nothing either; both
        // results are tested before they are used as positions.
        const size_t b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        // For a line with tabs at 10 and 24, the path is the first 10 characters, the source the
        // 13 from position 11, and the tag everything from 25 on, its quotes included.
        entries[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
    }
    return entries;
}

// The served paths of tools/webgui/gui_files.txt.
std::set<std::string> PathList() {
    std::set<std::string> paths;
    std::istringstream lines(ReadFile(VxSourcePath("tools/webgui/gui_files.txt")));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') paths.insert(line);
    return paths;
}

TEST(GuiFiles, EveryListedPathHoldsItsSourceBytesAndTag) {
    const auto manifest = Manifest();
    const std::set<std::string> list = PathList();
    ASSERT_FALSE(list.empty());
    std::set<std::string> built;
    for (const auto& [path, entry] : manifest) built.insert(path);
    EXPECT_EQ(built, list) << "the generator's set differs from tools/webgui/gui_files.txt";

    std::string command = "sha256sum";
    for (const std::string& path : list) {
        const u8* begin = nullptr;
        const u8* end = nullptr;
        ASSERT_TRUE(FindGuiFile(path.c_str(), &begin, &end)) << path;
        ASSERT_NE(begin, nullptr) << path;
        ASSERT_LE(begin, end) << path;
        const auto it = manifest.find(path);
        ASSERT_NE(it, manifest.end()) << path;
        // The string is built from pointer and length, so zero bytes inside a binary file are
        // compared as well and do not end it early.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin)),
                  ReadFile(it->second.source))
            << path << " from " << it->second.source;
        const char* tag = GuiFileETag(path.c_str());
        ASSERT_NE(tag, nullptr) << path;
        EXPECT_EQ(tag, it->second.etag) << path;
        command += " '" + it->second.source + "'";
    }
    // The tag is the start of the file's SHA-256, as sha256sum computes it.
    std::string sums;
    ASSERT_EQ(RunCommandOutput(command, &sums), 0);
    std::istringstream lines(sums);
    std::map<std::string, std::string> digestOf;
    // A line of sha256sum is 64 hex digits, two spaces and the file name, so the name starts at 66
    // and serves as the key.
    for (std::string line; std::getline(lines, line);) digestOf[line.substr(line.find("  ") + 2)] = line.substr(0, 64);
    // The expected tag is the first 32 hex digits between double quotes, 34 characters in all. A
    // source without a digest yields an empty one, and the comparison fails.
    for (const auto& [path, entry] : manifest)
        EXPECT_EQ(entry.etag, "\"" + digestOf[entry.source].substr(0, 32) + "\"") << path;
    // Different bytes, different tags.
    EXPECT_STRNE(GuiFileETag("index.html"), GuiFileETag("gs.html"));
}

TEST(GuiFiles, NearMissesOfEveryPathAreNotFound) {
    const std::set<std::string> list = PathList();
    ASSERT_FALSE(list.empty());
    std::vector<std::string> misses = {"", "/", "/index.html", "Index.html", "INDEX.HTML", "index.htm",
                                       "index.htmlx", "index.html/", "index.html?x=1", "gs.htm", "gs.html ",
                                       "views", "views/", "views/conf", "views/conf/", "components/angular",
                                       "components/angular/", "langs/strings", "langs/strings/core.json",
                                       "images/icons/", "./index.html", "views//login.html"};
    // For gs.html this adds /gs.html, gs.htmlx, gs.html/, gs.htm, s.html, GS.HTML and gs.~tml. The
    // last keeps the length and both ends, so it only misses if the middle is compared too.
    for (const std::string& path : list) {
        misses.push_back("/" + path);
        misses.push_back(path + "x");
        misses.push_back(path + "/");
        misses.push_back(path.substr(0, path.size() - 1));
        misses.push_back(path.substr(1));
        std::string upper = path;
        for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        misses.push_back(upper);
        std::string changed = path;
        changed[changed.size() / 2] = '~';
        misses.push_back(changed);
    }
    for (const std::string& path : misses) {
        if (list.count(path) != 0) continue;  // a shortened name that is another file
        // Both pointers start out non-null, so the null checks below pass only if the lookup
        // itself clears them on a miss.
        const u8 marker = 0;
        const u8* begin = &marker;
        const u8* end = &marker;
        EXPECT_FALSE(FindGuiFile(path.c_str(), &begin, &end)) << "\"" << path << "\"";
        EXPECT_EQ(begin, nullptr) << path;
        EXPECT_EQ(end, nullptr) << path;
        EXPECT_EQ(GuiFileETag(path.c_str()), nullptr) << path;
    }
    const u8* begin = nullptr;
    const u8* end = nullptr;
    EXPECT_FALSE(FindGuiFile(nullptr, &begin, &end));
}

}  // namespace
