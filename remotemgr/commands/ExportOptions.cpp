/*
 * Walks the request's words and lets each recognised prefix set its end of the range from the text
 * after the "="; an end that no word names stays 0.
 */
#include "remotemgr/commands/ExportOptions.h"

#include <strings.h>

#include "reports/ReportStoreCsv.h"

ExportRange ParseExportOptions(const RemoteManagerBase::tRequest& request) {
    ExportRange range;
    for (const CMyStringListT::Node* n = request.head; n != nullptr; n = n->next) {
        const char* word = n->Text();
        if (strncasecmp(word, "start=", 6) == 0) range.start = ReportCsv::ParseExportStart(word + 6);
        else if (strncasecmp(word, "end=", 4) == 0) range.end = ReportCsv::ParseExportEnd(word + 4);
    }
    return range;
}
