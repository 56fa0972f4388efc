#include "streams/store/CInfoStore.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/FileTestSupport.h"
#include "core/winport/ThreadClock.h"
#include "core/netbase/HostResolve.h"
#include "streams/version/ModuleVersionRecord.h"
#include "streams/log/CZvLogFile.h"
#include "streams/store/SystemVariables.h"

namespace {

// A store file under a fresh directory, with a log that records every type.
struct StoreFixture {
    CTestDir dir;
    std::string path = dir / "vxstore.dat";
    std::string logPath = dir / "store.log";
    CZvLogFile log;

    StoreFixture() { log.Setup(0xffffffffu, 0, logPath.c_str(), 1 << 20, nullptr, nullptr, 0, nullptr, nullptr, 0, 0); }

    // A store on the fixture's log with the given system variables, loaded.
    void Load(CInfoStore& store, const std::vector<std::pair<std::string, std::string>>& vars = {}) {
        store.SetLog(&log);
        for (auto& [name, value] : vars)
            store.SystemVariables().Set(name.c_str(), value.c_str(), value.size() + 1);
        store.Load(path.c_str());
    }
    std::string LogText() { return ReadText(logPath); }
};

std::string Get(CInfoStore& store, const char* path) {
    char out[CInfoStore::kValueSize];
    return store.GetValueF(out, "%s", path) ? std::string(out) : std::string("<missing>");
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// The value stored under runtime/message_id in the file on disk.
u32 StoredMessageId(const std::string& path) {
    std::string text = ReadText(path);
    const std::string key = "\n\tmessage_id ";
    size_t at = text.find(key);
    if (at == std::string::npos || text.size() < at + key.size() + 9 || text[at + key.size() + 8] != '\n') return 0;
    return static_cast<u32>(std::stoul(text.substr(at + key.size(), 8), nullptr, 16));
}

TEST(CInfoStore, LoadWritesTheSystemVariablesIntoGlobalAndSavesOnlyWhenAsked) {
    StoreFixture f;
    {
        CInfoStore store;
        f.Load(store, {{"HOSTNAME", "gw.example.org"}, {"BUILDOS", "LINUX64"}, {"Version", "1.0.0.0"}});
        EXPECT_FALSE(Exists(f.path)) << "nothing is written before the first save";
        EXPECT_EQ(Get(store, "global/hostname"), "gw.example.org");
        EXPECT_EQ(Get(store, "GLOBAL/BuildOS"), "LINUX64");
        EXPECT_TRUE(store.SetValueF("Tue, 05 Mar 2024 10:00:00 +0100", "update/%s", "lastcheck"));
        EXPECT_TRUE(store.SetValueF("2", "update/laststatus"));
        EXPECT_TRUE(store.SetValueF("3", "update/laststatus"));
        ASSERT_TRUE(store.SaveIfChanged());
    }
    std::vector<std::string> lines = Lines(ReadText(f.path));
    // The variables come in the table's order; each is a lower-case name
    // indented by one tab.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "<global>");
    std::multiset<std::string> global(lines.begin() + 1, lines.begin() + 4);
    EXPECT_EQ(global, (std::multiset<std::string>{"\thostname gw.example.org", "\tbuildos LINUX64", "\tversion 1.0.0.0"}));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
              (std::vector<std::string>{"</global>", "<update>", "\tlastcheck Tue, 05 Mar 2024 10:00:00 +0100",
                                        "\tlaststatus 3", "</update>"}));

    // Read back; the variables are rewritten in place, not added again.
    CInfoStore again;
    f.Load(again, {{"HOSTNAME", "gw2.example.org"}, {"BUILDOS", "LINUX64"}, {"Version", "1.0.0.1"}});
    EXPECT_EQ(Get(again, "update/laststatus"), "3");
    EXPECT_EQ(Get(again, "update/lastcheck"), "Tue, 05 Mar 2024 10:00:00 +0100");
    EXPECT_EQ(Get(again, "global/hostname"), "gw2.example.org");
    EXPECT_EQ(Get(again, "global/missing"), "<missing>");
    ASSERT_TRUE(again.Save());
    std::string text = ReadText(f.path);
    EXPECT_EQ(Lines(text).size(), 9u) << text;
    EXPECT_NE(text.find("\tversion 1.0.0.1\n"), std::string::npos) << text;
    EXPECT_EQ(f.LogText().find("infostore is not valid"), std::string::npos);
}

TEST(CInfoStore, SaveIfChangedWritesOnlyAfterChanges) {
    StoreFixture f;
    CInfoStore store;
    f.Load(store);
    ASSERT_TRUE(store.SaveIfChanged());
    ASSERT_TRUE(Exists(f.path));
    // A file put in place behind the store's back shows whether it writes.
    WriteText(f.path, "<marker>\n</marker>\n");
    EXPECT_TRUE(store.SaveIfChanged());
    EXPECT_EQ(ReadText(f.path), "<marker>\n</marker>\n");
    store.SetValueF("1", "a/b");
    EXPECT_TRUE(store.SaveIfChanged());
    EXPECT_EQ(ReadText(f.path), "<global>\n</global>\n<a>\n\tb 1\n</a>\n");
}

TEST(CInfoStore, UnbalancedFilesAreDiscardedWithAWarning) {
    struct Case {
        const char* name;
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"unclosed last section", "<update>\n\tlaststatus 0\n</update>\n<virusfound>\n", false},
        {"closing line too many", "<update>\n\tlaststatus 0\n</update>\n</update>\n", false},
        {"balanced", "# comment\n<update>\n\tlaststatus 0\n</update>\n\n", true},
        {"carriage returns", "<update>\r\n\tlaststatus 0\r\n</update>\r\n", true},
    };
    for (const Case& c : cases) {
        StoreFixture f;
        WriteText(f.path, c.text);
        CInfoStore store;
        f.Load(store, {{"BUILDOS", "LINUX64"}});
        bool warned = f.LogText().find("infostore is not valid") != std::string::npos;
        EXPECT_EQ(warned, !c.valid) << c.name << ": " << f.LogText();
        EXPECT_EQ(Get(store, "update/laststatus"), c.valid ? "0" : "<missing>") << c.name;
        EXPECT_EQ(Get(store, "global/buildos"), "LINUX64") << c.name;
        // The next save replaces the damaged file with a sound one.
        ASSERT_TRUE(store.Save()) << c.name;
        std::string saved = ReadText(f.path);
        CMyStringListT check;
        std::istringstream in(saved);
        for (std::string l; std::getline(in, l);)
            check.AddTail(l.c_str());
        EXPECT_EQ(check.CheckTreeBalance(), 0) << c.name << ": " << saved;
        EXPECT_EQ(saved.find('\r'), std::string::npos) << c.name;
    }
}

