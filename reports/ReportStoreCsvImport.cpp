// The CSV import of the report store: the header picks the importer, each
// data line becomes whole aggregate rows (num and size as given), stored in
// batches beside the writer.

#include <strings.h>

#include <cstring>

#include "reports/CsvText.h"
#include "reports/ReportStore.h"
#include "reports/ReportStoreCsv.h"
#include "reports/ReportTime.h"

namespace ReportCsv {

namespace {

// One line can need three rows at once, so this must not fall below 3: Reserve does not check
// again after a flush.
constexpr u32 kBatchRows = 1024;
constexpr u32 kMaxRecord = 1u << 20;
constexpr u32 kMaxErrorLines = 100;

// Column names of the formats; the names after the required ones are
// optional.
const char* const kHttpNames[] = {
    "timestamp",     "PermissionSet", "SourceIP",  "DestinationDomain",
    "DestinationIP", "size",          "HTTPstate", "num"};
const char* const kSmtpNames[] = {"timestamp", "Mailbox",    "AttachmentsBlocked",
                                  "Infected",  "SMTPRating", "SMTPDirection",
                                  "Blocked",   "size",       "num"};
// The length of the longer name list, SMTP's; it sizes the position arrays of both formats.
constexpr u32 kMaxNames = 9;

// Decimal digits only (no sign), at most 18 of them.
bool ParseCount(const char* text, i64& value) {
    // 18 digits stay below the i64 limit of about 9.2e18, so the sum below cannot overflow. Signs,
    // blanks and an empty text are refused.
    const size_t n = strlen(text);
    if (n == 0 || n > 18 || strspn(text, "0123456789") != n) return false;
    value = 0;
    for (size_t i = 0; i < n; ++i)
        value = value * 10 + (text[i] - '0');
    return true;
}

// Dotted IPv4 (an empty text is 0) in the store's form, the first octet in
// the lowest byte.
bool ParseAddress(const char* text, u32& address) {
    address = 0;
    if (text[0] == 0) return true;
    const char* p = text;
    for (int octet = 0; octet < 4; ++octet) {
        u32 value = 0;
        int digits = 0;
        // Reads up to four digits so that "1234" is seen as too long and rejected, rather than
        // split after three.
        while (*p >= '0' && *p <= '9' && digits < 4)
            value = value * 10 + static_cast<u32>(*p++ - '0'), ++digits;
        if (digits == 0 || digits > 3 || value > 255) return false;
        address |= value << (8 * octet);
        if (octet < 3 && *p++ != '.') return false;
    }
    return *p == 0;
}

} // namespace

// The texts are copies, because the record they come from ends with TakeRecord while the row waits
// for its batch. Slots are used again after a flush with their old contents, so a new row must set
// each field.
struct Import::PendingHttp {
    i64 timestamp;
    FString_G permissionSet;
    u32 sourceIp;
    FString_G domain;
    u32 destinationIp;
    FString_G state;
    i64 num;
    i64 size;
};

// The three i32 fields are keys of the aggregate row and hold 0 or 1 by the time a row gets here;
// amounts go into num and size.
struct Import::PendingSmtp {
    i64 timestamp;
    FString_G mailbox;
    i32 attachmentsBlocked;
    i32 infected;
    FString_G rating;
    FString_G direction;
    i32 blocked;
    i64 num;
    i64 size;
};

// One data line of the chosen format into pending rows of the import.
class Importer {
public:
    // kHttpLog is HTTP without the num column: its dates are dotted and a line stands for one
    // request.
    enum Kind { kHttp, kHttpLog, kSmtp };

    // positions maps an index in the format's name list to the header's column, or -1 for a name
    // the header lacks; columns is the header's width.
    Importer(Kind kind, u32 columns, const i32 (&positions)[kMaxNames])
        : m_kind(kind), m_columns(columns) {
        memcpy(m_positions, positions, sizeof m_positions);
    }

