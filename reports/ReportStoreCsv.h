#pragma once
// CSV exchange of the report store's aggregate tables HTTP and SMTP.
//
// Text form: fields separated by ';', lines ended by CR LF, a header line
// naming the columns first. A field holding ';', '"', CR or LF is quoted
// (RFC 4180: inside quotes a '"' is doubled). A field starting with '=',
// '+', '-' or '@' gets a leading apostrophe, so a spreadsheet never takes it
// for a formula; a field starting with an apostrophe gets a second one, so
// the import drops exactly one apostrophe and gets the text back. Times are
// "YYYY-MM-DD hh:mm:ss" in local time, addresses dotted IPv4.
//
// Export headers:
//   HTTP "timestamp;PermissionSet;SourceIP;DestinationDomain;DestinationIP;size;HTTPstate;num"
//   SMTP "timestamp;Mailbox;AttachmentsBlocked;Infected;SMTPRating;SMTPDirection;Blocked;size;num"
// One line per aggregate row (hour and key), with its num and size, so an
// import into another store gives the same sums.
//
// Import: the header picks the format by its column names (any order, case
// ignored, further columns ignored): the HTTP export's, the same without num
// (a request log, one request a line, dates DD.MM.YYYY [hh:mm:ss]), or the
// SMTP export's (num optional; without it a line counts once). Each data
// line is added to its aggregate row directly: num and size are added as
// they are, not replayed as single events.
//
// Threads: an export reads through a connection of its own; an import
// writes under the store's database mutex, in batches.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "streams/stream/CMyStream.h"

class ReportStore;
struct sqlite3;
struct sqlite3_stmt;

namespace ReportCsv {

// Status results (0 success).
enum Status : i32 {
    kOk = 0,
    kNoDatabase = 1,  // reports off or the store not open
    kBadHeader = 2,   // the import's first line names no known format
    kBadRows = 3,     // some data lines were rejected; the others are stored
    kWriteFailed = 4, // the export's target took fewer bytes
    kStoreFailed = 5, // the database refused an import batch
    kReadFailed = 6,  // the export's query failed before its end
    kNotPermitted = 7, // the import's gate refused a batch: nothing more is stored
};

enum class Table { Http, Smtp };

// "HTTP" or "SMTP" (case ignored); false for any other text.
bool ParseTable(const char* name, Table& table);
// The export options: "start=<date>" is that date's local midnight (or the
// time given); "end=<date>" is the parsed time plus one day, so the end date
// is included. Dates "YYYY-MM-DD [hh:mm:ss]" or "DD.MM.YYYY [hh:mm:ss]".
// 0 (no limit) for a text that does not parse.
u32 ParseExportStart(const char* date);
u32 ParseExportEnd(const char* date);

// The export as a read-only stream: each raw read yields one whole CSV line
// (the header first), 0 at the end. Reads are buffered (64 KiB). An export
// whose query cannot run (no database) is empty: Status() tells why.
class ExportStream : public CMyStream {
public:
    // start and end: seconds since 1970 UTC, 0 for no limit; rows of hours
    // with start <= hour < end.
    ExportStream(ReportStore& store, Table table, u32 start, u32 end);
    ~ExportStream() override;

    u32 RawRead(void* dst, u32 count) override;
    u32 RawWrite(const void*, u32) override { return 0; }
    bool RawSetEnd() override { return true; }
    bool RawSeek(i64, u64* newPos, u32) override;
    bool IsOpen() override { return true; }

    // kOk, kNoDatabase when no query could run, kReadFailed when it broke
    // off (the lines read so far are complete).
    ReportCsv::Status Status() const { return m_status; }

private:
    bool Start();
    void FormatRow(FString& line);

