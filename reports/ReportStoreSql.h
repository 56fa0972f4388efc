#pragma once
// The SQLite pieces of the report store: statements prepared on first use
// and kept for reuse, the store's tables with their look-up and insert
// statements, and single-value pragmas. Every value reaches SQLite through a
// bound parameter; only table names, which are constants of the store, are
// formatted into the SQL text.
//
// Used by the writer thread only (and by whoever holds the database mutex).

#include <sqlite3.h>

#include "core/winport/WinTypes.h"

class ReportStore;

namespace ReportStoreSql {

// One SQL text and its prepared handle. Statements link themselves into
// their store's list so that the writer can finalize every handle before it
// closes the database.
class Statement {
public:
    // The SQL text is format with every "%s" replaced by name (may be null
    // when format has none).
    Statement(ReportStore& owner, const char* format, const char* name);
    // Finalizes the handle, leaves the list, frees the text.
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // The prepared handle on the owner's database, prepared now when it is
    // not yet; null when preparing failed (logged; the next use tries again)
    // or no database is open.
    sqlite3_stmt* Get();
    // Finalizes the handle, if any.
    void Finalize();
    const char* Sql() const { return m_sql; }

    Statement* next = nullptr;
    Statement* prev = nullptr;

private:
    ReportStore& m_owner;
    char* m_sql;
    sqlite3_stmt* m_handle = nullptr;
};

// Binds and logs a failure as "ReportStore: SQLbind error '%s'"; the
// statement still runs.
void BindInt(sqlite3* db, sqlite3_stmt* s, int index, i32 value);
void BindInt64(sqlite3* db, sqlite3_stmt* s, int index, i64 value);
void BindText(sqlite3* db, sqlite3_stmt* s, int index, const char* text);

// A table of the store: an id/value table, or the name/value table config.
class Table {
public:
    // valueTable: an id/value table that inserts missing values on look-up;
    // else the name/value table.
    Table(ReportStore& owner, const char* name, bool valueTable);
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // Value table: the id of text, inserting it when missing (-1 on
    // failure). Name/value table: the stored value of name as an integer,
    // -1 when missing. Ids are cached while the database stays open.
    i64 GetId(const char* text);
    // Inserts text as a new value; the new row id, or -1.
    i64 Insert(const char* text);
    // Name/value table: stores name = value (insert or replace).
    bool SetValue(const char* name, const char* value);
    // Drops and recreates the value table with its row (0, '?').
    bool Create();
    // Forgets the cached ids (the database is closed or replaced).
    void ForgetIds();
    void Finalize();
    const char* Name() const { return m_name; }

private:
    ReportStore& m_owner;
    const char* m_name;
    bool m_valueTable;
    Statement m_insert;
    Statement m_select;
    Statement* m_replace = nullptr;  // name/value table only
    struct IdCache;
    IdCache* m_cache;
};

// "PRAGMA <name>", read as one integer.
class Pragma {
public:
    Pragma(ReportStore& owner, const char* name) : m_statement(owner, "PRAGMA %s", name) {}
    // The value, or -1 on failure.
    i64 Read();
    void Finalize() { m_statement.Finalize(); }

private:
    Statement m_statement;
};

} // namespace ReportStoreSql