// A store that cannot be read is renamed aside with a time suffix, never
// written over, and the store starts empty with a warning.
TEST(CInfoStore, UnreadableStoreIsKeptAsideAndTheStoreStartsEmpty) {
    struct Case {
        const char* name;
        std::string text;  // "<dir>": a directory in the file's place
    };
    const Case cases[] = {
        {"truncated", "<global>\n\tbuildos LINUX64\n</global>\n<update>\n\tlaststatus 0\n\t<de"},
        {"binary", std::string("<update>\n\tlaststatus 0\n</update>\n\x7f" "ELF\0\0\x01\n", 41)},
        {"control bytes", "\x1b[2J\x01\x02 garbage \x03\n\x04\x05\n"},
        {"plain text", "laststatus 0\nsome notes an editor saved here\n"},
        {"directory", "<dir>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        if (c.text == "<dir>") {
            ASSERT_EQ(mkdir(f.path.c_str(), 0700), 0);
        } else {
            WriteText(f.path, c.text);
        }
        CInfoStore store;
        f.Load(store, {{"BUILDOS", "LINUX64"}});
        EXPECT_NE(f.LogText().find("infostore is not valid: '" + f.path + "' kept as '" + f.path + "."),
                  std::string::npos)
            << f.LogText();
        EXPECT_EQ(Get(store, "update/laststatus"), "<missing>");
        EXPECT_EQ(Get(store, "global/buildos"), "LINUX64");
        // The old content is kept under the new name; the store saves anew.
        std::string aside;
        for (const auto& e : std::filesystem::directory_iterator(f.dir.Path()))
            if (e.path().filename().string().rfind("vxstore.dat.", 0) == 0) aside = e.path().string();
        ASSERT_FALSE(aside.empty());
        EXPECT_EQ(aside.size(), f.path.size() + 16) << aside;
        if (c.text != "<dir>") {
            EXPECT_EQ(ReadText(aside), c.text);
        }
        ASSERT_TRUE(store.Save());
        EXPECT_EQ(ReadText(f.path).rfind("<global>\n", 0), 0u);
    }
}

