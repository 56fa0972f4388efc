// The relay's queue servers: a pass takes the due "wait" files of its queue
// up to the configured limit, renames them to the working state and hands
// each to an item; finished items wake the server for the next file; idle
// items are asked to stop and reaped.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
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

namespace {

using smtptest::ListFiles;
using smtptest::SpoolDirTest;

std::mutex g_lock;
std::vector<std::string> g_taken;  // "<path>|<first bytes of the file>"
FEvent g_release{1};

// Holds its file until released (or asked to stop).
class HoldingItem : public CBaseServerItem {
public:
    HoldingItem(FEvent* wake, i32 fd, const char* path) : CBaseServerItem(wake, kSender), m_fd(fd), m_path(path) {}
    ~HoldingItem() override { close(m_fd); }
    void Process() override {
        char head[16] = {};
        const ssize_t n = pread(m_fd, head, sizeof head - 1, 0);
        {
            std::lock_guard<std::mutex> hold(g_lock);
            g_taken.push_back(m_path + "|" + std::string(head, n > 0 ? n : 0));
        }
        while (g_release.Wait(50) == 0)
            if (WaitForSingleObject(GetStopEvent(), 0) == 0) return;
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
        return new HoldingItem(m_newWork, fd, path);
    }
};

size_t Taken() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_taken.size();
}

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
        name.time.wYear = static_cast<decltype(name.time.wYear)>(name.time.wYear + yearsAhead);
        FString_G text;
        name.Format(text);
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
    smtptest::WriteFile(Out() + "notes.wait", "not a spool name");
    FEvent work{0};
    TestServer server(CBaseServer::kSender, &work);
    ASSERT_EQ(server.Start(), 1);
    ASSERT_TRUE(WaitFor([] { return Taken() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Taken(), 2u) << "the limit holds the third file back";
    size_t sending = 0;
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

// Waits for its stop event only.
class IdleItem : public CBaseServerItem {
public:
    IdleItem() : CBaseServerItem(nullptr, kScanner) {}
    void Process() override { WaitForSingleObject(GetStopEvent(), 60000); }
};

TEST_F(QueueServer, IdleItemsAreAskedToStopOnceAndReapedWhenTheyEnd) {
    FEvent work{0};
    CBaseServer server(CBaseServer::kScanner, &work);
    auto* item = new IdleItem;
    ASSERT_EQ(item->Start(), 1);
    server.AddItem(item);
    const u32 start = item->LastActivity();
    server.ReapItems(start + 300);
    EXPECT_EQ(server.ItemCount(), 1u) << "not idle yet at 300 s";
    EXPECT_TRUE(item->IsStillRunning(100));
    server.ReapItems(start + 301);  // asks it to stop; it may be gone at once
    EXPECT_TRUE(WaitFor([&] {
        server.ReapItems(start + 302);
        return server.ItemCount() == 0;
    }));
    const std::string log = MailLog();
    EXPECT_NE(log.find("ScannerServ  : Inactive connection is removed"), std::string::npos) << log;
    EXPECT_EQ(log.find("terminate Thread"), std::string::npos);
}

}  // namespace
