#include "service/framework/UpdateLauncher.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>

#include "core/containers/CMyStringListT.h"
#include "core/sync/FMutex.h"
#include "core/text/MailDate.h"
#include "core/winport/RunCommand.h"
#include "core/winport/ThreadClock.h"
#include "streams/log/CZvLogFile.h"
#include "streams/store/CInfoStore.h"
#include "streams/stream/CMyStreamHandle.h"

UpdateLauncher::UpdateLauncher(FMutex* lock, CInfoStore* store, CZvLogFile* log)
    : m_lock(lock), m_store(store), m_log(log) {}

void UpdateLauncher::SetDirectories(const char* programDir, const char* installDir) {
    m_programDir.SetCStr(programDir);
    m_installDir.SetCStr(installDir);
}

bool UpdateLauncher::UpdatesEnabled() {
    return m_hooks.autoUpdateEnabled == nullptr || m_hooks.autoUpdateEnabled(m_hooks.context);
}

bool UpdateLauncher::Permitted(u32 kind) {
    if (kind != kUpdateRunVersionDump && !UpdatesEnabled()) return false;
    if (!m_lock->LockIfUnowned()) return false;
    m_lock->Unlock();
    return true;
}

void UpdateLauncher::StartChainIfNone() {
    u32 none = 0;
    if (!__atomic_compare_exchange_n(&m_chains, &none, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
    if (m_hooks.scheduleRun != nullptr) m_hooks.scheduleRun(m_hooks.context, 0);
}

void UpdateLauncher::EndChain(bool recheck) {
    u32 chains = __atomic_load_n(&m_chains, __ATOMIC_SEQ_CST);
    while (chains > 0 &&
           !__atomic_compare_exchange_n(&m_chains, &chains, chains - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    // A reload that switched updates on while this run was refused saw
    // this chain still alive and started none.
    if (recheck && chains == 1 && UpdatesEnabled()) {
        m_log->Print(LOGT_INFO, "Automatic updates switched on, update check started");
        StartChainIfNone();
    }
}

bool UpdateLauncher::StartManual(u32 kind) {
    if (!Permitted(kind)) return false;
    __atomic_add_fetch(&m_chains, 1, __ATOMIC_SEQ_CST);
    if (m_hooks.scheduleRun != nullptr) m_hooks.scheduleRun(m_hooks.context, 0);
    return true;
}

void UpdateLauncher::OnConfiguration() {
    if (m_firstRun) {
        m_firstRun = false;
        // Said once, in plain words: a start that fetches no update is no fault.
        if (!UpdatesEnabled())
            m_log->Print(LOGT_INFO, "Automatic updates are off (autoupdate: no webserver set, or enableautoupdate no)");
        __atomic_add_fetch(&m_chains, 1, __ATOMIC_SEQ_CST);
        if (m_hooks.scheduleRun != nullptr) m_hooks.scheduleRun(m_hooks.context, 0);
        return;
    }
    if (__atomic_load_n(&m_chains, __ATOMIC_SEQ_CST) != 0 || !UpdatesEnabled()) return;
    m_log->Print(LOGT_INFO, "Automatic updates switched on, update check started");
    StartChainIfNone();
}

void UpdateLauncher::ReadUpdaterVersion(FString_G* out) {
    out->Empty();
    FString_G path;
    path.SetCStr(m_installDir.CStr());
    path.Append("update/update.data", 18);
    // A missing file is created empty (an existing one is left as it is);
    // it then holds no version.
    int created = open(path.CStr(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (created >= 0) close(created);
    CMyStreamHandle stream(0, 0, 0);
    if (!stream.OpenSequentialRead(path.CStr())) return;
    CMyStringListT lines;
    lines.AddLinesFromStream(&stream);
    char value[8192];
    lines.GetTreeValueF(value, "autoupdate/version");
    out->SetCStr(value);
}

void UpdateLauncher::SetDateValue(const char* path) {
    char date[64];
    m_store->SetValueF(FormatRfc822Date(date, nullptr, TRUE), "%s", path);
}

i32 UpdateLauncher::RunProgramOnce(u32 kind) {
    FString_G program;
    program.SetCStr(m_programDir.CStr());
    program.Append("vxupdate_l64", 12);
    // Only the program of this installation is run, and only when it is
    // there: no search along PATH.
    if (access(program.CStr(), X_OK) != 0) return kUpdateNotStarted;
    int pid = RunCommandLine(0, RUN_RETURN_PID, "\"%s\" -update%s", program.CStr(),
                             kind == kUpdateRunVersionDump ? " -mode fs_dumpversions" : "");
    if (pid <= 0) return kUpdateNotStarted;
    u32 code = STILL_ACTIVE;
    for (u32 pause = 10;;) {
        GetExitCodeProcess(static_cast<u64>(pid), &code);
        if (code != STILL_ACTIVE) break;
        if (m_hooks.stopRequested != nullptr && m_hooks.stopRequested(m_hooks.context)) {
            if (m_hooks.updateShutdown == nullptr || !m_hooks.updateShutdown(m_hooks.context))
                TerminateProcess(static_cast<u64>(pid));
            return kUpdateInterrupted;
        }
        Sleep(pause);
        pause = pause * 2 > m_pollLimitMs ? m_pollLimitMs : pause * 2;
    }
    // 255 is -1: codes above 127 count as signed bytes.
    return code > 127 ? static_cast<i32>(static_cast<i8>(code & 0xFF)) : static_cast<i32>(code);
}

bool UpdateLauncher::Run(u32 kind) {
    if (kind != kUpdateRunVersionDump && !UpdatesEnabled()) {
        if (kind == kUpdateRunPeriodic) EndChain(true);
        return false;
    }
    if (!m_lock->LockIfUnowned()) {
        // Another run holds the lock: this chain ends, the other goes on.
        if (kind == kUpdateRunPeriodic) EndChain(false);
        return false;
    }
    SetDateValue("update/lastcheck");
    i32 code = 0;
    for (u32 left = m_runLimit; left > 0;) {
        FString_G version;
        ReadUpdaterVersion(&version);
        char known[CInfoStore::kValueSize];
        if (m_store->KeepModuleVersion("vxupdate", version.CStr(), known) && m_hooks.moduleChanged != nullptr)
            m_hooks.moduleChanged(m_hooks.context, known, version.CStr());
        code = RunProgramOnce(kind);
        if (code <= 0) break;
        if ((code == 3 || code == 4) && m_hooks.scannerEvent != nullptr) m_hooks.scannerEvent(m_hooks.context);
        SetDateValue("update/lastupdate");
        left--;
    }
    if (kind == kUpdateRunVersionDump) {
        m_lock->Unlock();
        return true;
    }
    // The stored status is the outcome of a run that did the work: a run cut
    // short by the service's stop knows none, and a program that found
    // another instance working must not hide what that one does.
    const bool keepStatus = code != kUpdateInterrupted && code != kUpdateAlreadyRunning;
    if (code == kUpdateInterrupted) {
        m_log->Print(LOGT_INFO, "Update: run ended by the service stop");
    } else if (code == 0) {
        m_log->Print(LOGT_INFO, "Update: Everything is up to date");
    } else if (code == kUpdateNotStarted) {
        m_log->Print(LOGT_WARN, "Update failed: Process could not be started.");
    } else {
        // The update program's own log (update.log beside the global log)
        // holds the reason.
        m_log->Print(LOGT_WARN, "Update failed with error-code %d. The update log (update.log) says why.", code);
    }
    if (keepStatus) {
        char status[16];
        snprintf(status, sizeof status, "%d", code);
        m_store->SetValueF(status, "update/laststatus");
    }
    m_store->SaveIfChanged();
    m_lock->Unlock();
    if (kind == kUpdateRunPeriodic && m_hooks.scheduleRun != nullptr)
        m_hooks.scheduleRun(m_hooks.context, kUpdateIntervalMs);
    return true;
}
