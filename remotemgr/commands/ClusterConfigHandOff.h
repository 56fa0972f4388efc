#pragma once
// The hand-off of a configuration file that a logged-in user wrote to the
// other cluster members. The cluster coordination sets the pointer while
// the program's static objects are built; null (no cluster in this build)
// hands nothing on.

#include "remotemgr/RemoteManager.h"

// Sends the main configuration file to every other cluster member; the
// members that did not take it (yet) are added to response's text. False
// when a sending thread could not be started (the session then ends).
extern bool (*g_clusterConfigHandOff)(RemoteManager& session, RemoteManagerBase::tResponse& response);
