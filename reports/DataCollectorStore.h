#pragma once
// DataCollectorStore: the submitted data-collector forms in the SQLite
// database datacollector.sqlite3 of the store directory: one session row per
// form (token, time, e-mail, form name, confirmation, addresses) and one
// form-data row per other field. The database is opened on first use and
// stays open. AddSession and ConfirmEmail run on the lock page's session
// threads and serialise on the store's lock; every value is bound as a
// parameter.

#include <sqlite3.h>

#include "core/strings/FString.h"
#include "core/sync/CMyThreadSave.h"
#include "core/winport/WinTypes.h"
#include "service/reporting/DataCollectorStoreBase.h"

constexpr const char kDataCollectorFileName[] = "datacollector.sqlite3";

class DataCollectorStore : public DataCollectorStoreBase, public CMyThreadSave {
public:
    DataCollectorStore();
    // Closes the database when open.
    ~DataCollectorStore() override;

    // True when the database is open; the first caller opens it under the
    // lock, and a failed open is tried again on the next call.
    bool EnsureOpen();
    // In one transaction: a form-data row for every field but "email", then
    // the session row with the e-mail (or empty).
    bool AddSession(const Session& session) override;
    bool ConfirmEmail(const u8* token) override;

    // The open database (null while closed).
    sqlite3* Database() const { return m_db; }
    // The file of the open database; set by the open, read it after
    // EnsureOpen returned true. Exports open their own connection to it.
    const char* DatabasePath() const { return m_path.Length() != 0 ? reinterpret_cast<const char*>(m_path.Data()) : ""; }

private:
    bool Open();
    bool Exec(const char* sql);
    sqlite3_stmt* Prepare(const char* sql);
    void FinalizeStatements();

    sqlite3* m_db = nullptr;
    FString_G m_path;
    u8 m_opened = 0;
    sqlite3_stmt* m_insertFormData = nullptr;
    sqlite3_stmt* m_insertSession = nullptr;
    sqlite3_stmt* m_confirm = nullptr;
};
