// REPORT EXPORT http|smtp [start=<date>] [end=<date>] and REPORT IMPORT: the
// report store's aggregate tables as CSV text, out and in. The export reads
// through a connection of its own and the import feeds the store's import
// driver, so neither holds the database for the writer's whole transfer.

#include <sqlite3.h>

#include "remotemgr/commands/ExportOptions.h"
#include "remotemgr/commands/LogReportCommands.h"
#include "reports/ReportStore.h"
#include "reports/ReportStoreCsv.h"
#include "streams/log/CZvLogFile.h"

namespace {

using tRequest = RemoteManagerBase::tRequest;
using tResponse = RemoteManagerBase::tResponse;

// The store when reports are on and its database is open, else null.
ReportStore* AvailableStore() {
    ReportStore* store = static_cast<ReportStore*>(ReportStoreBase::Instance());
    if (store == nullptr) return nullptr;
    sqlite3* reader = store->OpenReader();
    if (reader == nullptr) return nullptr;
    sqlite3_close(reader);
    return store;
}

// The answer text of an import that rejected lines: the first rejected
// line with its reason (one line of at most 200 characters of it, control
// characters as blanks) and the counts of stored and rejected lines.
void ImportFailureText(const ReportCsv::Import& import, FString& out) {
    out.SetCStr("Error importing data");
    const FString& errors = import.Errors();
    const u8* p = errors.Data();
    u32 n = 0;
    while (n < errors.Length() && p[n] != '\n') ++n;
    if (n != 0) {
        out.AppendCString(": ");
        const u32 take = n < 200 ? n : 200;
        for (u32 i = 0; i < take; ++i) out.AppendChar(p[i] < 0x20 || p[i] == 0x7F ? ' ' : static_cast<char>(p[i]));
        if (take < n) out.AppendCString("...");
    }
    const unsigned long long stored = import.StoredLines();
    const u32 rejected = import.RejectedLines();
    out.AppendFormat("; %llu line%s stored, %u line%s rejected", stored, stored == 1 ? "" : "s", rejected,
                     rejected == 1 ? "" : "s");
}

bool cmd_REPORT_EXPORT(RemoteManager& s, tRequest& request, tResponse& response) {
    FString_G word;
    ReportCsv::Table table;
    if (!RemoteManager::TakeWord(request, word) || !ReportCsv::ParseTable(word.CStr(), table)) {
        response.Set(501, RemoteManager::kSyntaxError);
        return true;
    }
    ReportStore* store = AvailableStore();
    if (store == nullptr) {
        response.Set(530, "Error reading data (database not available)");
        return true;
    }
    const ExportRange range = ParseExportOptions(request);
    ReportCsv::ExportStream stream(*store, table, range.start, range.end);
    if (!s.SendText(&stream)) return false;
    // A query that broke off sent complete lines only, but not all of them.
    if (stream.Status() == ReportCsv::kNoDatabase) response.Set(530, "Error reading data (database not available)");
    else if (stream.Status() != ReportCsv::kOk) response.Set(530, "Error reading data");
    else response.Set(230, "Transfer complete");
    return true;
}

// The rights of the moment a batch is stored: the transfer may run long
// after the command line, the account changed meanwhile.
struct ImportGate {
    RemoteManager& session;
    tResponse& response;
    static bool Permits(void* context) {
        ImportGate& gate = *static_cast<ImportGate*>(context);
        return gate.session.StillPermitted(RemoteManager::kPrivLocal | RemoteManager::kPrivWrite, gate.response);
    }
};

bool cmd_REPORT_IMPORT(RemoteManager& s, tRequest&, tResponse& response) {
    ReportStore* store = AvailableStore();
    if (store == nullptr) {
        response.Set(530, "Error importing data (database not available)");
        return true;
    }
    ReportCsv::Import import(*store);
    ImportGate gate{s, response};
    import.SetGate(&ImportGate::Permits, &gate);
    ReportCsv::ImportStream stream(import);
    // An unrecognised header refuses the write, which ends the session.
    if (!s.ReceiveText(&stream)) return false;
    const ReportCsv::Status status = import.Finish();
    if (status == ReportCsv::kNotPermitted) {
        // The answer is the refusal the gate set.
        s.Log(LOGT_WARN, "Report import: refused, the session lost the write right while sending; %llu lines stored",
              static_cast<unsigned long long>(import.StoredLines()));
        return true;
    }
    if (status != ReportCsv::kOk) {
        s.Log(LOGT_WARN, "Report import: %llu lines stored, status %d", static_cast<unsigned long long>(import.StoredLines()),
              static_cast<int>(status));
        FString_G text;
        ImportFailureText(import, text);
        response.Set(530, text.CStr());
        return true;
    }
    response.Set(230, "Transfer complete");
    return true;
}

}  // namespace

void RegisterReportCsvCommands(RemoteManager::CommandTable* report) {
    if (report == nullptr) return;
    report->Add("IMPORT", RemoteManager::kPrivLocal | RemoteManager::kPrivWrite, cmd_REPORT_IMPORT);
    report->Add("EXPORT", RemoteManager::kPrivLocal | RemoteManager::kPrivWrite, cmd_REPORT_EXPORT);
}
