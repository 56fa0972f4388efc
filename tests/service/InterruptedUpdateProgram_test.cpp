// A package install (or roll-back) that a kill cut short is settled by the
// service's next start from the install journal, before it loads anything
// of the installation: a committed one is completed, a prepared one rolled
// back, and the journal and temporary files are gone; a journal that cannot
// be read is left alone and warned about.

#include <algorithm>

#include "support/ServiceProgram.h"

namespace {

std::string Journal(const std::string& state, const std::vector<std::pair<std::string, std::string>>& records) {
    std::string text = "ZVUPJOURNAL " + state + "\n";
    for (const auto& [suffix, name] : records) text += suffix + "\t" + name + std::string(1, '\0');
    return text;
}

// The names in dir of the files the cases put there (the tree's engine
// files aside).
std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("a.dat", 0) == 0 || name.rfind("b.dat", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(InterruptedUpdateProgram, TheNextStartSettlesTheInstallBeforeLoading) {
    const std::string a = "0123456789abcdef", b = "fedcba9876543210";
    struct Case {
        const char* what;
        std::string journal;
        // Files of zorvekq7/ before the start, and after it.
        std::vector<std::pair<std::string, std::string>> before, after;
        const char* logged;
        bool journalStays;
    } cases[] = {
        {"committed, a renamed, b not yet",
         Journal("commit", {{a, "zorvekq7/a.dat"}, {b, "zorvekq7/b.dat"}}),
         {{"a.dat", "new a"}, {"b.dat", "old b"}, {"b.dat." + b, "new b"}},
         {{"a.dat", "new a"}, {"b.dat", "new b"}},
         "Interrupted installation completed.", false},
        {"prepared, temporary files half written",
         Journal("prepare", {{"", "zorvekq7/a.dat"}, {"", "zorvekq7/b.dat"}}),
         {{"a.dat", "old a"}, {"b.dat", "old b"}, {"a.dat." + a, "new"}, {"b.dat." + b, "ne"}},
         {{"a.dat", "old a"}, {"b.dat", "old b"}},
         "Interrupted installation rolled back.", false},
        {"a journal that cannot be read",
         Journal("maybe", {{a, "zorvekq7/a.dat"}}),
         {{"a.dat", "old a"}, {"a.dat." + a, "new a"}},
         {{"a.dat", "old a"}, {"a.dat." + a, "new a"}},
         "Interrupted installation could not be finished.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstallTree tree;
        fs::create_directories(tree.dir.path / "zorvekq7");
        fs::create_directories(tree.dir.path / "update");
        for (const auto& [name, text] : c.before) InstallTree::WriteText(tree.dir.path / "zorvekq7" / name, text);
        InstallTree::WriteText(tree.dir.path / "update" / "install.journal", c.journal);

        Child service;
        StartIsolated(&service, "/", false);
        ASSERT_TRUE(service.WaitFor("Startup ZORVEK Kestrane...")) << service.text;
        EXPECT_NE(service.text.find(c.logged), std::string::npos) << service.text;
        std::vector<std::string> names;
        for (const auto& [name, text] : c.after) {
            names.push_back(name);
            EXPECT_EQ(tree.Read(("zorvekq7/" + name).c_str()), text) << name;
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(FilesIn(tree.dir.path / "zorvekq7"), names);
        EXPECT_EQ(fs::exists(tree.dir.path / "update" / "install.journal"), c.journalStays);
        kill(service.pid, SIGTERM);
        service.WaitExit();
    }
}

}  // namespace
