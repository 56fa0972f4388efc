/*
 * Moves traffic events from the ring into hourly totals in SQLite, on one writer thread.
 * WriterThread opens the database, lets SetUpSchema bring it up to date and hands events to
 * StoreBatch, where each event calls back StoreHttp or StoreSmtp; these swap texts for ids and let
 * UpdateOrInsert add to a row. m_dbMutex guards the handle and spans each batch's transaction,
 * while m_stop, m_pause and the reports setting steer the loop. Shutdown raises the flags and
 * waits for the thread, which stores the remaining events and closes the database itself.
 */
#include "reports/ReportStore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/strings/FString.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/Threads.h"
#include "service/config/GlobalSettings.h"
#include "reports/StoreFilePath.h"
#include "service/log/FZvLogD.h"

namespace {

// Longest wait for an event outside a batch, so also about how long an idle writer takes to notice
// that reports were switched on or off.
constexpr u32 kIdleTakeMs = 2000;
constexpr u32 kBatchTakeMs = 100;
// Within a batch, how long the writer lets events gather when none is
// waiting, before it waits for the next one.
constexpr u32 kBatchGatherMs = 10;
// Bounds how much one transaction holds, and in a normal batch also how long m_dbMutex stays
// locked.
constexpr u32 kBatchMax = 100000;
constexpr u64 kWriterStack = 512 * 1024;

const char* const kFixedRatings[] = {"HAM", "PSPAM", "SPAM", "SPF1", "GREY"};
const char* const kFixedDirections[] = {"INBOUND", "OUTBOUND"};
// The whole list goes only into a database of version 0 or below; SetUpSchema adds the last entry
// by itself to version 1. A further state therefore needs an upgrade step there as well as an
// entry here.
const char* const kFixedHttpStates[] = {"OK",
                                        "BLOCKED_URLCATS",
                                        "BLOCKED_CONTENTTYPE",
                                        "BLOCKED_URL",
                                        "BLOCKED_CONTINENTS",
                                        "BLOCKED_COUNTRIES",
                                        "BLOCKED_INFECTED",
                                        "BLOCKED_PERMISSIONSET",
                                        "BLOCKED_TRANSFERLIMIT"};

// The primary key spans all seven key columns, so an hour has at most one row per combination. The
// table keeps its implicit rowid, which TrimToMaxSize relies on.
const char kCreateHttp[] =
    "CREATE TABLE HTTP (timestamp INT, PermissionSet INT, SourceIP INT, DestinationTLD INT, "
    "DestinationDomain INT, DestinationIP INT, HTTPState INT, num INT, size INT, "
    "PRIMARY KEY (timestamp, PermissionSet, SourceIP, DestinationTLD, DestinationDomain, DestinationIP, "
    "HTTPState))";
const char kCreateSmtp[] =
    "CREATE TABLE SMTP (timestamp INT, Mailbox INT, AttachmentsBlocked INT, Infected INT, SMTPRating INT, "
    "SMTPDirection INT, Blocked INT, num INT, size INT, PRIMARY KEY (timestamp, Mailbox, AttachmentsBlocked, "
    "Infected, SMTPRating, SMTPDirection, Blocked))";
const char kCreateNwgroup[] =
    "CREATE TABLE IF NOT EXISTS NWGROUP (      ipmask    INTEGER NOT NULL,      netmask   INTEGER NOT NULL, \t  "
    "subnet    TEXT,      nwgroup   TEXT  );";

// Inserts values in order; stops at the first that fails.
template <size_t N>
void InsertFixed(ReportStoreSql::Table& table, const char* const (&values)[N]) {
    for (const char* v : values)
        if (table.Insert(v) < 0) return;
}

// Rounds down to the full hour: 1000000 becomes 997200.
i32 HourOf(i64 timestamp) { return static_cast<i32>(timestamp - timestamp % 3600); }

} // namespace