// A save cut short leaves "vxstore.dat.<pid>.tmp" behind: the next start
// removes it, and only it.
TEST(CInfoStore, StaleTemporaryFilesAreRemovedAtLoad) {
    StoreFixture f;
    const std::vector<std::string> stale = {f.path + ".12345.tmp", f.path + ".1.tmp"};
    const std::vector<std::string> kept = {f.path + ".x.tmp", f.path + ".12345.tmp.keep", f.dir / "other.dat.1.tmp"};
    for (const std::string& name : stale) WriteText(name, "<global>\n</global>\n");
    for (const std::string& name : kept) WriteText(name, "x");
    CInfoStore store;
    f.Load(store);
    for (const std::string& name : stale) EXPECT_FALSE(std::filesystem::exists(name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(name)) << name;
}

// A service killed while it saves the store: the file it leaves is always a
// whole store (every value of one save, the status among them), and the
// temporary file of the cut save is gone once the store is loaded again.
TEST(CInfoStore, AKillDuringASaveLeavesAWholeStore) {
    StoreFixture f;
    const std::string temp = f.path + ".";
    for (int kill = 0; kill < 4; kill++) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CInfoStore store;
            store.Load(f.path.c_str());
            // Saves that take a while: each one many values of one round.
            for (int round = 1;; round++) {
                for (int i = 0; i < 1000; i++)
                    store.SetValueF(std::to_string(round).c_str(), "pad/v%d", i);
                store.SetValueF(std::to_string(round).c_str(), "update/laststatus");
                store.Save();
            }
        }
        // Killed while a save writes its temporary file, after more saves
        // each time.
        auto writing = [&] {
            for (const auto& e : std::filesystem::directory_iterator(f.dir.Path()))
                if (e.path().string().rfind(temp, 0) == 0 && e.path().extension() == ".tmp") return true;
            return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int seen = 0, was = 0; std::chrono::steady_clock::now() < deadline;) {
            const int is = writing() ? 1 : 0;
            if (is > was && ++seen > kill) break;
            was = is;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);

        CInfoStore store;
        f.Load(store);
        const std::string round = Get(store, "update/laststatus");
        if (std::filesystem::exists(f.path)) {
            ASSERT_NE(round, "<missing>");
            for (int i = 0; i < 1000; i += 111) EXPECT_EQ(Get(store, ("pad/v" + std::to_string(i)).c_str()), round) << i;
        }
        for (const auto& e : std::filesystem::directory_iterator(f.dir.Path()))
            EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
}

// Without a path there is nothing to write to: the save fails.
TEST(CInfoStore, SaveWithoutAPathFails) {
    CInfoStore store;
    store.Load("");
    store.SetValueF("1", "a/b");
    EXPECT_FALSE(store.Save());
    EXPECT_FALSE(store.SaveIfChanged());
}

