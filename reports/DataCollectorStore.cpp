/*
 * Stores submitted forms in SQLite through three statements that are prepared once and reused.
 * AddSession and ConfirmEmail first call EnsureOpen, which opens the database on demand, and then
 * take the lock, because they share the connection and the bound parameters of its statements.
 * Exec, Prepare and Open take no lock themselves. A form becomes one session row and its form-data
 * rows, tied together by the token.
 */
#include "reports/DataCollectorStore.h"

#include <cstring>

#include "core/containers/CMyHashTable.h"
#include "core/strings/FString.h"
#include "reports/StoreFilePath.h"
#include "service/log/FZvLogD.h"

namespace {

const char kCreateConfig[] = "CREATE TABLE IF NOT EXISTS config (name TEXT PRIMARY KEY, value TEXT)";
// The session insert names neither timestamp nor email_confirmed, so the defaults fill them: the
// current time in seconds since 1970 UTC, and 0. The INTEGER column turns the text that strftime
// returns into a number, which time limits can be compared with.
const char kCreateSession[] =
    "CREATE TABLE IF NOT EXISTS T_DATACOLLECTOR_SESSION (ID INTEGER PRIMARY KEY, token BLOB NOT NULL, "
    "timestamp INTEGER NOT NULL DEFAULT (strftime('%s','now')), email TEXT, form_name TEXT, "
    "email_confirmed INTEGER DEFAULT 0, srcip INTEGER, routerip INTEGER)";
const char kCreateFormData[] =
    "CREATE TABLE IF NOT EXISTS T_DATACOLLECTOR_FORMDATA (session_token BLOB NOT NULL, item_key TEXT NOT NULL, "
    "item_value TEXT)";
const char kInsertFormData[] =
    "INSERT INTO T_DATACOLLECTOR_FORMDATA(session_token, item_key,item_value) VALUES( ?1, ?2, ?3)";
const char kInsertSession[] =
    "INSERT INTO T_DATACOLLECTOR_SESSION(token, email,form_name, srcip, routerip) VALUES ( ?1,?2,?3,?4,?5)";
const char kConfirm[] = "UPDATE T_DATACOLLECTOR_SESSION SET email_confirmed = 1 WHERE token = ?1";

const char* TextOf(const CMyHashTable::Entry* e) {
    return e->valueSize > 0 ? static_cast<const char*>(e->value) : "";
}

// The reset makes the statement ready for its next use; SQLite rejects new bindings on a statement
// that was stepped and not reset.
void StepAndReset(sqlite3_stmt* s) {
    sqlite3_step(s);
    sqlite3_reset(s);
}

} // namespace

DataCollectorStore::DataCollectorStore() : CMyThreadSave(true) {}

DataCollectorStore::~DataCollectorStore() {
    // Must come before the close, which fails while prepared statements remain.
    FinalizeStatements();
    sqlite3_close(m_db);
}

void DataCollectorStore::FinalizeStatements() {
    sqlite3_finalize(m_insertFormData);
    sqlite3_finalize(m_insertSession);
    sqlite3_finalize(m_confirm);
    m_insertFormData = m_insertSession = m_confirm = nullptr;
}

bool DataCollectorStore::Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
    g_zvlogGlobal.Print(LOGT_ALERT, "DataCollectorStore: SQLexec error '%s', on statement '%s'",
                        error != nullptr ? error : sqlite3_errmsg(m_db), sql);
    sqlite3_free(error);
    return false;
}

sqlite3_stmt* DataCollectorStore::Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr) != SQLITE_OK) {
        g_zvlogGlobal.Print(LOGT_ALERT, "Failed to prepare statement [%s] (%s)", sql, sqlite3_errmsg(m_db));
        sqlite3_finalize(s);
        return nullptr;
    }
    return s;
}

