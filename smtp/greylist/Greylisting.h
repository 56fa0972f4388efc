#pragma once
// Greylisting: the first delivery attempt of a new combination of client
// address, envelope sender and recipients gets a temporary error; the same
// combination is accepted when the client tries again after "minlastseen"
// seconds (and before "timeout"). State: smtp.sqlite3 in the store
// directory, in WAL mode. One object per process; receiver items call Check
// concurrently, one recursive lock serialises checks, reloads and purges.
//
// A database that cannot be opened turns greylisting off (every check
// passes) until the next configuration reload.

#include "core/sync/CMyThreadSave.h"
#include "core/winport/WinTypes.h"
#include "service/base/Module.h"

struct sqlite3;
struct sqlite3_stmt;

class Greylisting : public CMyThreadSave, public Module {
public:
    // Runs fn(argument) after delayMs on a pool thread. Tests replace it.
    using Scheduler = void (*)(void (*fn)(void*), void* argument, u32 delayMs);

    Greylisting();
    // Finalises the statements and closes the database.
    ~Greylisting() override;

    // Module update: the next check re-reads the settings.
    void Update() override { MarkReload(); }
    void MarkReload() { __atomic_store_n(&m_reloadPending, 1, __ATOMIC_SEQ_CST); }

    // 1 when the transaction may pass, 0 when it is to be greylisted.
    // client: IPv4 address in host byte order.
    int Check(u32 client, u64 key);
    // The greylist key of a transaction: the 64-bit table checksum of
    // "<client>:<sender or <>>:<recipients>" (recipients sorted without
    // regard to case, joined by ",").
    static u64 Key(u32 client, const char* sender, const char* recipients);

    // The purge jobs' runs, also called by tests.
    void PurgeGreylist();
    void PurgeWhitelist();

    bool IsUsable() const { return m_usable != 0; }
    void SetScheduler(Scheduler scheduler) { m_scheduler = scheduler; }

private:
    enum Statement { kFind, kAdd, kPurgeGrey, kDelete, kFindWhite, kAddWhite, kPurgeWhite, kStatementCount };

    void Reinit();
    bool OpenDatabase();
    void ApplySettings();
    void FinalizeStatements();
    // bind (address, key), step, reset. True when the step yielded a row;
    // the row's two first columns go to columns (may be null).
    bool Run(Statement which, u32 address, u64 key, bool bindKey, int* columns);
    void SchedulePurges();
    static void GreylistPurgeJob(void* self);
    static void WhitelistPurgeJob(void* self);

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_statements[kStatementCount] = {};
    Scheduler m_scheduler;
    u32 m_greylistLifetime = 0;
    u32 m_whitelistLifetime = 0;
    u8 m_usable = 0;
    u8 m_reloadPending = 0;
    // A purge job of each kind is queued; reloads start a job whose
    // lifetime became non-zero.
    u8 m_greyPurgeQueued = 0;
    u8 m_whitePurgeQueued = 0;
};

// The object the receiver asks; null: no greylisting in this process.
extern Greylisting* g_activeGreylisting;
