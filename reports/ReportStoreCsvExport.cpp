// The CSV export of the report store: one line per aggregate row, read
// through a connection of its own so that the writer goes on meanwhile.

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "reports/CsvText.h"
#include "reports/ReportStore.h"
#include "reports/ReportStoreCsv.h"
#include "reports/ReportTime.h"

namespace ReportCsv {

namespace {

constexpr u32 kExportBuffer = 65536;

// The names stand in the order of the columns the query selects; name, selected column and kind
// must be changed together.
const char kHttpHeader[] =
    "timestamp;PermissionSet;SourceIP;DestinationDomain;DestinationIP;size;HTTPstate;num";
const char kSmtpHeader[] =
    "timestamp;Mailbox;AttachmentsBlocked;Infected;SMTPRating;SMTPDirection;Blocked;size;num";

// Value tables are joined outer, so a row whose value is missing is still
// exported (with an empty text) rather than lost.
const char kHttpSql[] = "SELECT H.timestamp, P.value, H.SourceIP, D.value, H.DestinationIP, "
                        "H.size, S.value, H.num FROM HTTP H "
                        "LEFT JOIN PermissionSet P ON P.id=H.PermissionSet LEFT JOIN "
                        "DestinationDomain D ON D.id=H.DestinationDomain "
                        "LEFT JOIN enum_HTTPState S ON S.id=H.HTTPState WHERE 1";
// The closing "WHERE 1" is true for any row, so that Start can append its time limits as " AND
// ..." whether there are none, one or two.
const char kSmtpSql[] = "SELECT M.timestamp, B.value, M.AttachmentsBlocked, M.Infected, R.value, "
                        "D.value, M.Blocked, M.size, M.num "
                        "FROM SMTP M LEFT JOIN Mailbox B ON B.id=M.Mailbox LEFT JOIN "
                        "enum_SMTPRating R ON R.id=M.SMTPRating "
                        "LEFT JOIN enum_SMTPDirection D ON D.id=M.SMTPDirection WHERE 1";

// Column kinds of an exported row.
enum Kind : u8 { kTime, kText, kAddress, kNumber };
// Indexed by the query's column number. FormatRow's column counts, 8 and 9, must equal the lengths
// of these two arrays.
const Kind kHttpKinds[] = {kTime, kText, kAddress, kText, kAddress, kNumber, kText, kNumber};
const Kind kSmtpKinds[] = {kTime, kText, kNumber, kNumber, kText, kText, kNumber, kNumber, kNumber};

// A time that cannot be converted gives an empty field. The text is cleared by hand because
// strftime leaves the buffer undefined when it returns 0.
void AppendTime(FString& line, i64 time) {
    const time_t t = static_cast<time_t>(time);
    struct tm tm;
    char text[32];
    if (localtime_r(&t, &tm) == nullptr ||
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        text[0] = 0;
    line.AppendCString(text);
}

// The store keeps the first octet in the lowest byte.
void AppendAddress(FString& line, u32 address) {
    line.AppendFormat("%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF,
                      address >> 24);
}

} // namespace

// On false, also for a null name, table keeps its old value.
bool ParseTable(const char* name, Table& table) {
    if (name == nullptr) return false;
    if (strcasecmp(name, "HTTP") == 0) {
        table = Table::Http;
        return true;
    }
    if (strcasecmp(name, "SMTP") == 0) {
        table = Table::Smtp;
        return true;
    }
    return false;
}

namespace {

// Tries the form with dashes first, then the dotted one; 0 means that neither fits.
i64 ParseDate(const char* date) {
    const i64 t = ReportTime::ParseLocalDateTime(date);
    return t != 0 ? t : ReportTime::ParseDottedLocalDateTime(date);
}

// Zero and negative times become 0, which the export reads as no limit; times beyond 32 bits are
// cut to the largest u32.
u32 ClampTime(i64 t) {
    return t <= 0 ? 0 : (t > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<u32>(t));
}

} // namespace

u32 ParseExportStart(const char* date) {
    return ClampTime(ParseDate(date));
}

// The limit is exclusive: "2024-03-10" gives the midnight that ends that day, so its last hour
// still passes "timestamp < end". The test for 0 comes before the addition, or an unreadable date
// would become 86400 and shut out nearly everything instead of setting no limit.
u32 ParseExportEnd(const char* date) {
    const i64 t = ParseDate(date);
    return t == 0 ? 0 : ClampTime(t + 86400);
}

// Nothing is opened here; the first RawRead calls Start, so a missing database shows in Status
// only after a read.
ExportStream::ExportStream(ReportStore& store, Table table, u32 start, u32 end)
    : CMyStream(kReadBuffer, kExportBuffer, 0), m_store(store), m_table(table), m_start(start),
      m_end(end) {}

// Cleans up after an export dropped midway or a failed Start. The statement goes first, because
// sqlite3_close refuses a connection that still has one; finalizing null does nothing.
ExportStream::~ExportStream() {
    sqlite3_finalize(m_statement);
    if (m_reader != nullptr) sqlite3_close(m_reader);
}

bool ExportStream::RawSeek(i64, u64* newPos, u32) {
    if (newPos != nullptr) *newPos = 0;
    return true;
}

// m_started is set before anything can fail, so a failed start is not tried again: later reads
// find no pending text and no statement and return 0. On success the header waits in m_pending and
// goes out like any row, even when no row follows.
bool ExportStream::Start() {
    m_started = true;
    m_reader = m_store.OpenReader();
    if (m_reader == nullptr) {
        m_status = kNoDatabase;
        return false;
    }
    // Waits up to 5 seconds for a lock held by another connection, such as the writer's, before a
    // step fails as busy.
    sqlite3_busy_timeout(m_reader, 5000);
    FString_G sql;
    sql.AppendCString(m_table == Table::Http ? kHttpSql : kSmtpSql);
    const char* alias = m_table == Table::Http ? "H" : "M";
    // The parameters are numbered so that the end stays number 2 even when there is no start,
    // which the binds below rely on.
    if (m_start != 0) sql.AppendFormat(" AND %s.timestamp>=?1", alias);
    if (m_end != 0) sql.AppendFormat(" AND %s.timestamp<?2", alias);
    if (sqlite3_prepare_v2(m_reader, sql.CStr(), -1, &m_statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
        m_status = kNoDatabase;
        return false;
    }
    if (m_start != 0) sqlite3_bind_int64(m_statement, 1, m_start);
    if (m_end != 0) sqlite3_bind_int64(m_statement, 2, m_end);
    m_pending.AssignCStr(m_table == Table::Http ? kHttpHeader : kSmtpHeader);
    m_pending.Append("\r\n", 2);
    return true;
}

void ExportStream::FormatRow(FString& line) {
    const Kind* kinds = m_table == Table::Http ? kHttpKinds : kSmtpKinds;
    const int columns = m_table == Table::Http ? 8 : 9;
    line.Empty();
    for (int c = 0; c < columns; ++c) {
        if (c != 0) line.AppendChar(';');
        switch (kinds[c]) {
        case kTime:
            AppendTime(line, sqlite3_column_int64(m_statement, c));
            break;
        case kAddress:
            // The cast keeps the low 32 bits, so an address stored as a negative number comes out
            // right.
            AppendAddress(line, static_cast<u32>(sqlite3_column_int64(m_statement, c)));
            break;
        case kNumber:
            line.AppendFormat("%lld", static_cast<long long>(sqlite3_column_int64(m_statement, c)));
            break;
        case kText: {
            // The text is asked for before its byte count, since the first call may convert the
            // value and change its length. A value missing from the join gives null and 0 bytes.
            const unsigned char* text = sqlite3_column_text(m_statement, c);
            CsvText::AppendField(line, reinterpret_cast<const char*>(text),
                                 static_cast<u32>(sqlite3_column_bytes(m_statement, c)));
            break;
        }
        }
    }
    line.Append("\r\n", 2);
}

// Gives out what is left of m_pending first and steps the query only when that is used up. One
// call never joins two lines, and m_pendingOffset marks where the next call goes on.
u32 ExportStream::RawRead(void* dst, u32 count) {
    if (count == 0) return 0;
    if (!m_started && !Start()) return 0;
    if (m_pendingOffset >= m_pending.Length()) {
        // No statement means that the end was reached or that Start failed; further reads stay at
        // 0.
        if (m_statement == nullptr) return 0;
        const int rc = sqlite3_step(m_statement);
        if (rc != SQLITE_ROW) {
            if (rc != SQLITE_DONE) m_status = kReadFailed;
            // The end: the reader is not kept open longer than needed.
            sqlite3_finalize(m_statement);
            m_statement = nullptr;
            sqlite3_close(m_reader);
            m_reader = nullptr;
            return 0;
        }
        FormatRow(m_pending);
        m_pendingOffset = 0;
    }
    // A line longer than the caller's buffer goes out in pieces.
    const u32 n = m_pending.CopyOut(dst, m_pendingOffset, count);
    m_pendingOffset += n;
    return n;
}

Status Export(ReportStore& store, Table table, u32 start, u32 end, CMyStream* target) {
    ExportStream source(store, table, start, end);
    char buffer[16384];
    for (;;) {
        const u32 n = source.Read(buffer, sizeof buffer);
        if (n == 0) break;
        if (target->Write(buffer, n) != n) return kWriteFailed;
    }
    // A read of 0 means the end as well as a failure, so the stream's status decides between them.
    if (source.Status() != kOk) return source.Status();
    // Bytes still in the target's write buffer can fail as late as this, so the export succeeds
    // only after the flush.
    return target->FlushWriteBuffer() < 0 ? kWriteFailed : kOk;
}

} // namespace ReportCsv
