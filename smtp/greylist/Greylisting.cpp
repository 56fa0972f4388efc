/*
 * Decides whether a mail transaction may pass by keeping first attempts and accepted client
 * addresses in two SQLite tables. Check works under the object's lock and first carries out a
 * pending reload, which opens the database if need be and prepares the statements anew. It then
 * consults the whitelist and the greylist through Run. Purge jobs delete expired rows under the
 * same lock and queue themselves again while their lifetime is not zero. Until a reload has been
 * marked, no database is open and checks pass.
 */
#include "smtp/greylist/Greylisting.h"

#include <sqlite3.h>

#include <cstdio>

#include "config/ConfigSnapshot.h"
#include "core/strings/FString.h"
#include "core/text/Checksum.h"
#include "service/log/FZvLogD.h"
#include "service/main/Main.h"
#include "smtp/settings/SmtpSettings.h"

Greylisting* g_activeGreylisting = nullptr;

namespace {

// A task takes a single pointer, so fn and its argument travel in a heap Job that Run frees after
// the call. While the thread manager is not started, the request is dropped.
void PoolScheduler(void (*fn)(void*), void* argument, u32 delayMs) {
    struct Job {
        static void Run(void* packed, ThreadJob*, FEvent*) {
            auto* job = static_cast<Job*>(packed);
            job->fn(job->argument);
            delete job;
        }
        void (*fn)(void*);
        void* argument;
    };
    if (!g_main.GetThreadMgr().IsStarted()) return;
    g_main.GetThreadMgr().RunTask(&Job::Run, new Job{fn, argument}, delayMs, kJobOnWorker);
}

// Pairs of the SQL and the word for the error message, run at every open; existing greylist and
// whitelist rows stay. The unique index over ipaddress and crc is what lets kAdd's INSERT OR
// IGNORE skip a known combination. The default timestamp is UTC text, which strftime('%s') turns
// into seconds.
const char* const kSchema[][2] = {
    {" CREATE TABLE IF NOT EXISTS config (name TEXT PRIMARY KEY UNIQUE , value TEXT );", "config"},
    {"INSERT OR REPLACE INTO config(name, value) VALUES ( 'version', 1);", "version"},
    {" CREATE TABLE IF NOT EXISTS greylist (  id INTEGER PRIMARY KEY,      ipaddress INTEGER NOT NULL,  crc INTEGER "
     "NOT NULL,        timestamp INTEGER NOT NULL  DEFAULT CURRENT_TIMESTAMP   );  CREATE UNIQUE INDEX IF NOT EXISTS "
     "pk_ip_crc ON greylist ( ipaddress, crc ); CREATE INDEX IF NOT EXISTS greylist_time ON greylist ( timestamp )",
     "greylist"},
    {" CREATE TABLE IF NOT EXISTS whitelist (  id INTEGER PRIMARY KEY,      ipaddress INTEGER UNIQUE NOT NULL,  "
     "timestamp INTEGER NOT NULL DEFAULT CURRENT_TIMESTAMP  ); CREATE INDEX IF NOT EXISTS whitelist_time ON "
     "whitelist ( timestamp )",
     "whitelist"},
};

}  // namespace

Greylisting::Greylisting() : CMyThreadSave(true), Module("Greylisting", "config"), m_scheduler(&PoolScheduler) {}

Greylisting::~Greylisting() {
    // Statements go first: sqlite3_close refuses a connection that still has unfinalised ones.
    FinalizeStatements();
    if (m_db == nullptr) return;
    if (sqlite3_close(m_db) != SQLITE_OK)
        g_zvlogGlobal.Print(LOGT_ALERT, "Greylisting: Error while closing database (%s)", sqlite3_errmsg(m_db));
    m_db = nullptr;
}

u64 Greylisting::Key(u32 client, const char* sender, const char* recipients) {
    FString_G text;
    text.Format("%u:%s:", client, sender != nullptr && sender[0] != '\0' ? sender : "<>");
    text.AppendCString(recipients);
    return Crc64Update(text.Data(), text.Length(), ~0ull);
}

void Greylisting::FinalizeStatements() {
    for (sqlite3_stmt*& statement : m_statements) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
}