// Runs fn with writes to regular files capped at limit bytes (they fail with
// EFBIG beyond it).
template <class F>
void WithFileSizeLimit(rlim_t limit, F fn) {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit capped = old;
    capped.rlim_cur = limit;
    sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
    fn();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
}

TEST(CInfoStore, AFailedSaveKeepsTheOldFileAndStaysUnsaved) {
    StoreFixture f;
    CInfoStore store;
    f.Load(store);
    store.SetValueF("old", "state/value");
    ASSERT_TRUE(store.Save());
    const std::string before = ReadText(f.path);

    store.SetValueF(std::string(4000, 'x').c_str(), "state/value");
    WithFileSizeLimit(1024, [&] { EXPECT_FALSE(store.SaveIfChanged()); });
    EXPECT_EQ(ReadText(f.path), before);
    // No half-written temporary file is left behind.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(f.dir.Path())) {
        entries++;
        std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "vxstore.dat" || name == "store.log") << name;
    }
    EXPECT_EQ(entries, 2);

    // The change still counts as unsaved: the next chance writes it.
    EXPECT_TRUE(store.SaveIfChanged());
    EXPECT_NE(ReadText(f.path).find(std::string(4000, 'x')), std::string::npos);

    // A store file that cannot be replaced (a directory put in its place
    // after the load; one there at the load is kept aside instead).
    StoreFixture g;
    CInfoStore other;
    g.Load(other);
    ASSERT_EQ(mkdir(g.path.c_str(), 0700), 0);
    other.SetValueF("1", "a/b");
    EXPECT_FALSE(other.Save());
    EXPECT_FALSE(other.SaveIfChanged());
}

TEST(CInfoStore, OpenSectionTakesRelativeNamesForwardOnly) {
    StoreFixture f;
    WriteText(f.path, "<stats>\n\tb 1\n\ta 1\n</stats>\n");
    CInfoStore store;
    f.Load(store);
    ASSERT_TRUE(store.OpenNodeF(1, "stats"));
    EXPECT_TRUE(store.SetValueF("2", "%s", "b"));
    EXPECT_TRUE(store.SetValueF("2", "a"));
    // "b" stands behind the cursor now: it gets a second line.
    EXPECT_TRUE(store.SetValueF("3", "b"));
    EXPECT_TRUE(store.SetValueF("new", "c"));
    store.CloseNode();
    ASSERT_TRUE(store.OpenNodeF(2, "deep/er"));
    EXPECT_TRUE(store.SetValueF("x", "v"));
    store.CloseNode();
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(ReadText(f.path), "<stats>\n\tb 2\n\ta 2\n\tb 3\n\tc new\n</stats>\n<global>\n</global>\n"
                                "<deep>\n\t<er>\n\t\tv x\n\t</er>\n</deep>\n");
}

TEST(CInfoStore, OtherThreadsWaitWhileASectionIsOpen) {
    StoreFixture f;
    CInfoStore store;
    f.Load(store);
    ASSERT_TRUE(store.OpenNodeF(1, "mine"));
    std::atomic<bool> done{false};
    std::thread other([&] {
        store.SetValueF("theirs", "other/x");
        done = true;
    });
    // The other thread must not write while the section is open; give it
    // ample time to show that it waits.
    for (int i = 0; i < 50 && !done; i++)
        Sleep(10);
    EXPECT_FALSE(done.load()) << "a write got past an open section";
    EXPECT_TRUE(store.SetValueF("mine", "y"));
    store.CloseNode();
    other.join();
    EXPECT_EQ(Get(store, "other/x"), "theirs");
    EXPECT_EQ(Get(store, "mine/y"), "mine");
    EXPECT_EQ(Get(store, "mine/x"), "<missing>");
}

