/*
 * Turns the joined session and form-data rows of one form into CSV lines, one per call of
 * NextLine. The first call runs Start, which opens the reader, puts the header into m_pending and
 * m_slots and steps to the first row. A later call first gathers the remaining rows of the session
 * that the call before it began, then writes m_pending and the slots out and loads the first row
 * of the next session. The statement thus stands one row ahead of the line being written.
 */
#include "reports/DataCollectorExport.h"

#include <cstring>

#include "core/text/ControlEscape.h"
#include "reports/DataCollectorStore.h"

namespace {

// The left join keeps a session without form data: it arrives as one row with a null item_key,
// which PutItem passes over, and its form columns stay empty.
const char kExportSql[] =
    "SELECT S.token,strftime('%Y-%m-%d %H:%M:%S',S.timestamp,'unixepoch','localtime') AS timestamp,S.email,"
    "S.email_confirmed,S.srcip,S.routerip,D.item_key,D.item_value FROM T_DATACOLLECTOR_SESSION as S LEFT OUTER JOIN "
    "T_DATACOLLECTOR_FORMDATA as D ON S.token=D.session_token WHERE S.form_name = ?1 ";

const char* ColumnText(sqlite3_stmt* s, int column) {
    const unsigned char* text = sqlite3_column_text(s, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

} // namespace

DataCollectorStoreBase::CSVformat::CSVformat(DataCollectorStore& store, const char* formName,
                                             const CMyStringListT& fields, u32 startTime, u32 endTime)
    : m_store(store), m_startTime(startTime), m_endTime(endTime) {
    m_formName.SetCStr(formName != nullptr ? formName : "");
    m_columns.Init(1024, 0, ~0ull, -1);
    for (const CMyStringListT::Node* n = fields.head; n != nullptr; n = n->next) {
        m_keys.AddTail(n->Text());
        const u32 column = ++m_columnCount;
        m_columns.Set(n->Text(), &column, sizeof column);
    }
    m_slots = new FString_G[m_columnCount + 1];
}

DataCollectorStoreBase::CSVformat::~CSVformat() {
    // The statement goes first, because sqlite3_close refuses a connection that still has an
    // unfinalized one.
    sqlite3_finalize(m_statement);
    sqlite3_close(m_reader);
    delete[] m_slots;
}

bool DataCollectorStoreBase::CSVformat::Start() {
    // Set before anything can fail, so a failed start is not repeated: later calls find no
    // statement and an empty m_pending and return 0.
    m_started = true;
    // The store's own open creates the file and its tables.
    if (!m_store.EnsureOpen()) return false;
    if (sqlite3_open_v2(m_store.DatabasePath(), &m_reader, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(m_reader);
        m_reader = nullptr;
        return false;
    }
    sqlite3_busy_timeout(m_reader, 5000);
    FString_G sql;
    sql.AppendCString(kExportSql);
    // The parameter numbers are fixed in the text, so an end time binds to index 3 even when there
    // is no start time.
    if (m_startTime != 0) sql.AppendCString(" AND S.timestamp>=?2 ");
    if (m_endTime != 0) sql.AppendCString(" AND S.timestamp<?3 ");
    // NextLine merges neighbouring rows only. Without the token in the order, the rows of two
    // sessions from the same second could alternate and split into several lines.
    sql.AppendCString(" ORDER BY S.timestamp ASC,S.token");
    if (sqlite3_prepare_v2(m_reader, sql.CStr(), -1, &m_statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
        return false;
    }
    sqlite3_bind_text(m_statement, 1, m_formName.CStr(), -1, SQLITE_TRANSIENT);
    if (m_startTime != 0) sqlite3_bind_int64(m_statement, 2, m_startTime);
    if (m_endTime != 0) sqlite3_bind_int64(m_statement, 3, m_endTime);
    m_pending.SetCStr("timestamp;email;email_confirmed;srcip;routerip");
    u32 column = 1;
    for (const CMyStringListT::Node* n = m_keys.head; n != nullptr; n = n->next, ++column)
        m_slots[column].SetCStr(n->Text());
    Step();
    return true;
}

void DataCollectorStoreBase::CSVformat::Step() { m_hasRow = sqlite3_step(m_statement) == SQLITE_ROW; }

bool DataCollectorStoreBase::CSVformat::RowHasToken() const {
    const int length = sqlite3_column_bytes(m_statement, 0);
    const void* token = sqlite3_column_blob(m_statement, 0);
    return static_cast<u32>(length) == m_tokenLength && (length == 0 || memcmp(token, m_token, m_tokenLength) == 0);
}

void DataCollectorStoreBase::CSVformat::PutItem() {
    const unsigned char* key = sqlite3_column_text(m_statement, 6);
    if (key == nullptr) return;
    const CMyHashTable::Entry* e = m_columns.Find(key);
    if (e == nullptr) return;
    u32 column;
    memcpy(&column, e->value, sizeof column);
    // A key that occurs again in the same session replaces the earlier value instead of being
    // appended to it.
    m_slots[column].Empty();
    AppendEscaped(m_slots[column], ColumnText(m_statement, 7));
}

void DataCollectorStoreBase::CSVformat::AppendEscaped(FString& out, const char* text) {
    // Each byte becomes at most four characters.
    const size_t length = strlen(text);
    char* escaped = new char[length * 4 + 1];
    const u32 n = EscapeControls(text, escaped, static_cast<u32>(length * 4));
    out.Append(escaped, n);
    delete[] escaped;
}

u32 DataCollectorStoreBase::CSVformat::NextLine(char* buffer, u32 size) {
    if (!m_started) {
        if (!Start()) return 0;
    } else if (m_statement != nullptr) {
        while (m_hasRow && RowHasToken()) {
            PutItem();
            Step();
        }
    }
    if (m_pending.Length() == 0) return 0;

    // The exact size of the line, with one ';' per form column and CR LF. A header with the fields
    // name and room takes 46 + 2 + 5 + 5 = 58 bytes. The check comes before any copying, so a line
    // that does not fit leaves the buffer untouched.
    u64 length = m_pending.Length() + 2;
    for (u32 c = 1; c <= m_columnCount; ++c) length += 1 + m_slots[c].Length();
    if (length > size) return 0;
    u8* out = reinterpret_cast<u8*>(buffer);
    memcpy(out, m_pending.Data(), m_pending.Length());
    out += m_pending.Length();
    for (u32 c = 1; c <= m_columnCount; ++c) {
        *out++ = ';';
        if (m_slots[c].Length() != 0) memcpy(out, m_slots[c].Data(), m_slots[c].Length());
        out += m_slots[c].Length();
        // Emptied for the next session, which would otherwise show this value in a column it did
        // not submit.
        m_slots[c].Empty();
    }
    *out++ = '\r';
    *out++ = '\n';
    m_pending.Empty();

    if (m_hasRow) {
        const int tokenLength = sqlite3_column_bytes(m_statement, 0);
        m_tokenLength = tokenLength > 0 && static_cast<u32>(tokenLength) <= sizeof m_token ? tokenLength : 0;
        // Copied because SQLite's column pointers end with the next step, while RowHasToken
        // compares the token with the rows that follow.
        if (m_tokenLength != 0) memcpy(m_token, sqlite3_column_blob(m_statement, 0), m_tokenLength);
        m_pending.Empty();
        AppendEscaped(m_pending, ColumnText(m_statement, 1));
        m_pending.AppendChar(';');
        AppendEscaped(m_pending, ColumnText(m_statement, 2));
        m_pending.AppendFormat(";%d;%s;%s", sqlite3_column_int(m_statement, 3), ColumnText(m_statement, 4),
                               ColumnText(m_statement, 5));
        PutItem();
        Step();
    }
    return static_cast<u32>(length);
}
