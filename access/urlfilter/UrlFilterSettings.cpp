/*
 * Reads the filter's section of a configuration and tells whether it differs from the stored
 * settings. Update first collects the new values, starting from their defaults, then compares and
 * stores them one by one; the caller uses the result to decide on a reload. The struct owns the
 * joined path text as a heap string.
 */
#include "access/urlfilter/UrlFilterSettings.h"

#include <cstring>

#include "core/containers/CMyHashTable.h"
#include "core/containers/HeapCString.h"
#include "core/strings/FString.h"
#include "core/text/Checksum.h"
#include "streams/config/CCfgTree.h"

UrlFilterSettings::~UrlFilterSettings() { FreeHeapString(&paths); }

namespace {

// The values below "paths", joined with "," in the order of the flattened
// table.
void JoinPaths(const CCfgTree* section, FString& out) {
    CCfgTree* pathTree = const_cast<CCfgTree*>(section)->GetSubTree("paths");
    if (pathTree == nullptr)
        return;
    CMyHashTable table;
    if (!table.Init(64, 0, ~0ull, -1))
        return;
    pathTree->Flatten(&table, nullptr);
    for (CMyHashTable::Entry* e = table.GetFirst(); e != nullptr; table.GetNext(e)) {
        const char* value = static_cast<const char*>(e->value);
        if (value == nullptr)
            continue;
        // Values a and b become "a,b". The test looks at the text so far, so an empty first value
        // adds no comma.
        if (out.Length() != 0)
            out.AppendCString(",");
        out.AppendCString(value);
    }
}

} // namespace

bool UrlFilterSettings::Update(const CCfgTree* tree) {
    bool enable = true;
    bool report = false;
    FString_G joined;
    const CCfgTree* section = tree != nullptr ? const_cast<CCfgTree*>(tree)->GetSubTree("zorvekudb") : nullptr;
    if (section != nullptr) {
        enable = section->GetBool("udb_enable", true);
        report = section->GetBool("report_unknown_urls", false);
        JoinPaths(section, joined);
    }
    bool changed = false;
    const char* now = paths != nullptr ? paths : "";
    const u64 length = std::strlen(now);
    // Null paths differ from empty ones: the first update stores "" and reports a change even
    // without any path.
    if (paths == nullptr || length != joined.Length() ||
        TextCrc32(now, false) != TextCrc32(joined.CStr(), false)) {
        AssignCStringCopy(&paths, joined.CStr());
        changed = true;
    }
    if (enable != udbEnable) {
        udbEnable = enable;
        changed = true;
    }
    if (report != reportUnknownUrls) {
        reportUnknownUrls = report;
        changed = true;
    }
    return changed;
}
