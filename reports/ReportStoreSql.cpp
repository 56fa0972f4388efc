/*
 * Runs the report store's SQL through prepared statements and turns text values into row ids. A
 * look-up tries an in-memory id cache first, then a SELECT and, on a value table, an INSERT when
 * the text is missing. Each statement stays linked into its owner from construction to destruction
 * and asks it for the database on use. A handle belongs to the connection it was prepared on, so
 * handles must be finalized before the database closes and cached ids dropped when its content is
 * replaced.
 */
#include "reports/ReportStoreSql.h"

#include <cstdlib>
#include <cstring>

#include "core/containers/CMyHashTable.h"
#include "reports/ReportStore.h"
#include "service/log/FZvLogD.h"

namespace ReportStoreSql {

namespace {

// Replaces each "%s" of format with name.
char* FormatSql(const char* format, const char* name) {
    const size_t nameLength = name != nullptr ? strlen(name) : 0;
    size_t length = 0;
    for (const char* p = format; *p != 0; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            length += nameLength;
            ++p;
        } else {
            ++length;
        }
    }
    char* sql = static_cast<char*>(malloc(length + 1));
    if (sql == nullptr) return nullptr;
    char* out = sql;
    for (const char* p = format; *p != 0; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            if (nameLength != 0) memcpy(out, name, nameLength);
            out += nameLength;
            ++p;
        } else {
            *out++ = *p;
        }
    }
    *out = 0;
    return sql;
}

// SQLite keeps only the latest error of a connection, so this must run right after the bind it
// reports on.
void LogBindError(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) g_zvlogGlobal.Print(LOGT_ALERT, "ReportStore: SQLbind error '%s'", sqlite3_errmsg(db));
}

// Cached ids are dropped wholesale past this many, so that a store with
// millions of distinct hosts or mailboxes keeps its memory bounded.
constexpr u64 kIdCacheLimit = 65536;

} // namespace

Statement::Statement(ReportStore& owner, const char* format, const char* name)
    : m_owner(owner), m_sql(FormatSql(format, name)) {
    // The list holds this object's address, and the destructor calls the owner again, so the owner
    // must outlive its statements.
    owner.LinkStatement(this);
}

Statement::~Statement() {
    Finalize();
    m_owner.UnlinkStatement(this);
    free(m_sql);
}

sqlite3_stmt* Statement::Get() {
    sqlite3* db = m_owner.Database();
    // An existing handle is returned without a check against the current database; that is why it
    // has to be finalized before the database is closed.
    if (m_handle != nullptr || db == nullptr || m_sql == nullptr) return m_handle;
    if (sqlite3_prepare_v2(db, m_sql, -1, &m_handle, nullptr) != SQLITE_OK) {
        g_zvlogGlobal.Print(LOGT_ALERT, "ReportStore: SQLprepare error '%s', on statement '%s'", sqlite3_errmsg(db),
                            m_sql);
        sqlite3_finalize(m_handle);
        m_handle = nullptr;
    }
    return m_handle;
}

void Statement::Finalize() {
    if (m_handle == nullptr) return;
    sqlite3_finalize(m_handle);
    // Clearing the handle makes a second call harmless and lets the next Get prepare the statement
    // again.
    m_handle = nullptr;
}

void BindInt(sqlite3* db, sqlite3_stmt* s, int index, i32 value) { LogBindError(db, sqlite3_bind_int(s, index, value)); }

void BindInt64(sqlite3* db, sqlite3_stmt* s, int index, i64 value) {
    LogBindError(db, sqlite3_bind_int64(s, index, value));
}

void BindText(sqlite3* db, sqlite3_stmt* s, int index, const char* text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may change before the
    // step. Null is bound as an empty string, not as SQL NULL.
    LogBindError(db, sqlite3_bind_text(s, index, text != nullptr ? text : "", -1, SQLITE_TRANSIENT));
}

// Used only while ready is set; otherwise GetId asks the database each time.
struct Table::IdCache {
    CMyHashTable ids;
    bool ready;
    IdCache() { ready = ids.Init(1024, 1, kIdCacheLimit, -1); }
};

// Constructing a table only builds the SQL texts and needs no open database. The name is kept as a
// pointer and must outlive the table. A name/value table has no cache, since SetValue can change
// what a name yields.
Table::Table(ReportStore& owner, const char* name, bool valueTable)
    : m_owner(owner), m_name(name), m_valueTable(valueTable),
      m_insert(owner, "INSERT INTO %s (value) VALUES (?1)", name),
      m_select(owner, valueTable ? "SELECT id FROM %s WHERE value=?1" : "SELECT value FROM %s WHERE name=?1", name),
      m_cache(valueTable ? new IdCache() : nullptr) {
    if (!valueTable) m_replace = new Statement(owner, "INSERT OR REPLACE INTO %s (name,value) VALUES (?1,?2)", name);
}

