#pragma once
// ClientActivityWait: a gateway connection's wait for its client. It watches
// the client socket, the server socket (when one is given) and the service's
// shutdown socket together, and returns when the client has sent something.
// Used by the connection's session thread only.

#include "core/winport/WinTypes.h"

class CZvLogFile;
class FNetwork;
class FNetworkSet;

class ClientActivityWait {
public:
    // Neither socket is owned; both must outlive this object. shutdown may
    // be null (no shutdown socket).
    ClientActivityWait(FNetwork* client, FNetwork* shutdown);
    ~ClientActivityWait();

    ClientActivityWait(const ClientActivityWait&) = delete;
    ClientActivityWait& operator=(const ClientActivityWait&) = delete;

    // Waits up to the client's receive time-out (or the server's, when
    // smaller) for the client to become readable and returns then, or when
    // nothing is left to wait on. Events are logged to log (may be null) as
    // "error by %s", "%s-event by %s". In close mode a readable client or
    // server is dropped from the wait instead. Throws FX_NetworkError with
    // the client as source: "timeout while receiving", "timeout while
    // receiving, process shutdown" when the shutdown socket fires, "close by
    // server" when the server becomes readable (not in close mode).
    void WaitForClientActivity(FNetwork* server, bool closeMode, CZvLogFile* log);

private:
    FNetwork* m_client;
    FNetwork* m_shutdown;
    FNetworkSet* m_set = nullptr;  // made on the first wait
};
