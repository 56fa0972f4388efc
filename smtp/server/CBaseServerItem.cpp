#include "smtp/server/CBaseServerItem.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

#include "core/sync/FEvent.h"
#include "core/sync/WinportStore.h"
#include "service/log/FZvLogD.h"
#include "service/main/Main.h"
#include "service/threads/ThreadMgr.h"

namespace {

const char* const kItemPrefix[] = {"ScannerItem  [%p]: %s", "SenderItem   [%p]: %s", "ReceiverItem [%p]: %s"};

u32 NowSeconds() { return static_cast<u32>(time(nullptr)); }

// An item's thread body handed to a worker of the service's pool.
struct PooledBody {
    void* (*entry)(void*);
    void* argument;
};

void RunPooledBody(void* argument, ThreadJob*, FEvent*) {
    const PooledBody body = *static_cast<PooledBody*>(argument);
    delete static_cast<PooledBody*>(argument);
    // Relay items do not count against the pool's cap for client sessions:
    // a busy relay must not hold the proxies' sessions back.
    ThreadMgr::LongWait outsideCap;
    body.entry(body.argument);
}

// Items run on the service's pool workers: with one item per connection
// and per spool file, a thread made and ended for each would cost more
// than relaying a small mail.
int StartOnServicePool(void* (*entry)(void*), void* argument) {
    PooledBody* body = new (std::nothrow) PooledBody{entry, argument};
    if (body == nullptr) return ENOMEM;
    g_main.GetThreadMgr().StartTask(RunPooledBody, body);
    return 0;
}

}  // namespace

CBaseServerItem::CBaseServerItem(FEvent* wake, u32 kind)
    : CWorkThread(30000, 0, 0), m_wake(wake), m_lastActivity(NowSeconds()), m_kind(kind) {
    // Without the service's pool (tools, tests) each item has a thread of
    // its own.
    if (g_main.GetThreadMgr().IsStarted()) SetLauncher(StartOnServicePool);
}

CBaseServerItem::~CBaseServerItem() = default;

void CBaseServerItem::Run() {
    // A pool worker may carry an earlier job's TLS errors.
    ERR_clear_error();
    Process();
    if (m_wake != nullptr) m_wake->Set();
}

void CBaseServerItem::Stop() {
    if (!IsStillRunning(0)) {
        CWorkThread::Stop();
        return;
    }
    SetEvent(GetStopEvent());
    if (IsStillRunning(GetStopTimeout())) return;
    CWorkThread::Stop();
}

void CBaseServerItem::Touch() { __atomic_store_n(&m_lastActivity, NowSeconds(), __ATOMIC_SEQ_CST); }

void CBaseServerItem::LogPrintV(i32 level, const char* format, va_list args) {
    char text[4096];
    vsnprintf(text, sizeof text, format, args);
    if (level < 0) {
        g_zvlogMail.Print(static_cast<u32>(-level), "%s", text);
        return;
    }
    g_zvlogMail.Print(static_cast<u32>(level), kItemPrefix[m_kind < 3 ? m_kind : 2], static_cast<void*>(this), text);
}

void CBaseServerItem::LogPrintf(i32 level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogPrintV(level, format, args);
    va_end(args);
}