bool Greylisting::OpenDatabase() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    FString_G path;
    if (snapshot != nullptr) path.AssignCStr(SnapshotText(snapshot->dirs.store));
    ConfigSnapshot::ReleaseRef(snapshot);
    path.AppendCString("smtp.sqlite3");
    if (sqlite3_open(path.CStr(), &m_db) != SQLITE_OK) {
        g_zvlogGlobal.Print(LOGT_ALERT, "Greylisting: Failed to open/create database (%s)",
                            m_db != nullptr ? sqlite3_errmsg(m_db) : "failed to allocate memory");
        sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    // Each check writes a row: WAL with NORMAL sync keeps that to appends
    // without a flush per transaction; the table survives a crash.
    sqlite3_busy_timeout(m_db, 5000);
    sqlite3_exec(m_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    for (const auto& step : kSchema) {
        if (sqlite3_exec(m_db, step[0], nullptr, nullptr, nullptr) != SQLITE_OK) {
            g_zvlogGlobal.Print(LOGT_ALERT, "Greylisting: Failed to %s %s (%s)",
                                step[1][0] == 'v' ? "set" : "create", step[1], sqlite3_errmsg(m_db));
            sqlite3_close(m_db);
            m_db = nullptr;
            return false;
        }
    }
    return true;
}

void Greylisting::ApplySettings() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    const SmtpSettings* settings = GetSmtpSettings(snapshot);
    // The lifetimes are written into the SQL as numbers, so new settings need new statements; the
    // old ones are finalised before their pointers are overwritten.
    FinalizeStatements();
    if (settings == nullptr || !settings->loaded) {
        m_greylistLifetime = 0;
        m_whitelistLifetime = 0;
        ConfigSnapshot::ReleaseRef(snapshot);
        return;
    }
    m_greylistLifetime = settings->greylist.timeout;
    m_whitelistLifetime = settings->greylist.whitelistLifetime;
    const u32 minLastSeen = settings->greylist.minLastSeen;
    ConfigSnapshot::ReleaseRef(snapshot);

    char texts[kStatementCount][320];
    // Yields a row only when it is older than minLastSeen; the second column is 1 once it is also
    // older than the greylist lifetime. With 60 and 3600 seconds, an age of 30 gives no row, 100
    // gives timeout 0 and 4000 gives timeout 1.
    snprintf(texts[kFind], sizeof texts[kFind],
             "SELECT id,( strftime ('%%s','now') - strftime('%%s', timestamp ) >  %u) as timeout FROM greylist  WHERE "
             "ipaddress = ?1  AND strftime ('%%s','now') - strftime('%%s', timestamp ) >  %u  AND crc         = ?2; ",
             m_greylistLifetime, minLastSeen);
    snprintf(texts[kAdd], sizeof texts[kAdd], "INSERT OR IGNORE INTO greylist (ipaddress, crc) VALUES ( ?1 , ?2); ");
    snprintf(texts[kPurgeGrey], sizeof texts[kPurgeGrey],
             "DELETE FROM  greylist WHERE (strftime('%%s','now') - strftime('%%s',timestamp) > %u) ;",
             m_greylistLifetime);
    snprintf(texts[kDelete], sizeof texts[kDelete], "DELETE FROM  greylist WHERE id = ?1 ;");
    snprintf(texts[kFindWhite], sizeof texts[kFindWhite], " SELECT id FROM whitelist WHERE ipaddress = ?1 ;");
    snprintf(texts[kAddWhite], sizeof texts[kAddWhite], "INSERT INTO whitelist (ipaddress) VALUES ( ?1 )");
    snprintf(texts[kPurgeWhite], sizeof texts[kPurgeWhite],
             "DELETE FROM  whitelist WHERE (strftime('%%s','now') - strftime('%%s',timestamp) > %u) ;",
             m_whitelistLifetime);
    for (int i = 0; i < kStatementCount; ++i) {
        if (sqlite3_prepare_v2(m_db, texts[i], -1, &m_statements[i], nullptr) != SQLITE_OK) {
            g_zvlogGlobal.Print(LOGT_ALERT, "Failed to prepare statement [%s] (%s)", texts[i], sqlite3_errmsg(m_db));
            m_statements[i] = nullptr;
            return;
        }
    }
    SchedulePurges();
}

void Greylisting::SchedulePurges() {
    // The flag keeps a reload from starting a second chain of jobs beside the one already queued.
    if (m_greylistLifetime != 0 && m_greyPurgeQueued == 0) {
        m_greyPurgeQueued = 1;
        m_scheduler(&GreylistPurgeJob, this, 0);
    }
    if (m_whitelistLifetime != 0 && m_whitePurgeQueued == 0) {
        m_whitePurgeQueued = 1;
        m_scheduler(&WhitelistPurgeJob, this, 0);
    }
}