    // False with error set when the line was rejected; nothing of it is then
    // stored.
    bool Take(const CsvText::Record& record, Import& import, FString& error) {
        // The same width as the header also makes the saved positions valid for this record.
        if (record.Count() != m_columns) {
            error.SetCStr("Malformed CSV, number of columns is not consistent\n");
            return false;
        }
        const char* timeText = Field(record, 0);
        const i64 timestamp = m_kind == kHttpLog ? ReportTime::ParseDottedLocalDateTime(timeText)
                                                 : ReportTime::ParseLocalDateTime(timeText);
        if (timestamp <= 0) {
            error.Format("Malformed DateTime '%s'\n", timeText);
            return false;
        }
        return m_kind == kSmtp ? TakeSmtp(record, timestamp, import, error)
                               : TakeHttp(record, timestamp, import, error);
    }

private:
    // Null only for a name the header lacks. Required names are present once the header matched,
    // so only the optional SMTP num has to be tested for null.
    const char* Field(const CsvText::Record& record, u32 name) const {
        return m_positions[name] < 0 ? nullptr : record.Field(static_cast<u32>(m_positions[name]));
    }

    static bool Count(const char* text, i64& value, FString& error) {
        if (ParseCount(text, value)) return true;
        error.Format("Malformed number '%s'\n", text);
        return false;
    }

    bool TakeHttp(const CsvText::Record& record, i64 timestamp, Import& import, FString& error) {
        u32 source = 0;
        u32 destination = 0;
        if (!ParseAddress(Field(record, 2), source)) {
            error.Format("Malformed address '%s'\n", Field(record, 2));
            return false;
        }
        if (!ParseAddress(Field(record, 4), destination)) {
            error.Format("Malformed address '%s'\n", Field(record, 4));
            return false;
        }
        i64 size = 0;
        i64 num = 1; // a request log has one request a line
        if (!Count(Field(record, 5), size, error)) return false;
        if (m_kind == kHttp && !Count(Field(record, 7), num, error)) return false;
        // Nothing to add, so no row is made, yet the line counts as taken.
        if (num == 0 && size == 0) return true;
        // Room is asked for after the last check. Reserve may store the batch, and a line rejected
        // later could then no longer be taken back cleanly. False here means that the store or the
        // gate refused, not that the line is bad, so error stays empty.
        if (!import.Reserve(1)) return false;
        Import::PendingHttp& row = import.m_http[import.m_httpCount++];
        row.timestamp = timestamp;
        row.permissionSet.AssignCStr(Field(record, 1));
        row.sourceIp = source;
        row.domain.AssignCStr(Field(record, 3));
        row.destinationIp = destination;
        row.state.AssignCStr(Field(record, 6));
        row.num = num;
        row.size = size;
        return true;
    }

    // With num the three flags are the row's keys (0 or 1). Without it they
    // are counts of events of the line: event j has each flag whose count
    // exceeds j, so events fall into at most three groups of equal flags.
    bool TakeSmtp(const CsvText::Record& record, i64 timestamp, Import& import, FString& error) {
        i64 counts[3];
        // Indexes in kSmtpNames of AttachmentsBlocked, Infected and Blocked, in the order of
        // counts and flags.
        const u32 countNames[3] = {2, 3, 6};
        for (int i = 0; i < 3; ++i)
            if (!Count(Field(record, countNames[i]), counts[i], error)) return false;
        i64 size = 0;
        if (!Count(Field(record, 7), size, error)) return false;
        const char* numText = Field(record, 8);
        // With num the line is already an aggregate row, so a count above 1 cannot be a flag and
        // rejects the line.
        if (numText != nullptr) {
            i64 num = 0;
            if (!Count(numText, num, error)) return false;
            for (int i = 0; i < 3; ++i)
                if (counts[i] > 1) {
                    error.Format("Malformed flag '%s'\n", Field(record, countNames[i]));
                    return false;
                }
            if (num == 0 && size == 0) return true;
            return AddSmtp(record, timestamp, counts, num, size, import);
        }
        // The largest count is the number of events, since event j exists while some count exceeds
        // j.
        const i64 events = counts[0] > counts[1] ? (counts[0] > counts[2] ? counts[0] : counts[2])
                                                 : (counts[1] > counts[2] ? counts[1] : counts[2]);
        // A line with no flag counts as one event carrying its size; without a size it makes no
        // row.
        if (events == 0) {
            const i64 none[3] = {0, 0, 0};
            return size == 0 || AddSmtp(record, timestamp, none, 1, size, import);
        }
        // Room for the three possible groups is made at once, so the Reserve in AddSmtp finds
        // space and no flush can store half a line.
        if (!import.Reserve(3)) return false;
        i64 done = 0;
        // Counts 3, 1, 0 with size 500 give two rows: up to 1, flags 1, 1, 0 with num 1 and size
        // 500; then up to 3, flags 1, 0, 0 with num 2 and size 0. The size goes to the first row
        // alone, so the sum stays right.
        while (done < events) {
            // The group runs up to the next count that runs out.
            i64 next = events;
            for (i64 c : counts)
                if (c > done && c < next) next = c;
            const i64 flags[3] = {counts[0] > done, counts[1] > done, counts[2] > done};
            if (!AddSmtp(record, timestamp, flags, next - done, done == 0 ? size : 0, import))
                return false;
            done = next;
        }
        return true;
    }

