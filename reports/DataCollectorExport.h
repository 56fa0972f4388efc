#pragma once
// The CSV export of one data-collector form: a header line with the five
// session columns and the form's field keys, then one line per session,
// ordered by time and token, with the field values in the form's column
// order. Values have their control bytes escaped, so a submitted value
// never starts a line of its own. Reads through a read-only connection of
// its own on the exporting thread, so it never shares the store's handle
// with the lock page's writers.

#include <sqlite3.h>

#include "core/containers/CMyHashTable.h"
#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "service/reporting/DataCollectorStoreBase.h"

class DataCollectorStore;

class DataCollectorStoreBase::CSVformat {
public:
    // fields: the form's field keys in column order (copied). startTime and
    // endTime: seconds since 1970 UTC, 0 for no limit; sessions with
    // startTime <= timestamp < endTime.
    CSVformat(DataCollectorStore& store, const char* formName, const CMyStringListT& fields, u32 startTime,
              u32 endTime);
    ~CSVformat();
    CSVformat(const CSVformat&) = delete;
    CSVformat& operator=(const CSVformat&) = delete;

    // The next line with CR LF into buffer (not zero-terminated); returns its
    // length, or 0 at the end, when the database is not available, or when
    // the line does not fit into size bytes.
    u32 NextLine(char* buffer, u32 size);

private:
    bool Start();
    // Puts the current row's item into its column (case-insensitive key);
    // an empty value clears the column, unknown keys are ignored.
    void PutItem();
    bool RowHasToken() const;
    void Step();
    void AppendEscaped(FString& out, const char* text);

    DataCollectorStore& m_store;
    sqlite3* m_reader = nullptr;
    sqlite3_stmt* m_statement = nullptr;
    bool m_started = false;
    bool m_hasRow = false;
    u32 m_startTime;
    u32 m_endTime;
    FString_G m_formName;
    CMyStringListT m_keys;
    CMyHashTable m_columns;  // key -> column number (1..n)
    u32 m_columnCount = 0;
    FString_G* m_slots = nullptr;  // index 0 unused
    u8 m_token[DataCollectorStoreBase::kTokenSize] = {};
    u32 m_tokenLength = 0;
    FString_G m_pending;
};
