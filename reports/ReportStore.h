#pragma once
// ReportStore: the traffic statistics of the service in the SQLite database
// reportstore.sqlite3 of the store directory. The gateways publish one event
// per request or mail into the event ring of ReportStoreBase; the writer
// thread takes them and folds each into a row per hour and key of the
// tables HTTP and SMTP, up to 100000 events per transaction. The writer also
// creates and upgrades the schema and keeps the file below the configured
// size.
//
// Settings: "reports/enable" and "reports/maxsize" as the configuration load
// leaves them in g_globalSettings. While reports are off the writer keeps no
// database open and drops the events it takes.
//
// Threads: producers touch only the ring. The writer is the only consumer
// and the only writer of the tables other than NWGROUP. The database mutex
// serialises write transactions, report queries and NWGROUP changes.

#include <sqlite3.h>

#include "core/sync/FEvent.h"
#include "core/strings/FString.h"
#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"
#include "reports/ReportStoreSql.h"
#include "service/reporting/ReportStoreBase.h"

// The schema version this code writes.
constexpr i32 kReportStoreVersion = 4;
// The file name in the store directory.
constexpr const char kReportStoreFileName[] = "reportstore.sqlite3";

class CMyStream;
class ConfigSnapshot;
namespace Report {
class Filter;
class FilterList;
}

class ReportStore : public ReportStoreBase, private ReportEvents::EventSink {
public:
    using Statement = ReportStoreSql::Statement;
    using Table = ReportStoreSql::Table;
    using Pragma = ReportStoreSql::Pragma;

    ReportStore();
    // Releases the statements, events and mutexes; neither stops the writer
    // nor closes the database (Shutdown does).
    ~ReportStore() override;

    // Starts WriterThread, detached, with a 512 KiB stack. False when it
    // could not be started or already runs.
    bool StartThread() override;
    // Sets the stop flag and the pause event and waits until the writer has
    // stored every published event (while reports are on), closed the
    // database and ended.
    void Shutdown() override;

    // While paused the writer takes no events; a running batch ends early.
    void Pause() { m_pause.Set(); }
    void Resume() { m_pause.Reset(); }

    // Runs SQL without results; false (logged at ALERT) on an error.
    bool Exec(const char* sql);

    // The open database, null while closed. Use it under the database
    // mutex only.
    sqlite3* Database() const { return m_db; }
    FMutex& DatabaseMutex() { return m_dbMutex; }
    // Held by a report query to keep trimming from running meanwhile.
    FEvent& TrimSemaphore() { return m_trimSemaphore; }
    // The schema version found when the database was last opened.
    i32 VersionFound() const { return m_versionFound; }
    // Events stored into the database since construction.
    u64 StoredEvents() const { return __atomic_load_n(&m_storedEvents, __ATOMIC_SEQ_CST); }

    // Host to domain and TLD as the store keys them: both empty (id 0) for an
    // empty host or one of digits and dots only. The domain is the host
    // without its first label when the rest holds a further dot that is not
    // its first character, else the whole host; the TLD is the text after
    // the last dot, or the whole host. Writes into the two buffers (each at
    // least the host's length + 1); false when the host has no names.
    static bool SplitHost(const char* host, char* domain, char* tld);

    // Deletes the oldest 5% of the HTTP and SMTP rows until the used pages
    // fit in maxsize less 5%, or a pass deletes nothing.
    void TrimToMaxSize();

    // ---- HTML reports (ReportCreation.cpp) ----
    // Writes the HTML page of the reports named in names (separated by
    // commas; blanks and tabs around a name dropped; double quotes group a
    // name) to out. False with error set: "Empty report name", "Report not
    // found", "Configuration parsing" (nothing written), "Could not add
    // report to output". A report whose query fails shows as an error entry
    // of the page. One configuration snapshot serves the whole page.
    bool CreateReport(CMyStream* out, const char* names, FString& error);
    // Runs and assembles the filters of list into the page written to out;
    // snapshot null takes the current one.
    bool BuildReport(CMyStream* out, Report::FilterList& list, FString& error, ConfigSnapshot* snapshot = nullptr);
    // Runs one filter's query into data. The query reads through a
    // connection of its own (reader, or one opened for the call), so the
    // writer and the producers go on while it runs. False with error set
    // ("Database not available" while reports are off or the store is
    // closed).
    bool RunFilter(CMyStream* data, const Report::Filter& filter, FString& error, sqlite3* reader = nullptr);
    // Replaces the rows of NWGROUP by the network groups of snapshot
    // ("access/networks/groups"; the current snapshot when null). False
    // when no database is open.
    bool RebuildNetworkGroups(ConfigSnapshot* snapshot = nullptr);
    // Opens a read-only connection to the open database; null when none
    // is open or reports are off. The caller closes it.
    sqlite3* OpenReader();

