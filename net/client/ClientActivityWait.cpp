// ClientActivityWait: the client, server and shutdown sockets of a gateway
// connection, waited on together.

#include "net/client/ClientActivityWait.h"

#include "core/winport/ThreadClock.h"
#include "core/errors/FX_NetworkError.h"
#include "net/socket/FNetwork.h"
#include "net/socket/FNetworkSet.h"
#include "streams/log/CZvLogFile.h"

// Waits on at most three sockets through one set, built at the first call and kept for later ones.
// An event or error makes the loop return, throw, or drop the socket and wait again. A dropped
// client or shutdown socket stays out of later calls too, while a dropped server can be added
// again.
ClientActivityWait::ClientActivityWait(FNetwork* client, FNetwork* shutdown) : m_client(client), m_shutdown(shutdown) {}

ClientActivityWait::~ClientActivityWait() { delete m_set; }

void ClientActivityWait::WaitForClientActivity(FNetwork* server, bool closeMode, CZvLogFile* log) {
    if (!m_set) {
        m_set = new FNetworkSet;
        if (m_shutdown) m_set->Add(m_shutdown);
        m_set->Add(m_client);
    }
    u32 limit = m_client->GetReceiveTimeout();
    if (server) {
        if (server->GetReceiveTimeout() < limit) limit = server->GetReceiveTimeout();
        if (m_set->GetCount() <= 2 && !m_set->Contains(server)) m_set->Add(server);
    }
    // One deadline covers the whole call, so dropping a socket gains no time: with a limit of
    // 30000 ms and an error after 10000, the next wait gets 20000.
    u64 deadline = GetTickCount64() + limit;
    while (m_set->GetCount() > 0) {
        u64 now = GetTickCount64();
        if (now >= deadline) throw FX_NetworkError(m_client, "timeout while receiving");
        i32 result = m_set->Wait(static_cast<u32>(deadline - now));
        if (result == FNetwork::kWaitTimeout) throw FX_NetworkError(m_client, "timeout while receiving");
        FNetwork* ready = m_set->GetReady();
        const char* side = (server && ready == server) ? "server" : "client";
        if (result != FNetwork::kWaitReady) {
            if (log) log->Print(LOGT_DBG, "error by %s", side);
            // Nothing to take out: waiting again would only repeat the error.
            if (!ready || !m_set->Contains(ready)) throw FX_NetworkError(m_client, "timeout while receiving");
            m_set->Remove(ready);
            continue;
        }
        if (ready == m_shutdown) throw FX_NetworkError(m_client, "timeout while receiving, process shutdown");
        // In close mode the loop ends normally once the set is empty; a shutdown socket still in
        // it keeps the wait going until its event or the deadline.
        if (closeMode) {
            if (log) log->Print(LOGT_DBG, "%s-event by %s", "close", side);
            m_set->Remove(ready);
            continue;
        }
        if (log) log->Print(LOGT_DBG, "%s-event by %s", "read", side);
        if (ready == m_client) return;
        // Readiness alone counts, nothing is read: data from the server ends the wait just as its
        // close does.
        throw FX_NetworkError(m_client, "close by server");
    }
}