// Each update and its insert number their parameters alike, ?1 to ?7 for the keys and ?8 for the
// size, so one binding loop serves both. The Add statements take the count as ?9 where the others
// count 1.
ReportStore::ReportStore()
    : m_httpUpdate(*this,
                   "UPDATE HTTP SET num=num+1, size=size+?8 WHERE timestamp=?1 AND PermissionSet=?2 AND SourceIP=?3 "
                   "AND DestinationTLD=?4 AND DestinationDomain=?5 AND DestinationIP=?6 AND HTTPState=?7",
                   nullptr),
      m_httpInsert(*this,
                   "INSERT INTO HTTP (timestamp, PermissionSet, SourceIP, DestinationTLD, DestinationDomain, "
                   "DestinationIP, HTTPState, num, size) values (?1,?2,?3,?4,?5,?6,?7,1,?8)",
                   nullptr),
      m_smtpUpdate(*this,
                   "UPDATE SMTP SET num=num+1, size=size+?8 WHERE timestamp=?1 AND Mailbox=?2 AND "
                   "AttachmentsBlocked=?3 AND Infected=?4 AND SMTPRating=?5 AND SMTPDirection=?6 AND Blocked=?7",
                   nullptr),
      m_smtpInsert(*this,
                   "INSERT INTO SMTP (timestamp, Mailbox, AttachmentsBlocked, Infected, SMTPRating, SMTPDirection, "
                   "Blocked, num, size) values (?1,?2,?3,?4,?5,?6,?7,1,?8)",
                   nullptr),
      m_httpAddUpdate(*this,
                      "UPDATE HTTP SET num=num+?9, size=size+?8 WHERE timestamp=?1 AND PermissionSet=?2 AND "
                      "SourceIP=?3 AND DestinationTLD=?4 AND DestinationDomain=?5 AND DestinationIP=?6 AND HTTPState=?7",
                      nullptr),
      m_httpAddInsert(*this,
                      "INSERT INTO HTTP (timestamp, PermissionSet, SourceIP, DestinationTLD, DestinationDomain, "
                      "DestinationIP, HTTPState, num, size) values (?1,?2,?3,?4,?5,?6,?7,?9,?8)",
                      nullptr),
      m_smtpAddUpdate(*this,
                      "UPDATE SMTP SET num=num+?9, size=size+?8 WHERE timestamp=?1 AND Mailbox=?2 AND "
                      "AttachmentsBlocked=?3 AND Infected=?4 AND SMTPRating=?5 AND SMTPDirection=?6 AND Blocked=?7",
                      nullptr),
      m_smtpAddInsert(*this,
                      "INSERT INTO SMTP (timestamp, Mailbox, AttachmentsBlocked, Infected, SMTPRating, "
                      "SMTPDirection, Blocked, num, size) values (?1,?2,?3,?4,?5,?6,?7,?9,?8)",
                      nullptr) {
    // The trim semaphore starts free.
    m_trimSemaphore.Set();
}

ReportStore::~ReportStore() = default;

// Puts the statement at the head of the list that CloseDatabase walks to finalize everything.
void ReportStore::LinkStatement(Statement* statement) {
    statement->prev = nullptr;
    statement->next = m_statements;
    if (m_statements != nullptr) m_statements->prev = statement;
    m_statements = statement;
}

// The head moves only if this statement is the head, and the links are cleared at the end, so
// unlinking a second time changes nothing.
void ReportStore::UnlinkStatement(Statement* statement) {
    if (statement->prev != nullptr)
        statement->prev->next = statement->next;
    else if (m_statements == statement)
        m_statements = statement->next;
    if (statement->next != nullptr) statement->next->prev = statement->prev;
    statement->next = statement->prev = nullptr;
}

