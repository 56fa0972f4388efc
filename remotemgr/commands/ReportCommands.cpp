// REPORT CREATE: one HTML page of named reports. DATACOLLECTOR EXPORT: the
// CSV export of one data-collector form.

#include <string.h>
#include <strings.h>

#include "config/ConfigSnapshot.h"
#include "remotemgr/commands/ExportOptions.h"
#include "remotemgr/commands/LogReportCommands.h"
#include "reports/DataCollectorExport.h"
#include "reports/DataCollectorExportStream.h"
#include "reports/DataCollectorStore.h"
#include "reports/ReportStore.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

using tRequest = RemoteManagerBase::tRequest;
using tResponse = RemoteManagerBase::tResponse;

constexpr const char kFormsPath[] = "access/lockpage/datacollector/forms/";

// Builds the whole page in memory before anything is sent, so a report that fails halfway can
// still be answered with 530 and its reason instead of a broken page.
bool cmd_REPORT_CREATE(RemoteManager& s, tRequest& request, tResponse& response) {
    FString_G names;
    if (!RemoteManager::TakeWord(request, names)) {
        response.Set(501, RemoteManager::kSyntaxError);
        return true;
    }
    ReportStore* store = static_cast<ReportStore*>(ReportStoreBase::Instance());
    CMyStreamBuf html(0, CMyStreamBuf::kUnlimited, CMyStream::kReadBuffer, 65536, 0);
    FString_G error;
    if (store == nullptr) error.AssignCStr("Database not available");
    // With no store the call is skipped and error keeps the text set above; otherwise CreateReport
    // supplies the reason.
    if (store == nullptr || !store->CreateReport(&html, names.CStr(), error)) {
        FString_G text;
        text.AppendFormat("Error creating report: %s", error.CStr());
        response.Set(530, text.CStr());
        return true;
    }
    html.Seek(0, 0);
    // False means the transfer broke off, so no final answer is set.
    if (!s.SendText(&html)) return false;
    response.Set(230, "Transfer complete");
    return true;
}

// Plain byte order, case-sensitive: "10" sorts before "2", and "B" before "a".
int CompareNames(void*, const char* a, const char* b) { return strcmp(a, b); }

// The keys of the form's field definitions, lower-cased, in the order of the
// definitions' entry names. False when a definition has no blank.
bool ReadFieldKeys(CCfgTree* fields, CMyStringListT& keys) {
    // A form without field definitions is valid and has no keys. A form that does not exist also
    // takes this way, so that the caller can report it as missing and not as misconfigured.
    if (fields == nullptr) return true;
    CMyStringListT names;
    CCfgTree::Cursor cursor = fields->FirstValue();
    while (cursor != nullptr) names.AddTail(fields->NextValue(&cursor, nullptr));
    names.Sort(CompareNames, nullptr);
    for (const CMyStringListT::Node* n = names.head; n != nullptr; n = n->next) {
        const char* definition = fields->GetString(n->Text(), "");
        // The key is the part before the first blank: "Email text" gives "email". An entry without
        // a value reads as "" and so makes the whole form invalid.
        const char* blank = strchr(definition, ' ');
        if (blank == nullptr) return false;
        FString_G key;
        key.Assign(definition, static_cast<u64>(blank - definition));
        key.MakeLower();
        keys.AddTail(key.CStr());
    }
    return true;
}

bool cmd_DATACOLLECTOR_EXPORT(RemoteManager& s, tRequest& request, tResponse& response) {
    FString_G form;
    if (!RemoteManager::TakeWord(request, form) || form.Length() == 0) {
        response.Set(501, RemoteManager::kSyntaxError);
        return true;
    }
    // Lower-cased before the name is used, so the section path, the export and the error text
    // below all carry the same spelling.
    form.MakeLower();
    // The form word has already been taken from the request, so only the words after it are parsed
    // as options.
    const ExportRange range = ParseExportOptions(request);
    DataCollectorStore* store = static_cast<DataCollectorStore*>(DataCollectorStoreBase::Instance());
    if (store == nullptr || !store->EnsureOpen()) {
        response.Set(530, "Error reading data (database not available)");
        return true;
    }
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    // A name holding a '/' would reach into another section: no form has one.
    const bool plainName = strchr(form.CStr(), '/') == nullptr;
    FString_G path;
    path.AppendFormat("%s%s", kFormsPath, form.CStr());
    // A name with a '/' is treated like an unknown form: formSection stays null, ReadFieldKeys
    // accepts the null fields, and the answer is that the form does not exist.
    CCfgTree* formSection = snapshot != nullptr && plainName ? snapshot->GetSubTree(path.CStr()) : nullptr;
    CMyStringListT keys;
    const bool valid = ReadFieldKeys(formSection != nullptr ? formSection->GetSubTree("fields") : nullptr, keys);
    // The snapshot is held only while the keys are read, not during the transfer. After this
    // release formSection may only be compared with null, because the tree it points into may be
    // gone.
    ConfigSnapshot::ReleaseRef(snapshot);
    if (!valid) {
        response.Set(530, "Configuration-error: form-field definition is invalid");
        return true;
    }
    if (formSection == nullptr) {
        FString_G text;
        text.AppendFormat("%s Form does not exist", form.CStr());
        response.Set(530, text.CStr());
        return true;
    }
    // The format is built from the keys gathered above and needs nothing more from the
    // configuration. The stream works on the format, so it is declared after it and destroyed
    // before it.
    DataCollectorStoreBase::CSVformat format(*store, form.CStr(), keys, range.start, range.end);
    DataCollectorExportStream stream(format);
    if (!s.SendText(&stream)) return false;
    response.Set(230, "Transfer complete");
    return true;
}

}  // namespace

void RegisterReportCommands(RemoteManager::CommandTable& top) {
    constexpr u32 kLocal = RemoteManager::kPrivLocal;
    constexpr u32 kLoggedIn = RemoteManager::kPrivLoggedIn;
    constexpr u32 kWrite = RemoteManager::kPrivWrite;
    RemoteManager::CommandTable* report = top.AddSubTable("REPORT", kLocal | kLoggedIn);
    if (report != nullptr) report->Add("CREATE", kLoggedIn, cmd_REPORT_CREATE);
    // Called without a check, since it returns at once when report is null.
    RegisterReportCsvCommands(report);
    RemoteManager::CommandTable* collector = top.AddSubTable("DATACOLLECTOR", kLocal | kLoggedIn);
    if (collector != nullptr) collector->Add("EXPORT", kLocal | kWrite, cmd_DATACOLLECTOR_EXPORT);
}