Table::~Table() {
    delete m_replace;
    delete m_cache;
}

void Table::Finalize() {
    m_insert.Finalize();
    m_select.Finalize();
    if (m_replace != nullptr) m_replace->Finalize();
}

void Table::ForgetIds() {
    if (m_cache != nullptr) m_cache->ids.RemoveAll();
}

i64 Table::GetId(const char* text) {
    if (text == nullptr) text = "";
    if (m_cache != nullptr && m_cache->ready) {
        if (CMyHashTable::Entry* e = m_cache->ids.Find(text)) {
            i64 id;
            memcpy(&id, e->value, sizeof id);
            return id;
        }
    }
    sqlite3* db = m_owner.Database();
    sqlite3_stmt* s = m_select.Get();
    if (s == nullptr) return -1;
    BindText(db, s, 1, text);
    i64 id = -1;
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        // SQLite converts a text column here: a stored "42" reads as 42, and text that does not
        // start with a number reads as 0.
        id = sqlite3_column_int64(s, 0);
    } else if (rc != SQLITE_DONE) {
        g_zvlogGlobal.Print(LOGT_ALERT, "ReportStore: SELECT returned unexpected status %d, error: %s", rc,
                            sqlite3_errmsg(db));
    }
    // The reset ends the read before the insert below and readies the handle for reuse.
    sqlite3_reset(s);
    // Only SQLITE_DONE proves that the value is missing; after a failed SELECT nothing is
    // inserted.
    if (rc == SQLITE_DONE && m_valueTable) id = Insert(text);
    // A failure (-1) is not cached, so the next look-up tries again. Id 0, the '?' row, is a valid
    // result.
    if (id >= 0 && m_cache != nullptr && m_cache->ready) {
        if (m_cache->ids.GetCount() >= kIdCacheLimit) m_cache->ids.RemoveAll();
        m_cache->ids.Set(text, &id, sizeof id);
    }
    return id;
}

// The value column is UNIQUE in tables made by Create, so inserting a text already there fails and
// gives -1. GetId, not this method, caches the new id.
i64 Table::Insert(const char* text) {
    sqlite3* db = m_owner.Database();
    sqlite3_stmt* s = m_insert.Get();
    if (s == nullptr) return -1;
    BindText(db, s, 1, text);
    const int rc = sqlite3_step(s);
    i64 id = -1;
    if (rc == SQLITE_DONE) {
        // The row id is kept per connection and must be read before another insert runs on it.
        id = sqlite3_last_insert_rowid(db);
    } else {
        g_zvlogGlobal.Print(LOGT_ALERT, "ReportStore: INSERT returned unexpected status %d, error: %s", rc,
                            sqlite3_errmsg(db));
    }
    sqlite3_reset(s);
    return id;
}

bool Table::SetValue(const char* name, const char* value) {
    if (m_replace == nullptr) return false;
    sqlite3* db = m_owner.Database();
    sqlite3_stmt* s = m_replace->Get();
    if (s == nullptr) return false;
    BindText(db, s, 1, name);
    BindText(db, s, 2, value);
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE)
        g_zvlogGlobal.Print(LOGT_ALERT, "ReportStore: INSERT returned unexpected status %d, error: %s", rc,
                            sqlite3_errmsg(db));
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
}

bool Table::Create() {
    // Ids cached from the old table would point to wrong or missing rows in the new one.
    ForgetIds();
    // The statements of the old table are invalid once it is dropped.
    Finalize();
    char* create =
        FormatSql("DROP TABLE IF EXISTS %s;CREATE TABLE %s (id INTEGER PRIMARY KEY AUTOINCREMENT, value TEXT UNIQUE)",
                  m_name);
    char* first = FormatSql("INSERT INTO %s (id, value) VALUES (0,'?')", m_name);
    // Row 0 is inserted only once the table exists; later automatic ids start at 1.
    const bool ok = create != nullptr && first != nullptr && m_owner.Exec(create) && m_owner.Exec(first);
    free(create);
    free(first);
    return ok;
}

i64 Pragma::Read() {
    sqlite3_stmt* s = m_statement.Get();
    if (s == nullptr) return -1;
    i64 value = -1;
    if (sqlite3_step(s) == SQLITE_ROW) value = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    return value;
}

} // namespace ReportStoreSql