    // ---- Whole aggregate rows (CSV import, ReportStoreAddRows.cpp) ----
    // One row of HTTP: the hour of timestamp and the key texts (null or
    // empty for none; domain as the store keys it, its TLD the text after
    // its last dot), addresses in the store's integer form; num and size are
    // added to the row.
    struct HttpRow {
        i64 timestamp;
        const char* permissionSet;
        u32 sourceIp;
        const char* domain;
        u32 destinationIp;
        const char* state;
        i64 num;
        i64 size;
    };
    // One row of SMTP; the three flags are 0 or 1.
    struct SmtpRow {
        i64 timestamp;
        const char* mailbox;
        i32 attachmentsBlocked;
        i32 infected;
        const char* rating;
        const char* direction;
        i32 blocked;
        i64 num;
        i64 size;
    };
    // Adds the rows to their aggregates in one transaction, under the
    // database mutex, beside the writer: num and size go onto a row of the
    // same hour and key, else a new row takes them. False when no database
    // is open (nothing stored) or a statement failed (all rolled back).
    bool AddRows(const HttpRow* http, u32 httpCount, const SmtpRow* smtp, u32 smtpCount);
    // True while a database is open with its schema set up.
    bool IsReadable();

    // Called by the statements.
    void LinkStatement(Statement* statement);
    void UnlinkStatement(Statement* statement);

private:
    static void* WriterThreadEntry(void* self);
    void WriterThread();
    // Opens (creates) the database of the current snapshot's store
    // directory; false when it cannot (logged, reports switched off).
    bool OpenDatabase();
    void SetUpSchema();
    void CloseDatabase();
    // One transaction: first, then what follows within 100 ms each, up to
    // 100000 events, ending early on pause. drain: take what is queued
    // without waiting and ignore the pause.
    void StoreBatch(ReportEvents::_Entry* first, bool drain);
    bool Enabled() const;
    bool Stopping() const { return __atomic_load_n(&m_stop, __ATOMIC_SEQ_CST) != 0; }

    void StoreHttp(const Entry::_HTTP& event) override;
    void StoreSmtp(const Entry::_SMTP& event) override;
    // Binds the seven keys as ?1..?7 and size as ?8 to both statements, runs
    // update, and when it changed no row, runs insert.
    void UpdateOrInsert(sqlite3_stmt* update, sqlite3_stmt* insert, const i32 (&keys)[7], i64 size);
    // As UpdateOrInsert with num bound as ?9; false when a statement failed.
    bool AddRow(sqlite3_stmt* update, sqlite3_stmt* insert, const i32 (&keys)[7], i64 num, i64 size);
    bool AddHttpRow(const HttpRow& row);
    bool AddSmtpRow(const SmtpRow& row);

    sqlite3* m_db = nullptr;
    FString_G m_path;  // of the open database; under the database mutex
    bool m_readable = false;  // schema set up; under the database mutex
    i32 m_versionFound = -1;
    FEvent m_trimSemaphore{0};
    FMutex m_dbMutex;
    FMutex m_writerMutex;
    FEvent m_pause{1};
    FEvent m_stopped{1};
    u8 m_stop = 0;
    u8 m_running = 0;
    Consumer m_consumer;
    Statement* m_statements = nullptr;  // every statement of this store

    Table m_smtpRating{*this, "enum_SMTPRating", true};
    Table m_smtpDirection{*this, "enum_SMTPDirection", true};
    Table m_mailbox{*this, "Mailbox", true};
    Table m_httpState{*this, "enum_HTTPState", true};
    Table m_permissionSet{*this, "PermissionSet", true};
    Table m_destinationTld{*this, "DestinationTLD", true};
    Table m_destinationDomain{*this, "DestinationDomain", true};
    Pragma m_pageSize{*this, "page_size"};
    Pragma m_pageCount{*this, "page_count"};
    Pragma m_freelistCount{*this, "freelist_count"};
    Statement m_httpUpdate;
    Statement m_httpInsert;
    Statement m_smtpUpdate;
    Statement m_smtpInsert;
    Statement m_httpAddUpdate;
    Statement m_httpAddInsert;
    Statement m_smtpAddUpdate;
    Statement m_smtpAddInsert;
    i64 m_cachedPageSize = 0;
    u64 m_storedEvents = 0;
};
