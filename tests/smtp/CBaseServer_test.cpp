// The relay's queue servers: a pass takes the due "wait" files of its queue
// up to the configured limit, renames them to the working state and hands
// each to an item; finished items wake the server for the next file; idle
// items are asked to stop and reaped.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SmtpTestSupport.h"
#include "core/sync/FEvent.h"
#include "core/sync/WinportStore.h"
#include "service/main/Main.h"
#include "smtp/server/CBaseServer.h"
#include "smtp/server/CBaseServerItem.h"
#include "smtp/spool/SpoolFileName.h"
#include "smtp/spool/SpoolFiles.h"

namespace {

using smtptest::ListFiles;
using smtptest::SpoolDirTest;

// Items run Process() on their own threads while the test thread polls, so appends and the size
// checks in Taken() go through this lock.
std::mutex g_lock;
std::vector<std::string> g_taken;  // "<path>|<first bytes of the file>"
// Has to stay set once set: a single Set() lets through the items now holding and those created
// later. Its state carries over from test to test, so a test that starts a server sets or resets
// it first.
FEvent g_release{1};

// Holds its file until released (or asked to stop).
class HoldingItem : public CBaseServerItem {
public:
    // The item takes over fd and closes it in its destructor. The base class gets kSender even
    // when a scanner server creates the item.
    HoldingItem(FEvent* wake, i32 fd, const char* path) : CBaseServerItem(wake, kSender), m_fd(fd), m_path(path) {}
    ~HoldingItem() override { close(m_fd); }
    void Process() override {
        char head[16] = {};
        // Reads at offset 0 without moving the file position. At most 15 bytes are kept, so
        // contents that a test compares whole must fit in that.
        const ssize_t n = pread(m_fd, head, sizeof head - 1, 0);
        {
            std::lock_guard<std::mutex> hold(g_lock);
            // A failed read gives n = -1, which would turn into a huge length; it is recorded as
            // empty content instead.
            g_taken.push_back(m_path + "|" + std::string(head, n > 0 ? n : 0));
        }
        // Wait() returns 0 once released. Until then the stop event is checked after each 50 ms
        // wait, so Stop() need not wait for a release; an item stopped this way leaves its file in
        // the queue.
        while (g_release.Wait(50) == 0)
            if (WaitForSingleObject(GetStopEvent(), 0) == 0) return;
        // Comes well after the entry in g_taken, so a test that needs the directory empty has to
        // wait for that separately.
        unlink(m_path.c_str());
    }

private:
    i32 m_fd;
    std::string m_path;
};

class TestServer : public CBaseServer {
public:
    TestServer(u32 kind, FEvent* work) : CBaseServer(kind, work) {}
    CBaseServerItem* CreateItem(i32 fd, const char* path, const SpoolFileName&) override {
        // Handing m_newWork to the item as its wake event is what lets a finished item call the
        // server back for the next file.
        return new HoldingItem(m_newWork, fd, path);
    }
};

size_t Taken() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_taken.size();
}

// Polls every 10 ms for about 20 s, then checks one last time. Conditions with == also fail if the
// count overshoots between two polls.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class QueueServer : public SpoolDirTest {
protected:
    std::string AddFile(const std::string& directory, int yearsAhead, const char* content, const char* state = "wait") {
        SpoolFileName name;
        name.SetNow(state);
        // A whole year ahead cannot fall due during a test. The sum is an int, hence the cast back
        // to the field's type.
        name.time.wYear = static_cast<decltype(name.time.wYear)>(name.time.wYear + yearsAhead);
        FString_G text;
        name.Format(text);
        // The directory must end in a slash, since the name is appended directly.
        const std::string path = directory + text.CStr();
        smtptest::WriteFile(path, content);
        return path;
    }
};

TEST_F(QueueServer, TakesDueFilesUpToTheLimitAndMoreWhenItemsEnd) {
    InstallConfig("<smtp>\n<send>\nmax_connections 2\n</send>\n</smtp>\n");
    g_taken.clear();
    g_release.Reset();
    for (const char* content : {"one", "two", "three"}) AddFile(Out(), 0, content);
    const std::string later = AddFile(Out(), 1, "later");
    const std::string elsewhere = AddFile(Scan(), 0, "scan queue");
    // Ends in .wait but does not parse as a spool name, so it must still be there at the end.
    smtptest::WriteFile(Out() + "notes.wait", "not a spool name");
    FEvent work{0};
    TestServer server(CBaseServer::kSender, &work);
    ASSERT_EQ(server.Start(), 1);
    ASSERT_TRUE(WaitFor([] { return Taken() == 2; }));
    // Gives a third item, if one were wrongly started, time to show up in g_taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Taken(), 2u) << "the limit holds the third file back";
    size_t sending = 0;
    // The size check comes first because size() - 5 would wrap around for a shorter name and make
    // substr throw.
    for (const std::string& f : ListFiles(Out())) sending += f.size() > 5 && f.substr(f.size() - 5) == ".send";
    EXPECT_EQ(sending, 2u);
    for (const std::string& t : g_taken) {
        EXPECT_NE(t.find(".send|"), std::string::npos) << t;
        EXPECT_EQ(t.rfind(Out(), 0), 0u) << t;
    }
    g_release.Set();
    ASSERT_TRUE(WaitFor([] { return Taken() == 3; }));
    ASSERT_TRUE(WaitFor([&] { return ListFiles(Out()).size() == 2; }));
    EXPECT_EQ(ListFiles(Out()), (std::vector<std::string>{later.substr(Out().size()), "notes.wait"}));
    EXPECT_TRUE(std::filesystem::exists(elsewhere)) << "a sender never takes scan/ files";
    server.Stop();
    const std::string log = MailLog();
    EXPECT_NE(log.find("SenderServ   : Start"), std::string::npos) << log;
    EXPECT_NE(log.find("SenderServ   : Abort"), std::string::npos) << log;
}