void Greylisting::Reinit() {
    // Cleared before the settings are read: a MarkReload that arrives during the reload sets it
    // again, and the next check reloads once more.
    __atomic_store_n(&m_reloadPending, 0, __ATOMIC_SEQ_CST);
    if (m_usable == 0) {
        if (!OpenDatabase()) {
            g_zvlogGlobal.Print(LOGT_WARN, "Greylisting has been disabled due to errors.");
            return;
        }
        m_usable = 1;
    }
    ApplySettings();
}

// kDelete gets a row id as its address. INSERT and DELETE yield no row, so for them false is also
// the result of success.
bool Greylisting::Run(Statement which, u32 address, u64 key, bool bindKey, int* columns) {
    sqlite3_stmt* statement = m_statements[which];
    if (statement == nullptr) return false;
    sqlite3_bind_int(statement, 1, static_cast<int>(address));
    if (bindKey) sqlite3_bind_int64(statement, 2, static_cast<sqlite3_int64>(key));
    const bool row = sqlite3_step(statement) == SQLITE_ROW;
    if (row && columns != nullptr) {
        columns[0] = sqlite3_column_int(statement, 0);
        columns[1] = sqlite3_column_count(statement) > 1 ? sqlite3_column_int(statement, 1) : 0;
    }
    sqlite3_reset(statement);
    return row;
}

int Greylisting::Check(u32 client, u64 key) {
    // Held to the end, so that looking a combination up and changing its row is one step for
    // concurrent receivers.
    Lock(-1);
    if (__atomic_load_n(&m_reloadPending, __ATOMIC_SEQ_CST) != 0) Reinit();
    if (m_usable == 0) {
        Unlock();
        return 1;
    }
    int result = 0;
    int row[2] = {0, 0};
    // The whitelist goes by address alone, whatever the key. The age of an entry is not tested
    // here but left to the purge.
    if (m_whitelistLifetime != 0 && Run(kFindWhite, client, 0, false, nullptr)) {
        result = 1;
    } else if (!Run(kFind, client, key, true, row)) {
        // Also reached when the row is younger than minLastSeen: the insert is then ignored and
        // the first timestamp stays, so an early retry does not prolong the wait.
        Run(kAdd, client, key, true, nullptr);
    } else if (row[1] != 0) {
        // Older than the greylist lifetime: the attempt starts anew.
        Run(kDelete, static_cast<u32>(row[0]), 0, false, nullptr);
        // Has to follow the delete: with the old row still there the insert would be ignored.
        Run(kAdd, client, key, true, nullptr);
    } else {
        if (m_whitelistLifetime != 0) Run(kAddWhite, client, 0, false, nullptr);
        // The row is used up; without a whitelist the same combination starts over next time.
        Run(kDelete, static_cast<u32>(row[0]), 0, false, nullptr);
        result = 1;
    }
    Unlock();
    return result;
}

void Greylisting::PurgeGreylist() {
    Lock(-1);
    if (m_statements[kPurgeGrey] != nullptr) {
        sqlite3_step(m_statements[kPurgeGrey]);
        sqlite3_reset(m_statements[kPurgeGrey]);
    }
    Unlock();
}

void Greylisting::PurgeWhitelist() {
    Lock(-1);
    if (m_statements[kPurgeWhite] != nullptr) {
        sqlite3_step(m_statements[kPurgeWhite]);
        sqlite3_reset(m_statements[kPurgeWhite]);
    }
    Unlock();
}

void Greylisting::GreylistPurgeJob(void* self) {
    auto* g = static_cast<Greylisting*>(self);
    g->PurgeGreylist();
    g->Lock(-1);
    // Tested under the lock, so a reload that sets a lifetime either is seen here or finds the
    // flag cleared and queues a new job.
    if (g->m_greylistLifetime != 0)
        g->m_scheduler(&GreylistPurgeJob, g, 60000);
    else
        g->m_greyPurgeQueued = 0;
    g->Unlock();
}

void Greylisting::WhitelistPurgeJob(void* self) {
    auto* g = static_cast<Greylisting*>(self);
    g->PurgeWhitelist();
    g->Lock(-1);
    // With an hourly run, a whitelist entry can outlive its lifetime by about an hour.
    if (g->m_whitelistLifetime != 0)
        g->m_scheduler(&WhitelistPurgeJob, g, 3600000);
    else
        g->m_whitePurgeQueued = 0;
    g->Unlock();
}