// A store file of about lines lines: the virusfound sections with the given
// numbers of value lines, then a filler section.
std::string TrimFixture(const std::vector<int>& sections, int lines) {
    std::string text = "<global>\n\tbuildos LINUX64\n</global>\n<virusfound>\n";
    int count = 4;
    for (size_t i = 0; i < sections.size(); i++) {
        text += "\t<v" + std::to_string(i) + ">\n";
        for (int k = 0; k < sections[i]; k++)
            text += "\t\tfile" + std::to_string(k) + " EICAR\n";
        text += "\t</v" + std::to_string(i) + ">\n";
        count += sections[i] + 2;
    }
    text += "</virusfound>\n<filler>\n";
    count += 2;
    for (int k = 0; count < lines - 1; k++, count++)
        text += "\tf" + std::to_string(k) + " 1\n";
    text += "</filler>\n";
    return text;
}

TEST(CInfoStore, TrimmingDropsTheOldestVirusSections) {
    struct Case {
        const char* name;
        std::vector<int> sections;
        std::vector<std::string> kept;  // empty: virusfound is gone
    };
    const Case cases[] = {
        {"twelve small sections: nine stay", std::vector<int>(12, 3),
         {"v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11"}},
        {"a huge oldest section: 1600 lines reached",
         [] {
             std::vector<int> s(12, 2);
             s[0] = 18600;
             return s;
         }(),
         {"v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11"}},
        {"nine sections: all of virusfound goes", std::vector<int>(9, 3), {}},
    };
    for (const Case& c : cases) {
        StoreFixture f;
        // Three lines below the limit; the new section reaches it.
        WriteText(f.path, TrimFixture(c.sections, static_cast<int>(CInfoStore::kLineLimit) - 3));
        CInfoStore store;
        f.Load(store);
        ASSERT_EQ(static_cast<i64>(store.Lines().count), CInfoStore::kLineLimit - 3) << c.name;
        ASSERT_TRUE(store.SetValueF("1", "runtime/trigger")) << c.name;
        CMyStringListT names;
        store.Lines().ListTreeSectionsF(&names, "virusfound/*");
        std::vector<std::string> kept;
        for (auto* n = names.head; n; n = n->next)
            kept.push_back(n->Text());
        EXPECT_EQ(kept, c.kept) << c.name;
        EXPECT_EQ(store.Lines().FindTreeValueF("virusfound/v0/file0"), nullptr) << c.name;
        CMyStringListT top;
        store.Lines().ListTreeSectionsF(&top, "*");
        bool hasVirusfound = false;
        for (auto* n = top.head; n; n = n->next)
            hasVirusfound = hasVirusfound || strcmp(n->Text(), "virusfound") == 0;
        EXPECT_EQ(hasVirusfound, !c.kept.empty()) << c.name;
        EXPECT_EQ(Get(store, "runtime/trigger"), "1") << c.name;
        EXPECT_EQ(Get(store, "filler/f0"), "1") << c.name;
        EXPECT_NE(f.LogText().find("TrimmStore 20000 > 20000"), std::string::npos) << c.name << ": " << f.LogText();
    }
}

TEST(CInfoStore, MessageIdsStartRandomAndContinueAfterARestart) {
    StoreFixture f;
    u32 first;
    {
        CInfoStore store;
        f.Load(store);
        first = store.MessageIds().Next();
        // The file covers the first block before the identity is handed out.
        EXPECT_EQ(StoredMessageId(f.path), first + 512) << ReadText(f.path);
        for (int i = 1; i < 300; i++)
            ASSERT_EQ(store.MessageIds().Next(), first + i);
        EXPECT_EQ(StoredMessageId(f.path), first + 768);
    }
    CInfoStore restarted;
    f.Load(restarted);
    EXPECT_EQ(restarted.MessageIds().Next(), first + 768);
}