    ReportStore& m_store;
    Table m_table;
    u32 m_start;
    u32 m_end;
    sqlite3* m_reader = nullptr;
    sqlite3_stmt* m_statement = nullptr;
    bool m_started = false;
    ReportCsv::Status m_status = kOk;
    FString_G m_pending; // a line that did not fit the caller's buffer
    u32 m_pendingOffset = 0;
};

// Writes the whole export to target. kOk, kNoDatabase, kReadFailed or
// kWriteFailed.
Status Export(ReportStore& store, Table table, u32 start, u32 end, CMyStream* target);

class Importer;

// The import driver: takes the received text in pieces of any size (a
// quoted field may span lines), the header first. Lines are stored in
// batches; Finish stores the rest.
class Import {
public:
    explicit Import(ReportStore& store);
    ~Import();
    Import(const Import&) = delete;
    Import& operator=(const Import&) = delete;

    // Asked before every batch is stored (the last one in Finish too):
    // false stores nothing more (kNotPermitted), and the rest of the text
    // is taken and dropped. Without a gate every batch is stored.
    using Gate = bool (*)(void* context);
    void SetGate(Gate gate, void* context) {
        m_gate = gate;
        m_gateContext = context;
    }

    // False when the header named no known format (nothing more is taken)
    // or the store refused a batch.
    bool Feed(const void* data, u32 length);
    // Takes a last line without CR LF and stores what is pending. kOk,
    // kBadHeader (also for an empty import), kBadRows, kNoDatabase or
    // kStoreFailed.
    ReportCsv::Status Finish();

    // One line of text per rejected data line ("line N: ..." or "lines
    // N-M: ..." for a record whose quoted field spans lines).
    const FString& Errors() const { return m_errors; }
    // kOk until something failed, then why.
    ReportCsv::Status CurrentStatus() const { return m_status; }
    // Data lines stored so far.
    u64 StoredLines() const { return m_storedLines; }
    // Data lines (records) rejected so far, also those not listed in Errors.
    u32 RejectedLines() const { return m_errorCount; }

private:
    friend class Importer;
    struct PendingHttp;
    struct PendingSmtp;
    // Where the scanner stands in the record being assembled.
    enum class Scan : u8 { kFieldStart, kUnquoted, kQuoted, kQuoteInQuoted };

    // Processes the assembled record (its line end cut off).
    void TakeRecord();
    // Chooses the importer by the header; false when none fits.
    bool TakeHeader(const char* data, u32 length);
    void AddError(const char* text);
    // Room for rows more rows; stores the pending batch first when needed.
    bool Reserve(u32 rows);
    // Stores the pending rows; false (status set) when the store refused.
    bool Flush();

    ReportStore& m_store;
    Gate m_gate = nullptr;
    void* m_gateContext = nullptr;
    Importer* m_importer = nullptr;
    bool m_refused = false;
    bool m_finished = false;
    ReportCsv::Status m_status = kOk;
    FString_G m_record; // the record being assembled
    Scan m_scan = Scan::kFieldStart;
    u64 m_lineNumber = 1;  // the line where the current record starts (1: header)
    u64 m_recordLines = 1; // lines the current record spans so far
    u64 m_storedLines = 0;
    u64 m_pendingLines = 0;
    u32 m_errorCount = 0;
    FString_G m_errors;
    PendingHttp* m_http = nullptr;
    u32 m_httpCount = 0;
    PendingSmtp* m_smtp = nullptr;
    u32 m_smtpCount = 0;
};

// The import as a write-only stream: each raw write goes to Feed; a write
// after a refused header returns 0, which ends the transfer; after the gate
// refused, writes are taken and dropped, so that the transfer reaches its
// end and can be answered. Unbuffered.
class ImportStream : public CMyStream {
public:
    explicit ImportStream(Import& import);
    u32 RawRead(void*, u32) override { return 0; }
    u32 RawWrite(const void* src, u32 count) override;
    bool RawSetEnd() override { return true; }
    bool RawSeek(i64, u64* newPos, u32) override;
    bool IsOpen() override { return true; }

private:
    Import& m_import;
};

// Reads source to its end into the store; as Import::Finish. errors (may
// be null) receives the rejected lines' texts.
Status ImportFrom(ReportStore& store, CMyStream* source, FString* errors);

} // namespace ReportCsv
