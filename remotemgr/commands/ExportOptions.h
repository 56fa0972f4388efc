#pragma once
// The options of the export commands: words "start=<date>" and "end=<date>"
// (names without regard to case); a later word overrides an earlier one,
// other words are ignored. The dates are read by the report store's CSV
// rules; a date that does not parse counts as absent (0).

#include "remotemgr/RemoteManagerBase.h"

struct ExportRange {
    u32 start = 0;
    u32 end = 0;
};

// Reads the remaining words of request.
ExportRange ParseExportOptions(const RemoteManagerBase::tRequest& request);