    bool AddSmtp(const CsvText::Record& record, i64 timestamp, const i64 (&flags)[3], i64 num,
                 i64 size, Import& import) {
        if (!import.Reserve(1)) return false;
        Import::PendingSmtp& row = import.m_smtp[import.m_smtpCount++];
        row.timestamp = timestamp;
        row.mailbox.AssignCStr(Field(record, 1));
        row.attachmentsBlocked = static_cast<i32>(flags[0]);
        row.infected = static_cast<i32>(flags[1]);
        row.rating.AssignCStr(Field(record, 4));
        row.direction.AssignCStr(Field(record, 5));
        row.blocked = static_cast<i32>(flags[2]);
        row.num = num;
        row.size = size;
        return true;
    }

    Kind m_kind;
    u32 m_columns;
    i32 m_positions[kMaxNames];
};

namespace {

// Finds the names in the header, walking it from its last column to its
// first. False when a required name is missing or a name is there twice
// (error set).
template <size_t N>
bool MatchHeader(const CsvText::Record& header, const char* const (&names)[N], u32 required,
                 i32 (&positions)[kMaxNames], FString& error) {
    // Cleared on each call, because TakeHeader passes the same array for one candidate after
    // another.
    for (i32& p : positions)
        p = -1;
    for (u32 column = header.Count(); column-- > 0;) {
        const char* text = header.Field(column);
        for (u32 i = 0; i < N; ++i) {
            if (strcasecmp(text, names[i]) != 0) continue;
            if (positions[i] >= 0) {
                error.Format("Malformed CSV, duplicate column-name '%s'\n", text);
                return false;
            }
            positions[i] = static_cast<i32>(column);
        }
    }
    // A missing required name returns false without an error text, which lets TakeHeader go on to
    // the next format quietly; a duplicate leaves one.
    for (u32 i = 0; i < required; ++i)
        if (positions[i] < 0) return false;
    return header.Count() != 0;
}

} // namespace

Import::Import(ReportStore& store) : m_store(store) {
    m_http = new PendingHttp[kBatchRows];
    m_smtp = new PendingSmtp[kBatchRows];
}

Import::~Import() {
    delete m_importer;
    delete[] m_http;
    delete[] m_smtp;
}

void Import::AddError(const char* text) {
    if (m_status == kOk) m_status = kBadRows;
    // The count goes on past the limit, since RejectedLines reports it; the closing note is added
    // once, at the 101st error.
    if (++m_errorCount > kMaxErrorLines) {
        if (m_errorCount == kMaxErrorLines + 1)
            m_errors.AppendCString("further errors not listed\n");
        return;
    }
    if (m_recordLines > 1)
        m_errors.AppendFormat("lines %llu-%llu: %s", static_cast<unsigned long long>(m_lineNumber),
                              static_cast<unsigned long long>(m_lineNumber + m_recordLines - 1),
                              text);
    else
        m_errors.AppendFormat("line %llu: %s", static_cast<unsigned long long>(m_lineNumber), text);
}

bool Import::TakeHeader(const char* data, u32 length) {
    CsvText::Record header;
    FString_G error;
    if (!header.Split(data, length, error)) {
        AddError(error.CStr());
        return false;
    }
    i32 positions[kMaxNames];
    // The HTTP export's columns, then the same without num, then SMTP.
    struct Candidate {
        Importer::Kind kind;
        bool smtp;
        u32 required;
    };
    // The order matters: a header with num also fits the log's seven names, and tried first the
    // log would ignore num and count one request a line.
    const Candidate candidates[] = {
        {Importer::kHttp, false, 8}, {Importer::kHttpLog, false, 7}, {Importer::kSmtp, true, 8}};
    for (const Candidate& c : candidates) {
        error.Empty();
        const bool match = c.smtp ? MatchHeader(header, kSmtpNames, c.required, positions, error)
                                  : MatchHeader(header, kHttpNames, c.required, positions, error);
        if (match) {
            if (c.kind == Importer::kHttpLog) positions[7] = -1;
            m_importer = new Importer(c.kind, header.Count(), positions);
            return true;
        }
        // Two candidates share the HTTP names and can find the same duplicate, so only the first
        // error is recorded.
        if (!error.IsEmpty() && m_errorCount == 0) AddError(error.CStr());
    }
    return false;
}

void Import::TakeRecord() {
    u32 length = m_record.Length();
    const char* data = reinterpret_cast<const char*>(m_record.Data());
    // The LF was left out by Feed; this drops the CR before it, so lines ending in LF alone work
    // too.
    if (length != 0 && data[length - 1] == '\r') --length;
    if (m_importer == nullptr) {
        if (!TakeHeader(data != nullptr ? data : "", length)) {
            m_refused = true;
            // Replaces the kBadRows that AddError may have set while the header was read.
            m_status = kBadHeader;
        }
        return;
    }
    CsvText::Record record;
    FString_G error;
    // Kept so that rows added by a line that turns out bad can be dropped by setting the counts
    // back.
    const u32 http = m_httpCount;
    const u32 smtp = m_smtpCount;
    if (!record.Split(data != nullptr ? data : "", length, error) ||
        !m_importer->Take(record, *this, error)) {
        // The store or the gate refused during a flush, which is no fault of this line. The counts
        // are 0 by then and must not be set back to the old ones.
        if (m_refused) return;
        // Nothing of a rejected line is stored.
        m_httpCount = http;
        m_smtpCount = smtp;
        AddError(error.CStr());
        return;
    }
    // Counted after Take, so that a flush during Take credits the earlier lines and not this one,
    // whose rows are still to come.
    ++m_pendingLines;
}

// The rows of one line must fit together: with 1022 pending, a request for 3 exceeds 1024 and
// stores the batch first. After a successful flush both counts are 0.
bool Import::Reserve(u32 rows) {
    if (m_httpCount + rows <= kBatchRows && m_smtpCount + rows <= kBatchRows) return true;
    return Flush();
}

bool Import::Flush() {
    // Lines that made no row still count as stored; the gate and the database are not asked.
    if (m_httpCount == 0 && m_smtpCount == 0) {
        m_storedLines += m_pendingLines;
        m_pendingLines = 0;
        return true;
    }
    // The gate is asked for each batch, so a permission can end midway; batches stored before stay
    // stored.
    if (m_gate != nullptr && !m_gate(m_gateContext)) {
        m_status = kNotPermitted;
        m_refused = true;
        m_httpCount = 0;
        m_smtpCount = 0;
        m_pendingLines = 0;
        return false;
    }
    ReportStore::HttpRow* http = new ReportStore::HttpRow[m_httpCount + 1];
    ReportStore::SmtpRow* smtp = new ReportStore::SmtpRow[m_smtpCount + 1];
    for (u32 i = 0; i < m_httpCount; ++i) {
        PendingHttp& p = m_http[i];
        // The rows borrow the texts of the pending slots, so those must stay untouched until
        // AddRows returns.
        http[i] = {p.timestamp,     p.permissionSet.CStr(), p.sourceIp, p.domain.CStr(),
                   p.destinationIp, p.state.CStr(),         p.num,      p.size};
    }
    for (u32 i = 0; i < m_smtpCount; ++i) {
        PendingSmtp& p = m_smtp[i];
        smtp[i] = {p.timestamp,
                   p.mailbox.CStr(),
                   p.attachmentsBlocked,
                   p.infected,
                   p.rating.CStr(),
                   p.direction.CStr(),
                   p.blocked,
                   p.num,
                   p.size};
    }
    const bool stored = m_store.AddRows(http, m_httpCount, smtp, m_smtpCount);
    delete[] http;
    delete[] smtp;
    // The batch is dropped whether it was stored or not; it is never tried a second time.
    m_httpCount = 0;
    m_smtpCount = 0;
    if (!stored) {
        m_status = m_store.IsReadable() ? kStoreFailed : kNoDatabase;
        m_refused = true;
        m_pendingLines = 0;
        return false;
    }
    m_storedLines += m_pendingLines;
    m_pendingLines = 0;
    return true;
}

// Splits the text into records and nothing more; the fields are parsed later by TakeRecord. The
// scan state and the unfinished record live in members, so a piece may end anywhere, even between
// the two quotes of a doubled one.
bool Import::Feed(const void* data, u32 length) {
    if (m_refused || m_finished) return false;
    const char* p = static_cast<const char*>(data);
    const char* const end = p + length;
    while (p < end) {
        const char* q = p;
        bool recordEnd = false;
        for (; q < end && !recordEnd; ++q) {
            const char c = *q;
            switch (m_scan) {
            case Scan::kFieldStart:
                m_scan =
                    c == '"' ? Scan::kQuoted : (c == ';' ? Scan::kFieldStart : Scan::kUnquoted);
                break;
            case Scan::kUnquoted:
                if (c == ';') m_scan = Scan::kFieldStart;
                break;
            case Scan::kQuoted:
                // A quote inside quotes is the end of the field or the first of a pair; the next
                // character decides. In "a""b" the second quote leads to kQuoteInQuoted and the
                // third back to kQuoted.
                if (c == '"') m_scan = Scan::kQuoteInQuoted;
                break;
            case Scan::kQuoteInQuoted:
                m_scan =
                    c == '"' ? Scan::kQuoted : (c == ';' ? Scan::kFieldStart : Scan::kUnquoted);
                break;
            }
            // Tested after the switch, so the state already includes this character: an LF at a
            // field's start or after a closing quote has become kUnquoted and ends the record,
            // while in kQuoted it is part of the field.
            if (c == '\n') {
                if (m_scan != Scan::kQuoted)
                    recordEnd = true;
                else
                    ++m_recordLines;
            }
        }
        // q is past the LF of a complete record, else at the end.
        m_record.Append(p, static_cast<u32>(q - p - (recordEnd ? 1 : 0)));
        p = q;
        // Keeps a quote that is never closed from gathering the whole import in memory.
        if (m_record.Length() > kMaxRecord) {
            AddError("Malformed CSV, line too long\n");
            m_refused = true;
            return false;
        }
        if (!recordEnd) break;
        m_scan = Scan::kFieldStart;
        TakeRecord();
        m_record.CutRight(m_record.Length());
        m_lineNumber += m_recordLines;
        m_recordLines = 1;
        if (m_refused) return false;
    }
    return true;
}

Status Import::Finish() {
    // A second call returns the same status and stores nothing again.
    if (m_finished) return m_status;
    if (!m_refused && (m_record.Length() != 0 || m_scan != Scan::kFieldStart)) {
        TakeRecord();
    }
    m_record.Empty();
    m_finished = true;
    // Its result can be ignored, because a failed flush leaves the reason in m_status.
    if (!m_refused) Flush();
    // Without an importer and without an error no header ever came, as with an empty import.
    if (m_importer == nullptr && m_status == kOk) m_status = kBadHeader;
    return m_status;
}

ImportStream::ImportStream(Import& import) : CMyStream(0, 0, 0), m_import(import) {}

u32 ImportStream::RawWrite(const void* src, u32 count) {
    if (m_import.Feed(src, count)) return count;
    // A false from Feed is answered by its cause: after the gate's refusal the bytes are reported
    // as taken, otherwise 0 stops the sender.
    return m_import.CurrentStatus() == kNotPermitted ? count : 0;
}

bool ImportStream::RawSeek(i64, u64* newPos, u32) {
    if (newPos != nullptr) *newPos = 0;
    return true;
}

Status ImportFrom(ReportStore& store, CMyStream* source, FString* errors) {
    Import import(store);
    char buffer[16384];
    for (;;) {
        const u32 n = source->Read(buffer, sizeof buffer);
        // Finish runs even after Feed gave up, since it returns the reason.
        if (n == 0 || !import.Feed(buffer, n)) break;
    }
    const Status status = import.Finish();
    if (errors != nullptr) errors->AssignFString(import.Errors());
    return status;
}

} // namespace ReportCsv
