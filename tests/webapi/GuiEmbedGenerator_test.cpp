// The build step that embeds the administration GUI, run on small fixture
// directories: the served set must equal the path list, the language
// fragments merge into one file, and every fault fails with its name.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/CommandOutput.h"
#include "support/SourceDir.h"

namespace fs = std::filesystem;

namespace {

// Runs the Python generator on a throwaway GUI tree and checks what it writes or how it refuses.
// SetUp lays down a tree that is valid as it stands, Run hands its folders and lists to the script
// and collects exit status and printed text, and Read fetches results from out/. One test takes
// the valid tree unchanged; the other applies one fault per case, so a failure points at that
// fault. Everything hangs off root, which SetUp must set first.
class GuiEmbedGenerator : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, so the name has to be a writable array, not a
        // string literal.
        char pattern[] = "/tmp/vxguigenXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // A small GUI: two own files, two fragments, one library file.
        Write("gui/index.html", "<html>index</html>");
        Write("gui/views/conf/wccp.html", "<zv-section></zv-section>");
        Write("gui/langs/strings/core.json", R"({"de": {"a": "A-de"}, "en": {"a": "A-en"}})");
        Write("gui/langs/strings/views.json", R"({"de": {"b": {"c": "C-de"}}, "en": {"b": {"c": "C-en"}}})");
        Write("modules/lib/dist/lib.min.js", "var lib;");
        Write("libraries.txt", "# served <- module\ncomponents/lib/lib.min.js <- lib/dist/lib.min.js\n");
        // Three kinds of source meet in this list: files below gui/, the library file mapped in
        // libraries.txt, and langs/strings.json, which has no file of its own and must be merged
        // from the two fragments.
        Write("paths.txt", "index.html\nviews/conf/wccp.html\nlangs/strings.json\ncomponents/lib/lib.min.js\n");
    }
    void TearDown() override { fs::remove_all(root); }

    // Missing folders are created on the way, so a case may add a file where the base tree has no
    // folder, such as gui/components/lib/. The temporary stream closes at the end of its
    // statement, so the text is complete before the generator starts.
    void Write(const std::string& relative, const std::string& text) {
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string Read(const std::string& relative) {
        std::ifstream f(root / relative, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Runs the generator; its exit status and what it printed.
    int Run(std::string* output) {
        // The shell joins stderr to stdout, so a message is found in output whichever stream the
        // script prints it to.
        const std::string command = std::string(VxPython()) + " " + VxSourcePath("tools/webgui/embed_gui.py") +
                                    " --source " + (root / "gui").string() + " --libraries " +
                                    (root / "libraries.txt").string() + " --node-modules " +
                                    (root / "modules").string() + " --paths " + (root / "paths.txt").string() +
                                    " --out " + (root / "out").string() + " 2>&1";
        return RunCommandOutput(command, output);
    }

    fs::path root;
};

TEST_F(GuiEmbedGenerator, BuildsTheBlobLookupAndMergedTexts) {
    std::string output;
    ASSERT_EQ(Run(&output), 0) << output;
    // The merged texts, read back by Python's json module.
    std::string merged;
    // One value is taken from each fragment, the second a nested one, and the sorted top-level
    // keys show that only the two languages came through.
    ASSERT_EQ(RunCommandOutput(std::string(VxPython()) + " -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                                         "print(d[\"de\"][\"a\"], d[\"en\"][\"b\"][\"c\"], sorted(d))' " +
                                   (root / "out/strings.json").string(),
                               &merged),
              0);
    EXPECT_EQ(merged, "A-de C-en ['de', 'en']\n");
    // The manifest names every served path with its source; the blob holds
    // their bytes.
    const std::string manifest = Read("out/gui_manifest.txt");
    // The tab after each name pins the end of the path column, so a longer name such as
    // index.htmlx would not match.
    for (const char* line : {"components/lib/lib.min.js\t", "index.html\t", "langs/strings.json\t",
                             "views/conf/wccp.html\t"})
        EXPECT_NE(manifest.find(line), std::string::npos) << line << " in " << manifest;
    EXPECT_NE(manifest.find((root / "modules/lib/dist/lib.min.js").string()), std::string::npos) << manifest;
    const std::string blob = Read("out/gui_blob.bin");
    EXPECT_NE(blob.find("<html>index</html>"), std::string::npos);
    EXPECT_NE(blob.find("var lib;"), std::string::npos);
    const std::string lookup = Read("out/GuiFiles.cpp");
    EXPECT_NE(lookup.find("bool FindGuiFile(const char* path, const u8** begin, const u8** end)"), std::string::npos);
    EXPECT_NE(Read("out/GuiBlob.S").find(".incbin \"" + (root / "out/gui_blob.bin").string() + "\""),
              std::string::npos);
}

TEST_F(GuiEmbedGenerator, FaultsFailTheBuildWithTheirNames) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // relative path -> contents ("" removes)
        const char* message;
    };
    // Each message is a part of the expected output. With "de" holding x and y but "en" only x,
    // the name reported is y; a nested key is reported by its dotted path, so p inside n becomes
    // n.p.
    const Case cases[] = {
        {"missing file", {{"gui/views/conf/wccp.html", ""}}, "missing GUI file (no source): views/conf/wccp.html"},
        {"extra file", {{"gui/views/conf/extra.html", "x"}}, "gui/views/conf/extra.html): views/conf/extra.html"},
        {"key twice across fragments",
         {{"gui/langs/strings/more.json", R"({"de": {"a": "x"}, "en": {"a": "y"}})"}},
         "more.json: key \"a\" is already defined in core.json"},
        {"key in one language only",
         {{"gui/langs/strings/more.json", R"({"de": {"x": "1", "y": "2"}, "en": {"x": "1"}})"}},
         "keys in \"de\" but missing in \"en\": y"},
        {"nested key in one language only",
         {{"gui/langs/strings/more.json", R"({"de": {"n": {"p": "1"}}, "en": {"n": {"q": "1"}}})"}},
         "keys in \"de\" but missing in \"en\": n.p"},
        {"key twice in one fragment",
         {{"gui/langs/strings/more.json", R"({"de": {"z": "1", "z": "2"}, "en": {"z": "1"}})"}},
         "more.json: key \"z\" is defined twice"},
        {"fragment not JSON", {{"gui/langs/strings/more.json", "{\"de\": "}}, "more.json: not valid JSON"},
        {"fragment with a third language",
         {{"gui/langs/strings/more.json", R"({"de": {}, "en": {}, "fr": {}})"}},
         "more.json: must be an object with exactly the members \"de\" and \"en\""},
        {"merged file also given as a source", {{"gui/langs/strings.json", "{}"}},
         "langs/strings.json: two sources"},
        {"library file missing", {{"modules/lib/dist/lib.min.js", ""}}, "library file"},
        {"own file and library for one path", {{"gui/components/lib/lib.min.js", "x"}},
         "components/lib/lib.min.js: two sources"},
        {"no fragments", {{"gui/langs/strings/core.json", ""}, {"gui/langs/strings/views.json", ""}},
         "missing GUI file (no source): langs/strings.json"},
    };
    for (const Case& c : cases) {
        // Every case needs the valid tree back and no out/ left by the case before. gtest has
        // already called SetUp once and calls TearDown after the body, so the calls here pair up
        // and the last tree is removed too.
        TearDown();
        SetUp();
        for (const auto& [path, text] : c.files) {
            if (text.empty())
                fs::remove(root / path);
            else
                Write(path, text);
        }
        std::string output;
        EXPECT_NE(Run(&output), 0) << c.name;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.name << ": " << output;
        // No lookup source may exist after a fault. Since the tree is fresh, a file found here
        // could only come from the failed run.
        EXPECT_FALSE(fs::exists(root / "out/GuiFiles.cpp")) << c.name;
    }
}

}  // namespace