bool ReportStore::Exec(const char* sql) {
    char* error = nullptr;
    if (m_db != nullptr && sqlite3_exec(m_db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
    g_zvlogGlobal.Print(LOGT_ALERT, "ReportStore: SQLexec error '%s', on statement '%s'",
                        error != nullptr ? error : (m_db != nullptr ? sqlite3_errmsg(m_db) : "no database"), sql);
    // Still null when no database was open; sqlite3_free ignores null.
    sqlite3_free(error);
    return false;
}

bool ReportStore::Enabled() const { return __atomic_load_n(&g_globalSettings.reportsEnabled, __ATOMIC_SEQ_CST) != 0; }

bool ReportStore::StartThread() {
    // The exchange claims the flag before the thread exists, so of two simultaneous callers only
    // one starts a writer. A failed start gives the flag back and sets m_stopped again.
    if (__atomic_exchange_n(&m_running, 1, __ATOMIC_SEQ_CST) != 0) return false;
    m_stopped.Reset();
    if (CreateThread(WriterThreadEntry, this, kWriterStack) != 0) return true;
    __atomic_store_n(&m_running, 0, __ATOMIC_SEQ_CST);
    m_stopped.Set();
    return false;
}

void ReportStore::Shutdown() {
    // The flag is stored before the events are set, so a writer woken by them already sees it. The
    // pause event cuts a running batch short; the draining batch that follows ignores it.
    __atomic_store_n(&m_stop, 1, __ATOMIC_SEQ_CST);
    m_pause.Set();
    // The writer may be waiting for an event; it looks at the flag at once.
    m_consumer.wake.Set();
    if (__atomic_load_n(&m_running, __ATOMIC_SEQ_CST) != 0) m_stopped.Wait(INFINITE);
}

void* ReportStore::WriterThreadEntry(void* self) {
    static_cast<ReportStore*>(self)->WriterThread();
    return nullptr;
}

void ReportStore::WriterThread() {
    m_writerMutex.Lock();
    ReportEvents::RegisterConsumer(&m_ring->commit, &m_consumer);
    // Set once the final batch has run. A stop that arrives while the database is closed but
    // reports are on thus takes one more pass, which opens it, drains the ring and then ends.
    bool drained = false;
    // Every way back to the top holds m_writerMutex, the failed open included, which is what the
    // Unlock below counts on. On the first pass CloseDatabase finds nothing open.
    for (;;) {
        CloseDatabase();
        m_writerMutex.Unlock();
        // A stop while reports are on first stores what was published.
        if (Stopping() && (drained || !Enabled())) break;
        // Events taken while reports are off are dropped: all that are
        // there, then the next ones gather for a moment (one wake-up for
        // many, as in a batch).
        while (!Enabled() && !Stopping()) {
            if (ReportEvents::TakeEvent(m_ring, &m_consumer, kIdleTakeMs) == nullptr) continue;
            while (ReportEvents::TakeEvent(m_ring, &m_consumer, 0) != nullptr) {
            }
            Sleep(kBatchGatherMs);
        }
        // Reports are off, so there is nothing to store and the database need not be opened for
        // the stop.
        if (Stopping() && !Enabled()) break;
        m_writerMutex.Lock();
        // A failed open has switched reports off, so the next pass goes to the dropping loop, or
        // ends on a stop, instead of trying again at once.
        if (!OpenDatabase()) continue;
        SetUpSchema();
        // Set only after the schema is complete, so a thread that checks the flag under the mutex
        // never meets a half-prepared database.
        m_dbMutex.Lock();
        m_readable = true;
        m_dbMutex.Unlock();
        while (Enabled() && !Stopping()) {
            // While paused, events stay in the ring; the short sleeps keep the loop looking at the
            // stop flag and the reports setting.
            if (m_pause.Wait(0) != 0) {
                Sleep(50);
                continue;
            }
            ReportEvents::_Entry* first = ReportEvents::TakeEvent(m_ring, &m_consumer, kIdleTakeMs);
            if (first != nullptr) StoreBatch(first, false);
        }
        // A clean stop loses nothing that was published.
        if (Stopping() && Enabled()) {
            if (ReportEvents::_Entry* first = ReportEvents::TakeEvent(m_ring, &m_consumer, 0))
                StoreBatch(first, true);
            drained = true;
        }
    }
    // Cleared before m_stopped is set, so whoever wakes from that wait no longer finds the writer
    // marked as running.
    __atomic_store_n(&m_running, 0, __ATOMIC_SEQ_CST);
    m_stopped.Set();
}

void ReportStore::StoreBatch(ReportEvents::_Entry* first, bool drain) {
    // Taken without waiting: while a report query holds it, this batch simply goes without
    // trimming. It runs before m_dbMutex is locked because TrimToMaxSize locks that mutex itself.
    if (m_trimSemaphore.Wait(0) != 0) {
        TrimToMaxSize();
        m_trimSemaphore.Set();
    }
    // Held over the whole transaction. A transaction belongs to the connection, so statements
    // another thread ran on it meanwhile would become part of this batch.
    m_dbMutex.Lock();
    Exec("BEGIN TRANSACTION");
    u32 count = 0;
    for (ReportEvents::_Entry* e = first; e != nullptr;) {
        e->Store(*this);
        ++count;
        if (drain) {
            e = ReportEvents::TakeEvent(m_ring, &m_consumer, 0);
            // Splits a long drain: 250000 events are committed after 100000, after 200000 and at
            // the end. Asking for a next event first avoids an empty transaction after exactly
            // 100000.
            if (e != nullptr && count % kBatchMax == 0) {
                Exec("COMMIT TRANSACTION");
                Exec("BEGIN TRANSACTION");
            }
            continue;
        }
        // Tested before the next event is taken, since one taken and then not stored would be
        // lost.
        if (count >= kBatchMax || m_pause.Wait(0) != 0) break;
        // The events there already; when none is, the next ones gather for
        // a moment instead of waking the writer one by one: a busy proxy
        // publishes thousands a second, and each wake-up needs a free
        // processor, which is scarce just then.
        e = ReportEvents::TakeEvent(m_ring, &m_consumer, 0);
        // The sleep and the 90 ms wait together allow 100 ms without an event before the batch is
        // committed.
        if (e == nullptr) {
            Sleep(kBatchGatherMs);
            e = ReportEvents::TakeEvent(m_ring, &m_consumer, kBatchTakeMs - kBatchGatherMs);
        }
    }
    Exec("COMMIT TRANSACTION");
    m_dbMutex.Unlock();
    __atomic_add_fetch(&m_storedEvents, count, __ATOMIC_SEQ_CST);
}

bool ReportStore::OpenDatabase() {
    FString_G path;
    StoreFilePath(kReportStoreFileName, path);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.CStr(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        g_zvlogGlobal.Print(LOGT_ALERT, "ReportStore: Failed to open/create database (%s)",
                            db != nullptr ? sqlite3_errmsg(db) : "failed to allocate memory");
        // SQLite usually hands out a handle even when opening fails, and it must be closed;
        // closing null does nothing.
        sqlite3_close(db);
        __atomic_store_n(&g_globalSettings.reportsEnabled, 0, __ATOMIC_SEQ_CST);
        return false;
    }
    // Report queries and the command-line tools read while the writer
    // writes; a reader waits for a moment rather than failing at once.
    sqlite3_busy_timeout(db, 5000);
    // Report queries read m_db and m_path under the database mutex.
    m_dbMutex.Lock();
    m_db = db;
    m_path = path;
    m_dbMutex.Unlock();
    // The page size belongs to the file just left, so TrimToMaxSize has to read it again.
    m_cachedPageSize = 0;
    return true;
}

// Upgrades by the version found: below 0 everything is created, 1 gains one HTTP state and the
// NWGROUP table, 2 and 3 only that table, and 4 nothing. The config table comes first because the
// version is read from it.
void ReportStore::SetUpSchema() {
    Exec("PRAGMA journal_mode=WAL");
    Exec("CREATE TABLE IF NOT EXISTS config (name TEXT PRIMARY KEY, value TEXT)");
    Table config(*this, "config", false);
    const i64 version = config.GetId("version");
    m_versionFound = static_cast<i32>(version);
    g_zvlogGlobal.Print(LOGT_INFO, "ReportStore: Database-Version %d found", m_versionFound);

    Table* valueTables[] = {&m_smtpRating,     &m_smtpDirection,  &m_mailbox,          &m_httpState,
                            &m_permissionSet, &m_destinationTld, &m_destinationDomain};
    for (Table* table : valueTables) {
        // The table objects outlive the database, and the next one opened may be another file, so
        // ids remembered from before must not be used.
        table->ForgetIds();
        if (version < 0) table->Create();
    }
    if (version <= 0) {
        InsertFixed(m_smtpRating, kFixedRatings);
        InsertFixed(m_smtpDirection, kFixedDirections);
        InsertFixed(m_httpState, kFixedHttpStates);
        Exec(kCreateHttp);
        Exec(kCreateSmtp);
    } else if (version == 1) {
        m_httpState.Insert("BLOCKED_TRANSFERLIMIT");
    }
    if (version <= 3) Exec(kCreateNwgroup);
    char text[16];
    snprintf(text, sizeof text, "%d", kReportStoreVersion);
    // Written after the upgrade steps, so a setup cut short starts from the old version again at
    // the next opening.
    config.SetValue("version", text);
    config.Finalize();
    g_zvlogGlobal.Print(LOGT_INFO, "ReportStore initialized");
}

void ReportStore::CloseDatabase() {
    if (m_db == nullptr) return;
    // An import may be using the statements under the mutex.
    m_dbMutex.Lock();
    // sqlite3_close refuses a connection that still has prepared statements, so all of them are
    // finalized first.
    for (Statement* s = m_statements; s != nullptr; s = s->next) s->Finalize();
    const int rc = sqlite3_close(m_db);
    m_db = nullptr;
    m_readable = false;
    m_dbMutex.Unlock();
    g_zvlogGlobal.Print(LOGT_INFO, "ReportStore shutdown, status %d", rc);
}

bool ReportStore::SplitHost(const char* host, char* domain, char* tld) {
    domain[0] = 0;
    tld[0] = 0;
    if (host == nullptr || host[0] == 0 || strspn(host, "0123456789.") == strlen(host)) return false;
    const char* firstDot = strchr(host, '.');
    const char* rest = firstDot != nullptr ? firstDot + 1 : nullptr;
    // The search starts at rest + 1 so that a leading dot does not count: "a..b" is kept whole.
    strcpy(domain, rest != nullptr && rest[0] != 0 && strchr(rest + 1, '.') != nullptr ? rest : host);
    const char* lastDot = strrchr(host, '.');
    strcpy(tld, lastDot != nullptr ? lastDot + 1 : host);
    return true;
}

// The first event of an hour and key finds no row to update and inserts one with num 1; a second
// one makes it num 2 and adds its size. The update goes first because most keys are expected to
// repeat within the hour.
void ReportStore::UpdateOrInsert(sqlite3_stmt* update, sqlite3_stmt* insert, const i32 (&keys)[7], i64 size) {
    sqlite3_stmt* const statements[2] = {update, insert};
    for (sqlite3_stmt* s : statements) {
        if (s == nullptr) continue;
        for (int i = 0; i < 7; ++i) ReportStoreSql::BindInt(m_db, s, i + 1, keys[i]);
        ReportStoreSql::BindInt64(m_db, s, 8, size);
    }
    if (update != nullptr) {
        const int rc = sqlite3_step(update);
        sqlite3_reset(update);
        // sqlite3_changes counts only after a completed step; after a failed one it would still
        // report an earlier statement.
        if (rc == SQLITE_DONE && sqlite3_changes(m_db) > 0) return;
    }
    if (insert == nullptr) return;
    const int rc = sqlite3_step(insert);
    if (rc != SQLITE_DONE)
        g_zvlogGlobal.Print(LOGT_ALERT, "ReportStore: INSERT returned unexpected status %d, error: %s", rc,
                            sqlite3_errmsg(m_db));
    // Reset after the error text was read, and needed before the statement can be bound again for
    // the next event.
    sqlite3_reset(insert);
}

void ReportStore::StoreHttp(const Entry::_HTTP& event) {
    sqlite3_stmt* insert = m_httpInsert.Get();
    sqlite3_stmt* update = m_httpUpdate.Get();
    const i64 permissionSet =
        event.permissionSet == nullptr || event.permissionSet[0] == 0 ? 0 : m_permissionSet.GetId(event.permissionSet);
    i64 domainId = 0;
    i64 tldId = 0;
    if (event.host != nullptr && event.host[0] != 0) {
        const size_t n = strlen(event.host) + 1;
        // One block for both results: neither can be longer than the host, so each half has its
        // length plus the zero. If the allocation fails, the event is still counted, with id 0 for
        // domain and TLD.
        char* buffer = static_cast<char*>(malloc(2 * n));
        if (buffer != nullptr && SplitHost(event.host, buffer, buffer + n)) {
            domainId = m_destinationDomain.GetId(buffer);
            tldId = m_destinationTld.GetId(buffer + n);
        }
        free(buffer);
    }
    const i64 state = m_httpState.GetId(event.state);
    // The order must follow ?1 to ?7 of the HTTP statements, with the TLD before the domain.
    // Addresses are stored as signed 32-bit values, so 0xC0A80001 becomes -1062731775.
    const i32 values[7] = {HourOf(event.timestamp),         static_cast<i32>(permissionSet),
                           static_cast<i32>(event.sourceIp), static_cast<i32>(tldId),
                           static_cast<i32>(domainId),       static_cast<i32>(event.destinationIp),
                           static_cast<i32>(state)};
    UpdateOrInsert(update, insert, values, event.size);
}

void ReportStore::StoreSmtp(const Entry::_SMTP& event) {
    sqlite3_stmt* insert = m_smtpInsert.Get();
    sqlite3_stmt* update = m_smtpUpdate.Get();
    // In the order of ?1 to ?7 of the SMTP statements; the flags go in as they are, without a
    // value table.
    const i32 values[7] = {HourOf(event.timestamp),
                           static_cast<i32>(m_mailbox.GetId(event.mailbox)),
                           event.attachmentsBlocked,
                           event.infected,
                           static_cast<i32>(m_smtpRating.GetId(event.rating)),
                           static_cast<i32>(m_smtpDirection.GetId(event.direction)),
                           event.blocked};
    UpdateOrInsert(update, insert, values, event.size);
}

void ReportStore::TrimToMaxSize() {
    if (m_cachedPageSize <= 0) m_cachedPageSize = m_pageSize.Read();
    const i64 maxSize = __atomic_load_n(&g_globalSettings.reportsMaxSize, __ATOMIC_SEQ_CST);
    // Trims to 95% of the maximum, 950000 for 1000000, which leaves some room before the next
    // trim.
    const i64 limit = maxSize - maxSize / 20;
    // Deleted rows leave free pages in the file rather than shrinking it, so these are subtracted;
    // otherwise the loop would see no progress. With 4096-byte pages, 5000 in all and 1000 free,
    // 16384000 bytes are in use.
    auto used = [&] { return m_cachedPageSize * (m_pageCount.Read() - m_freelistCount.Read()); };
    if (m_cachedPageSize <= 0 || used() <= limit) return;
    m_dbMutex.Lock();
    while (used() > limit) {
        int deleted = 0;
        const char* const tables[2] = {"HTTP", "SMTP"};
        for (const char* table : tables) {
            FString_G sql;
            // Lower rowids stand for older rows. The cast rounds down: 1000 rows lose 50, while 19
            // give 0.95 and lose none.
            sql.Format("DELETE FROM %s WHERE rowid IN (SELECT rowid FROM %s ORDER BY rowid LIMIT (SELECT cast(count(*)*0.05 "
                       "AS INTEGER) FROM %s));",
                       table, table, table);
            // Changes are added only after success, so if both deletes fail the count stays 0 and
            // the loop ends.
            if (Exec(sql.CStr())) deleted += sqlite3_changes(m_db);
        }
        // Fewer than 20 rows a table: the rest of the file is value tables
        // and network groups, which are never trimmed.
        if (deleted == 0) {
            g_zvlogGlobal.Print(LOGT_WARN, "ReportStore: size limit %lld not reached by trimming", (long long)maxSize);
            break;
        }
    }
    m_dbMutex.Unlock();
}