TEST_F(QueueServer, ScannerTakesRetryFilesAloneBeforeWaitingOnes) {
    InstallConfig("");
    g_taken.clear();
    g_release.Reset();
    AddFile(Scan(), 0, "first wait");
    // Placed between the two waiting files, so being taken first cannot come from the order of
    // creation.
    AddFile(Scan(), 0, "retry", "scan-retry");
    AddFile(Scan(), 0, "second wait");
    g_main.GetEngineLoadedEvent().Set();
    FEvent work{0};
    TestServer server(CBaseServer::kScanner, &work);
    ASSERT_EQ(server.Start(), 1);
    ASSERT_TRUE(WaitFor([] { return Taken() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(Taken(), 1u) << "nothing beside the retry file";
    EXPECT_NE(g_taken[0].find(".scan|retry"), std::string::npos) << g_taken[0];
    g_release.Set();
    ASSERT_TRUE(WaitFor([] { return Taken() == 3; }));
    for (size_t i = 1; i < 3; ++i) EXPECT_NE(g_taken[i].find(".scan|"), std::string::npos) << g_taken[i];
    server.Stop();
}

// The content of every file taken so far, with how often it was taken.
std::map<std::string, int> TakenContents() {
    std::lock_guard<std::mutex> hold(g_lock);
    std::map<std::string, int> seen;
    // Entries are "<path>|<content>": "/out/x.send|mail 7" counts under "mail 7". Tests need
    // distinct contents to tell files apart.
    for (const std::string& t : g_taken) ++seen[t.substr(t.find('|') + 1)];
    return seen;
}

// Queues a file the way the relay does: written in in/, then moved into
// the queue, which counts it in.
void QueueByMove(const std::string& inDirectory, int target, const char* content) {
    SpoolFileName name;
    name.SetNow("msg");
    FString_G path;
    // Format() appends to the string, so the directory goes in first.
    path.AssignCStr(inDirectory.c_str());
    name.Format(path);
    smtptest::WriteFile(path.CStr(), content);
    // Only the state changes; the time stays that of SetNow(), so the file is due at once.
    name.SetState(target == kSpoolToScan ? "scan-retry" : "wait");
    // A failed ASSERT leaves only this helper, not the calling test, which then fails at its next
    // wait.
    ASSERT_EQ(MoveSpoolFile(path.CStr(), target, &name), 1);
}

TEST_F(QueueServer, AFullQueueIsTakenOnceEachWithoutAListingPerFinishedItem) {
    InstallConfig("<smtp>\n<send>\nmax_connections 4\n</send>\n</smtp>\n");
    g_taken.clear();
    g_release.Set();  // every item finishes at once and wakes the server
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i) AddFile(Out(), 0, ("mail " + std::to_string(i)).c_str());
    FEvent work{0};
    TestServer server(CBaseServer::kSender, &work);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(server.Start(), 1);
    ASSERT_TRUE(WaitFor([] { return Taken() == kFiles; })) << Taken();
    ASSERT_TRUE(WaitFor([&] { return ListFiles(Out()).empty(); }));
    // Whole seconds, rounded down: a run of 12.9 s counts as 12 and allows 3 + 12 / 5 = 5
    // listings.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    server.Stop();
    const std::map<std::string, int> seen = TakenContents();
    // 400 distinct contents, each taken once, rule out both a skipped file and one handed out
    // twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kFiles));
    for (const auto& [content, times] : seen) EXPECT_EQ(times, 1) << content;
    // One listing finds them all; more come only from the 5 s poll (and
    // the last, empty one), never one per finished item.
    EXPECT_LE(server.ListingCount(), 3u + static_cast<u32>(seconds / 5)) << "over " << seconds << " s";
}

TEST_F(QueueServer, FilesQueuedWhileTheListIsInUseAreTakenToo) {
    InstallConfig("<smtp>\n<send>\nmax_connections 1\n</send>\n</smtp>\n");
    g_taken.clear();
    g_release.Reset();
    AddFile(Out(), 0, "first");
    AddFile(Out(), 0, "second");
    FEvent work{0};
    TestServer server(CBaseServer::kSender, &work);
    ASSERT_EQ(server.Start(), 1);
    ASSERT_TRUE(WaitFor([] { return Taken() == 1; }));
    const u32 listings = server.ListingCount();
    // Counted in while "second" still waits on the kept list.
    QueueByMove(In(), kSpoolToOut, "moved in");
    work.Set();
    g_release.Set();
    ASSERT_TRUE(WaitFor([] { return Taken() == 3; }));
    EXPECT_GE(server.ListingCount(), listings + 1) << "the arrival brings a listing once the list ran dry";
    // Put in by hand, uncounted: the poll finds it.
    AddFile(Out(), 0, "by hand");
    ASSERT_TRUE(WaitFor([] { return Taken() == 4; }));
    // A retry file waits for its time, then is taken.
    const std::string later = AddFile(Out(), 0, "retry");
    SpoolFileName name;
    // Parse() takes the bare name, so the directory is cut off first.
    ASSERT_TRUE(name.Parse(later.substr(Out().size()).c_str()));
    const time_t due = time(nullptr) + 2;
    struct tm local = {};
    localtime_r(&due, &local);
    // Every field is rewritten because two seconds ahead may cross midnight or New Year. tm_mon
    // counts from 0 and tm_year from 1900, so 11 and 125 become 12 and 2025.
    name.time.wHour = static_cast<u16>(local.tm_hour);
    name.time.wMinute = static_cast<u16>(local.tm_min);
    name.time.wSecond = static_cast<u16>(local.tm_sec);
    name.time.wDay = static_cast<u16>(local.tm_mday);
    name.time.wMonth = static_cast<u16>(local.tm_mon + 1);
    name.time.wYear = static_cast<u16>(local.tm_year + 1900);
    ASSERT_EQ(MoveSpoolFile(later.c_str(), kSpoolToSameDirectory, &name), 1);
    work.Set();
    ASSERT_TRUE(WaitFor([] { return Taken() == 5; }));
    EXPECT_GE(time(nullptr), due) << "taken before its time";
    server.Stop();
    const std::map<std::string, int> seen = TakenContents();
    // Five files taken and five different contents found means none was taken twice.
    for (const char* content : {"first", "second", "moved in", "by hand", "retry"}) EXPECT_EQ(seen.count(content), 1u) << content;
}

TEST_F(QueueServer, ScannerTakesARetryFileMadeWhileItRuns) {
    InstallConfig("");
    g_taken.clear();
    g_release.Set();
    AddFile(Scan(), 0, "waiting");
    g_main.GetEngineLoadedEvent().Set();
    FEvent work{0};
    TestServer server(CBaseServer::kScanner, &work);
    ASSERT_EQ(server.Start(), 1);
    // Shows the scanner is past its first pass before the retry file arrives.
    ASSERT_TRUE(WaitFor([] { return Taken() == 1; }));
    // Past its time already (a retry scheduled a minute ago).
    QueueByMove(In(), kSpoolToScan, "scan again");
    work.Set();
    ASSERT_TRUE(WaitFor([] { return Taken() == 2; }));
    EXPECT_NE(g_taken[1].find(".scan|scan again"), std::string::npos) << g_taken[1];
    server.Stop();
}

// Waits for its stop event only.
class IdleItem : public CBaseServerItem {
public:
    IdleItem() : CBaseServerItem(nullptr, kScanner) {}
    // The 60 s cap ends the thread even if no stop request comes.
    void Process() override { WaitForSingleObject(GetStopEvent(), 60000); }
};

TEST_F(QueueServer, IdleItemsAreAskedToStopOnceAndReapedWhenTheyEnd) {
    FEvent work{0};
    CBaseServer server(CBaseServer::kScanner, &work);
    auto* item = new IdleItem;
    ASSERT_EQ(item->Start(), 1);
    server.AddItem(item);
    const u32 start = item->LastActivity();
    // The time is passed in, so idleness is simulated without waiting: 300 s after the last
    // activity is still within the limit, 301 s is over it.
    server.ReapItems(start + 300);
    EXPECT_EQ(server.ItemCount(), 1u) << "not idle yet at 300 s";
    EXPECT_TRUE(item->IsStillRunning(100));
    server.ReapItems(start + 301);  // asks it to stop; it may be gone at once
    // From here on item must not be used, as reaping may already have removed it.
    EXPECT_TRUE(WaitFor([&] {
        server.ReapItems(start + 302);
        return server.ItemCount() == 0;
    }));
    const std::string log = MailLog();
    EXPECT_NE(log.find("ScannerServ  : Inactive connection is removed"), std::string::npos) << log;
    // The item has to end by its stop event, not by being terminated.
    EXPECT_EQ(log.find("terminate Thread"), std::string::npos);
}

}  // namespace