TEST(CInfoStore, MessageIdsWrapAroundTheirRange) {
    StoreFixture f;
    WriteText(f.path, "<runtime>\n\tmessage_id fffffe80\n</runtime>\n");
    CInfoStore store;
    f.Load(store);
    for (u32 i = 0; i < 1024; i++)
        ASSERT_EQ(store.MessageIds().Next(), 0xfffffe80u + i) << i;
    u32 stored = StoredMessageId(f.path);
    EXPECT_EQ(stored, 0xfffffe80u + 1024 + 256);
    CInfoStore restarted;
    f.Load(restarted);
    EXPECT_EQ(restarted.MessageIds().Next(), stored);
}

TEST(CInfoStore, MessageIdsStayUniqueAndCoveredWithEightThreads) {
    StoreFixture f;
    WriteText(f.path, "<runtime>\n\tmessage_id 00001000\n</runtime>\n");
    constexpr int kThreads = 8;
    constexpr int kPerThread = 1500;
    std::vector<std::vector<u32>> ids(kThreads);
    std::atomic<int> uncovered{0};
    {
        CInfoStore store;
        f.Load(store);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; i++) {
                    u32 id = store.MessageIds().Next();
                    ids[t].push_back(id);
                    // Were the process to die now, a restart would begin at
                    // the stored value: it must lie above this identity.
                    if (i % 16 == 0 && static_cast<i32>(StoredMessageId(f.path) - id) <= 0) uncovered++;
                }
            });
        for (auto& th : threads)
            th.join();
    }
    std::set<u32> all;
    for (auto& v : ids)
        all.insert(v.begin(), v.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread)) << "an identity was handed out twice";
    EXPECT_EQ(*all.begin(), 0x1000u);
    EXPECT_EQ(*all.rbegin(), 0x1000u + kThreads * kPerThread - 1) << "identities are consecutive";
    EXPECT_EQ(uncovered.load(), 0);

    CInfoStore restarted;
    f.Load(restarted);
    EXPECT_GT(restarted.MessageIds().Next(), *all.rbegin());
}

// Answers every name look-up with "localhost" only, so no query leaves the
// machine and the short host name stays.
int NoLookup(const char*, struct hostent*, char*, size_t, struct hostent** result, int* hostError) {
    *result = nullptr;
    *hostError = HOST_NOT_FOUND;
    return 0;
}

TEST(CInfoStore, SystemVariablesDescribeThisHostAndProgram) {
    HostLookupFn old = SetHostLookup(NoLookup);
    StoreFixture f;
    CInfoStore store;
    SetSystemVariables(store.SystemVariables());
    SetHostLookup(old);
    f.Load(store);

    char host[256] = "";
    if (gethostname(host, sizeof host) != 0) strcpy(host, "localhost");
    EXPECT_EQ(Get(store, "global/hostname"), host);
    EXPECT_STREQ(GetSystemHostName(), host);
    EXPECT_EQ(Get(store, "global/version"), zorvek_versionsinfo.secondText);
    EXPECT_EQ(Get(store, "global/buildos"), "LINUX64");
    char self[1024];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    EXPECT_EQ(Get(store, "global/modulepath"), self);
    // The kernel release's first four numbers, as uname reports it.
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    std::string want = "Linux";
    const char* p = u.release;
    for (int i = 0; i < 4; i++) {
        while (*p && !isdigit(static_cast<unsigned char>(*p)))
            p++;
        unsigned long number = 0;
        while (isdigit(static_cast<unsigned char>(*p)))
            number = number * 10 + static_cast<unsigned long>(*p++ - '0');
        want += (i ? "." : " ") + std::to_string(number);
    }
    want += " x64";
    EXPECT_EQ(Get(store, "global/os"), want) << u.release;

    ASSERT_TRUE(store.Save());
    std::string text = ReadText(f.path);
    for (const char* name : {"hostname", "version", "buildos", "os", "modulepath"})
        EXPECT_NE(text.find(std::string("\n\t") + name + " " + Get(store, (std::string("global/") + name).c_str()) + "\n"),
                  std::string::npos)
            << name << text;
}

} // namespace
