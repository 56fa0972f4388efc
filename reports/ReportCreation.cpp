// The road from a list of report names to the finished HTML page: the
// definitions of the names, one query each through a read connection of
// its own, the network groups the queries join against, and the page.

#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/containers/CMyStringListT.h"
#include "reports/ReportDocument.h"
#include "reports/ReportFilter.h"
#include "reports/ReportStore.h"
#include "reports/ReportTemplate.h"
#include "service/log/FZvLogD.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

constexpr int kReaderBusyMs = 5000;

// Splits the name list at commas outside double quotes; blanks and tabs
// around a name and the quotes are dropped, and so are empty names.
void SplitNames(const char* text, CMyStringListT& names) {
    FString_G name;
    bool quoted = false;
    auto flush = [&] {
        u32 a = 0, b = name.Length();
        const u8* d = name.Data();
        while (a < b && (d[a] == ' ' || d[a] == '\t')) ++a;
        while (b > a && (d[b - 1] == ' ' || d[b - 1] == '\t')) --b;
        if (b > a) names.AddTail(d + a, b - a);
        name.SetCStr("");
    };
    for (const char* p = text != nullptr ? text : ""; *p != 0; ++p) {
        if (*p == '"')
            quoted = !quoted;
        else if (*p == ',' && !quoted)
            flush();
        else
            name.AppendChar(static_cast<u8>(*p));
    }
    flush();
}

// The whole content of a memory stream as lines split at LF, each trimmed
// of "|" at both ends; empty lines dropped.
void ReadLines(CMyStreamBuf& data, CMyStringListT& lines) {
    data.Seek(0, 0);
    FString_G text;
    char buffer[65536];
    u32 n;
    while ((n = data.Read(buffer, sizeof buffer)) > 0) text.Append(buffer, n);
    const char* p = reinterpret_cast<const char*>(text.Data());
    const char* end = p + text.Length();
    while (p != nullptr && p < end) {
        const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = lf != nullptr ? lf : end;
        const char* a = p;
        const char* b = stop;
        while (a < b && *a == '|') ++a;
        // A trailing "|" that a backslash escapes belongs to the text.
        while (b > a && b[-1] == '|' && !(b - 1 > a && b[-2] == '\\')) --b;
        if (b > a) lines.AddTail(a, static_cast<u64>(b - a));
        p = lf != nullptr ? lf + 1 : end;
    }
}

} // namespace

bool ReportStore::CreateReport(CMyStream* out, const char* names, FString& error) {
    CMyStringListT list;
    SplitNames(names, list);
    if (list.count == 0) {
        error.SetCStr("Empty report name");
        return false;
    }
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    Report::FilterList filters;
    bool ok = true;
    for (const CMyStringListT::Node* n = list.head; n != nullptr && ok; n = n->next) {
        Report::Filter* filter = Report::Filter::Create(n->Text(), snapshot);
        if (filter == nullptr) {
            error.SetCStr("Report not found");
            ok = false;
        } else if (filter->IsInvalid()) {
            delete filter;
            error.SetCStr("Configuration parsing");
            ok = false;
        } else if (!filters.Add(filter)) {
            error.SetCStr("Out of memory");
            ok = false;
        }
    }
    if (ok) ok = BuildReport(out, filters, error, snapshot);
    ConfigSnapshot::ReleaseRef(snapshot);
    return ok;
}

bool ReportStore::BuildReport(CMyStream* out, Report::FilterList& list, FString& error, ConfigSnapshot* snapshot) {
    ConfigSnapshot* own = nullptr;
    if (snapshot == nullptr) snapshot = own = ConfigSnapshot::AcquireCurrent();
    ReportDocument document(ReportTemplate::Of(snapshot));
    // One read connection and one refresh of the network groups serve the
    // whole page.
    sqlite3* reader = OpenReader();
    if (reader != nullptr) RebuildNetworkGroups(snapshot);
    bool ok = ReportTemplate::Of(snapshot) != nullptr;
    if (!ok) error.SetCStr("Could not add report to output");
    for (u32 i = 0; i < list.Count() && ok; ++i) {
        const Report::Filter* filter = list.At(i);
        CMyStreamBuf data(65536, CMyStreamBuf::kUnlimited, 0, 0, 0);
        FString_G queryError;
        if (reader == nullptr) {
            document.AddError(filter, "Database not available");
            continue;
        }
        if (!RunFilter(&data, *filter, queryError, reader)) {
            document.AddError(filter, queryError.CStr());
            continue;
        }
        CMyStringListT lines;
        ReadLines(data, lines);
        if (!document.AddReport(filter, lines)) {
            error.SetCStr("Could not add report to output");
            ok = false;
        }
    }
    if (reader != nullptr) sqlite3_close(reader);
    if (ok && !document.Write(out)) {
        error.SetCStr("Could not add report to output");
        ok = false;
    }
    ConfigSnapshot::ReleaseRef(own);
    return ok;
}

