#pragma once
// The remote-manager commands that hand out logs, reports and collected
// data and build the support archive. Each family adds its rows to the
// top-level command table; call once, while the table is built.

#include "remotemgr/RemoteManager.h"

// READ LOG GLOBAL, PROXY, MAIL, UPDATE and ALERTS.
void RegisterLogCommands(RemoteManager::CommandTable& top);
// REPORT CREATE, IMPORT, EXPORT and DATACOLLECTOR EXPORT.
void RegisterReportCommands(RemoteManager::CommandTable& top);
// REPORT IMPORT and EXPORT on the REPORT sub-table (may be null).
void RegisterReportCsvCommands(RemoteManager::CommandTable* report);
// SUPPORTZIP.
void RegisterSupportZipCommand(RemoteManager::CommandTable& top);

inline void RegisterLogReportCommands(RemoteManager::CommandTable& top) {
    RegisterLogCommands(top);
    RegisterReportCommands(top);
    RegisterSupportZipCommand(top);
}