// Expects the caller to hold the lock, as EnsureOpen does. On failure m_db stays null, so the next
// EnsureOpen can try again.
bool DataCollectorStore::Open() {
    if (m_db != nullptr) {
        FinalizeStatements();
        g_zvlogGlobal.Print(LOGT_INFO, "DataCollectorStore shutdown, status %d", sqlite3_close(m_db));
        m_db = nullptr;
    }
    FString_G path;
    StoreFilePath(kDataCollectorFileName, path);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.CStr(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        g_zvlogGlobal.Print(LOGT_ALERT, "DataCollectorStore: Failed to open/create database (%s)",
                            db != nullptr ? sqlite3_errmsg(db) : "failed to allocate memory");
        // SQLite can hand out a handle even when the open fails, and that handle has to be closed
        // too; a null one is accepted.
        sqlite3_close(db);
        return false;
    }
    m_db = db;
    m_path.AssignFString(path);
    m_path.CStr();
    // Waits up to five seconds for a lock held by another connection to the file before a
    // statement gives up as busy.
    sqlite3_busy_timeout(db, 5000);
    Exec(kCreateConfig);
    Exec(kCreateSession);
    Exec(kCreateFormData);
    g_zvlogGlobal.Print(LOGT_INFO, "DataCollectorStore initialized");
    // Prepared after the tables are created, since SQLite looks up table names while preparing and
    // would fail on a new file. A statement that fails here stays null, and its users skip it.
    m_insertFormData = Prepare(kInsertFormData);
    m_insertSession = Prepare(kInsertSession);
    m_confirm = Prepare(kConfirm);
    return true;
}

bool DataCollectorStore::EnsureOpen() {
    // The acquire load pairs with the release store below: a thread that sees 1 without taking the
    // lock also sees the path and statements that Open set.
    if (__atomic_load_n(&m_opened, __ATOMIC_ACQUIRE) != 0) return true;
    Lock();
    // Checked again under the lock, because another thread may have opened the database while this
    // one waited.
    if (__atomic_load_n(&m_opened, __ATOMIC_ACQUIRE) == 0 && Open()) __atomic_store_n(&m_opened, 1, __ATOMIC_RELEASE);
    const bool open = __atomic_load_n(&m_opened, __ATOMIC_ACQUIRE) != 0;
    Unlock();
    return open;
}

bool DataCollectorStore::AddSession(const Session& session) {
    if (!EnsureOpen()) return false;
    Lock();
    Exec("BEGIN TRANSACTION");
    // Points into the table's own value once the field is found, so the table must stay unchanged
    // until the session row is bound. It stays empty for a form without that field.
    const char* email = "";
    if (session.fields != nullptr) {
        // The fields email, name and room give two form-data rows here, and the address goes into
        // the session row. That row is written last because the address may turn up at any place
        // in the table.
        for (CMyHashTable::Entry* e = session.fields->GetFirst(); e != nullptr;) {
            const char* name = e->Key();
            if (strcmp(name, "email") == 0) {
                email = TextOf(e);
            } else if (m_insertFormData != nullptr) {
                sqlite3_bind_blob(m_insertFormData, 1, session.token, kTokenSize, SQLITE_TRANSIENT);
                sqlite3_bind_text(m_insertFormData, 2, name, -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(m_insertFormData, 3, TextOf(e), -1, SQLITE_TRANSIENT);
                StepAndReset(m_insertFormData);
            }
            if (!session.fields->GetNext(e)) break;
        }
    }
    if (m_insertSession != nullptr) {
        sqlite3_bind_blob(m_insertSession, 1, session.token, kTokenSize, SQLITE_TRANSIENT);
        sqlite3_bind_text(m_insertSession, 2, email, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(m_insertSession, 3, session.formName != nullptr ? session.formName : "", -1,
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(m_insertSession, 4, session.clientAddress);
        sqlite3_bind_int64(m_insertSession, 5, session.routerAddress);
        StepAndReset(m_insertSession);
    }
    Exec("COMMIT TRANSACTION");
    Unlock();
    return true;
}

// The result tells only that the database is open; a token without a session row changes nothing
// and still returns true.
bool DataCollectorStore::ConfirmEmail(const u8* token) {
    if (!EnsureOpen()) return false;
    Lock();
    if (m_confirm != nullptr) {
        sqlite3_bind_blob(m_confirm, 1, token, kTokenSize, SQLITE_TRANSIENT);
        StepAndReset(m_confirm);
    }
    Unlock();
    return true;
}
