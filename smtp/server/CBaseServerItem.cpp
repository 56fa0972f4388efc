#include "smtp/server/CBaseServerItem.h"

#include <cstdio>
#include <ctime>

#include "core/sync/FEvent.h"
#include "core/sync/WinportStore.h"
#include "service/log/FZvLogD.h"

namespace {

const char* const kItemPrefix[] = {"ScannerItem  [%p]: %s", "SenderItem   [%p]: %s", "ReceiverItem [%p]: %s"};

u32 NowSeconds() { return static_cast<u32>(time(nullptr)); }

}  // namespace

CBaseServerItem::CBaseServerItem(FEvent* wake, u32 kind)
    : CWorkThread(30000, 0, 0), m_wake(wake), m_lastActivity(NowSeconds()), m_kind(kind) {}

CBaseServerItem::~CBaseServerItem() = default;

void CBaseServerItem::Run() {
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
