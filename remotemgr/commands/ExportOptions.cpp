#include "remotemgr/commands/ExportOptions.h"

#include <strings.h>

#include "reports/ReportTime.h"

namespace {

constexpr u32 kDay = 86400;

u32 ParseStart(const char* date) {
    const i64 t = ReportTime::ParseLocalDateTime(date);
    return t > 0 && t <= 0xFFFFFFFFll ? static_cast<u32>(t) : 0;
}

u32 ParseEnd(const char* date) {
    const i64 t = ReportTime::ParseLocalDateTime(date);
    return t > 0 && t + kDay <= 0xFFFFFFFFll ? static_cast<u32>(t + kDay) : 0;
}

}  // namespace

ExportRange ParseExportOptions(const RemoteManagerBase::tRequest& request) {
    ExportRange range;
    for (const CMyStringListT::Node* n = request.head; n != nullptr; n = n->next) {
        const char* word = n->Text();
        if (strncasecmp(word, "start=", 6) == 0) range.start = ParseStart(word + 6);
        else if (strncasecmp(word, "end=", 4) == 0) range.end = ParseEnd(word + 4);
    }
    return range;
}
