#pragma once
// The hand-off of a configuration file that a logged-in user wrote to the
// other cluster members. The cluster coordination sets the pointer while
// the program's static objects are built; null (no cluster in this build)
// hands nothing on.

class RemoteManager;

// Sends the main configuration file to every other cluster member and waits
// for them; false when a sending thread could not be started (the session
// then ends).
extern bool (*g_clusterConfigHandOff)(RemoteManager& session);
