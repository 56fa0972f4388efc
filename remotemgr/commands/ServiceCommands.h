#pragma once
// The remote-manager commands that control the running service and read
// its counters: SERVICE RELOAD CFG|SDB|UDB|VDB, SERVICE RESTART, SERVICE
// MANUALUPDATE, PASSWD LIST|SET, LDAP CHECKMAILBOX, STATS and SNMP. Each
// handler follows the session's handler rules (RemoteManager::Handler).

#include "remotemgr/RemoteManager.h"

namespace RemoteManagerCommands {

using tRequest = RemoteManagerBase::tRequest;
using tResponse = RemoteManagerBase::tResponse;

// Service control (ServiceControlCommands.cpp).
bool cmd_SERVICE_RELOAD_CFG(RemoteManager& s, tRequest& request, tResponse& response);
bool cmd_SERVICE_RELOAD_SDB(RemoteManager& s, tRequest& request, tResponse& response);
bool cmd_SERVICE_RELOAD_UDB(RemoteManager& s, tRequest& request, tResponse& response);
bool cmd_SERVICE_RELOAD_VDB(RemoteManager& s, tRequest& request, tResponse& response);
bool cmd_SERVICE_RESTART(RemoteManager& s, tRequest& request, tResponse& response);
bool cmd_SERVICE_MANUALUPDATE(RemoteManager& s, tRequest& request, tResponse& response);

// Internal users and mailboxes (AccountCommands.cpp).
bool cmd_PASSWD_LIST(RemoteManager& s, tRequest& request, tResponse& response);
bool cmd_PASSWD_SET(RemoteManager& s, tRequest& request, tResponse& response);
bool cmd_LDAP_CHECKMAILBOX(RemoteManager& s, tRequest& request, tResponse& response);

// Counters (StatsCommands.cpp).
bool cmd_STATS(RemoteManager& s, tRequest& request, tResponse& response);
bool cmd_SNMP(RemoteManager& s, tRequest& request, tResponse& response);

}  // namespace RemoteManagerCommands

// Adds the rows of these commands to the top-level table.
void RegisterServiceCommands(RemoteManager::CommandTable& table);