sqlite3* ReportStore::OpenReader() {
    FString_G path;
    m_dbMutex.Lock();
    const bool open = m_db != nullptr && m_readable && Enabled();
    if (open) path = m_path;
    m_dbMutex.Unlock();
    if (!open) return nullptr;
    sqlite3* reader = nullptr;
    if (sqlite3_open_v2(path.CStr(), &reader, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        g_zvlogGlobal.Print(LOGT_ALERT, "ReportStore: Failed to open database for reading (%s)",
                            reader != nullptr ? sqlite3_errmsg(reader) : "failed to allocate memory");
        sqlite3_close(reader);
        return nullptr;
    }
    sqlite3_busy_timeout(reader, kReaderBusyMs);
    // Without this the planner builds a temporary index over all of HTTP
    // for the state join at every query; the time range of the primary key
    // is the better way in (3x faster on a month of rows).
    sqlite3_exec(reader, "PRAGMA automatic_index=OFF", nullptr, nullptr, nullptr);
    return reader;
}

bool ReportStore::RunFilter(CMyStream* data, const Report::Filter& filter, FString& error, sqlite3* reader) {
    sqlite3* own = nullptr;
    if (reader == nullptr) {
        reader = own = OpenReader();
        if (reader != nullptr) RebuildNetworkGroups();
    }
    if (reader == nullptr) {
        error.SetCStr("Database not available");
        return false;
    }
    // Trimming waits while a report reads; the writer never waits for the
    // semaphore, so events are stored meanwhile.
    m_trimSemaphore.Wait(INFINITE);
    const bool ok = filter.WriteData(data, reader, error);
    m_trimSemaphore.Set();
    if (own != nullptr) sqlite3_close(own);
    return ok;
}

bool ReportStore::RebuildNetworkGroups(ConfigSnapshot* snapshot) {
    ConfigSnapshot* own = nullptr;
    if (snapshot == nullptr) snapshot = own = ConfigSnapshot::AcquireCurrent();
    m_dbMutex.Lock();
    const bool open = m_db != nullptr && m_readable;
    if (open) {
        Exec(" BEGIN TRANSACTION; ");
        Exec(" DELETE FROM NWGROUP; ");
        sqlite3_stmt* insert = nullptr;
        const char kInsert[] = "INSERT INTO NWGROUP( subnet , nwgroup ,ipmask ,netmask ) VALUES ( ?1 , ?2 , ?3 , ?4); ";
        if (sqlite3_prepare_v2(m_db, kInsert, -1, &insert, nullptr) != SQLITE_OK) {
            g_zvlogGlobal.Print(LOGT_ALERT, "ReportStore: SQLprepare error '%s', on statement '%s'",
                                sqlite3_errmsg(m_db), kInsert);
        }
        CCfgTree* groups = snapshot != nullptr ? snapshot->GetSubTree("access/networks/groups") : nullptr;
        CCfgTree::Cursor groupCursor = groups != nullptr ? groups->FirstSubTree() : nullptr;
        while (insert != nullptr && groupCursor != nullptr) {
            CCfgTree* group = nullptr;
            const char* groupName = groups->NextSubTree(&groupCursor, &group);
            CCfgTree::Cursor valueCursor = group != nullptr ? group->FirstValue() : nullptr;
            while (valueCursor != nullptr) {
                const char* subnet = group->NextValue(&valueCursor, nullptr);
                FString_G text;
                text.SetCStr(subnet);
                u32 address = 0, mask = 0;
                // An entry that is no address would match every client
                // (address and mask 0): it is left out.
                if (text.ParseIPv4MaskAt(address, mask, 0) == 0) continue;
                sqlite3_reset(insert);
                sqlite3_bind_text(insert, 1, subnet, -1, SQLITE_STATIC);
                sqlite3_bind_text(insert, 2, groupName, -1, SQLITE_STATIC);
                sqlite3_bind_int(insert, 3, static_cast<int>(StoreAddress(address)));
                sqlite3_bind_int(insert, 4, static_cast<int>(StoreAddress(mask)));
                if (sqlite3_step(insert) != SQLITE_DONE) break;
            }
        }
        sqlite3_finalize(insert);
        Exec("COMMIT TRANSACTION");
    }
    m_dbMutex.Unlock();
    ConfigSnapshot::ReleaseRef(own);
    return open;
}
