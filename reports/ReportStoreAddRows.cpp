// Whole aggregate rows added beside the writer (the CSV import): one
// transaction under the database mutex, each row folded onto the row of its
// hour and key or inserted with its own num and size.

#include <cstring>

#include "reports/ReportStore.h"
#include "service/log/FZvLogD.h"

namespace {

// Rounds down to the full hour, so that rows of one hour share a key: 7265 - 65 gives 7200.
i32 HourStart(i64 timestamp) {
    return static_cast<i32>(timestamp - timestamp % 3600);
}

const char* OrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

} // namespace

// Both statements take the same parameters: 1 to 7 the keys, 8 the size, 9 the num. The update
// runs first, and the insert follows when no row had these keys. The caller must hold the database
// mutex, since sqlite3_changes and sqlite3_errmsg report on the whole connection.
bool ReportStore::AddRow(sqlite3_stmt* update, sqlite3_stmt* insert, const i32 (&keys)[7], i64 num,
                         i64 size) {
    if (update == nullptr || insert == nullptr) return false;
    sqlite3_stmt* const statements[2] = {update, insert};
    for (sqlite3_stmt* s : statements) {
        for (int i = 0; i < 7; ++i)
            ReportStoreSql::BindInt(m_db, s, i + 1, keys[i]);
        ReportStoreSql::BindInt64(m_db, s, 8, size);
        ReportStoreSql::BindInt64(m_db, s, 9, num);
    }
    int rc = sqlite3_step(update);
    // Reset right after the step: SQLite refuses new bindings on a statement that was stepped and
    // not reset, and the next row binds it again.
    sqlite3_reset(update);
    if (rc == SQLITE_DONE && sqlite3_changes(m_db) > 0) return true;
    if (rc == SQLITE_DONE) {
        rc = sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    if (rc == SQLITE_DONE) return true;
    g_zvlogGlobal.Print(LOGT_ALERT, "ReportStore: adding a row returned status %d, error: %s", rc,
                        sqlite3_errmsg(m_db));
    return false;
}

bool ReportStore::AddHttpRow(const HttpRow& row) {
    const char* permissionSet = OrEmpty(row.permissionSet);
    const char* domain = OrEmpty(row.domain);
    // An empty or null permission set gets id 0 without a lookup, as an empty domain does for both
    // of its ids. The state is looked up even when empty.
    const i64 permissionSetId = permissionSet[0] == 0 ? 0 : m_permissionSet.GetId(permissionSet);
    i64 domainId = 0;
    i64 tldId = 0;
    if (domain[0] != 0) {
        const char* lastDot = strrchr(domain, '.');
        domainId = m_destinationDomain.GetId(domain);
        tldId = m_destinationTld.GetId(lastDot != nullptr ? lastDot + 1 : domain);
    }
    const i64 stateId = m_httpState.GetId(OrEmpty(row.state));
    if (permissionSetId < 0 || domainId < 0 || tldId < 0 || stateId < 0) return false;
    // The order must match parameters 1 to 7 of the HTTP statements. An address whose last octet
    // is above 127 becomes negative here, but its bits stay the same, and the export's cast to u32
    // turns it back.
    const i32 keys[7] = {HourStart(row.timestamp),       static_cast<i32>(permissionSetId),
                         static_cast<i32>(row.sourceIp), static_cast<i32>(tldId),
                         static_cast<i32>(domainId),     static_cast<i32>(row.destinationIp),
                         static_cast<i32>(stateId)};
    return AddRow(m_httpAddUpdate.Get(), m_httpAddInsert.Get(), keys, row.num, row.size);
}

bool ReportStore::AddSmtpRow(const SmtpRow& row) {
    const i64 mailboxId = m_mailbox.GetId(OrEmpty(row.mailbox));
    const i64 ratingId = m_smtpRating.GetId(OrEmpty(row.rating));
    const i64 directionId = m_smtpDirection.GetId(OrEmpty(row.direction));
    if (mailboxId < 0 || ratingId < 0 || directionId < 0) return false;
    const i32 keys[7] = {HourStart(row.timestamp),
                         static_cast<i32>(mailboxId),
                         row.attachmentsBlocked,
                         row.infected,
                         static_cast<i32>(ratingId),
                         static_cast<i32>(directionId),
                         row.blocked};
    return AddRow(m_smtpAddUpdate.Get(), m_smtpAddInsert.Get(), keys, row.num, row.size);
}

// The first row that fails ends both loops and leads to the rollback, so a batch is stored whole
// or not at all. The mutex stays locked from BEGIN until the cached ids are forgotten.
bool ReportStore::AddRows(const HttpRow* http, u32 httpCount, const SmtpRow* smtp, u32 smtpCount) {
    m_dbMutex.Lock();
    if (m_db == nullptr || !m_readable) {
        m_dbMutex.Unlock();
        return false;
    }
    bool ok = Exec("BEGIN TRANSACTION");
    for (u32 i = 0; ok && i < httpCount; ++i)
        ok = AddHttpRow(http[i]);
    for (u32 i = 0; ok && i < smtpCount; ++i)
        ok = AddSmtpRow(smtp[i]);
    if (ok) ok = Exec("COMMIT TRANSACTION");
    if (!ok) {
        Exec("ROLLBACK TRANSACTION");
        // Ids cached during the batch may name values the rollback removed.
        Table* valueTables[] = {&m_smtpRating,       &m_smtpDirection, &m_mailbox,
                                &m_httpState,        &m_permissionSet, &m_destinationTld,
                                &m_destinationDomain};
        for (Table* table : valueTables)
            table->ForgetIds();
    }
    m_dbMutex.Unlock();
    return ok;
}

// The answer can be out of date once the mutex is released. Import::Flush asks it after a failed
// AddRows, to tell a closed store from a refused batch.
bool ReportStore::IsReadable() {
    m_dbMutex.Lock();
    const bool readable = m_db != nullptr && m_readable;
    m_dbMutex.Unlock();
    return readable;
}
