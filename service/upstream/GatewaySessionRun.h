#pragma once
// The session entry shared by the gateways: the connection and gateway
// objects are large (line buffer, relay buffer), so both live on the heap
// and a worker's stack is never at risk. An allocation, object-creation or
// media failure ends only this session; its connection is closed either way.

#include "core/errors/FX_Exceptions.h"
#include "service/listen/AcceptedSession.h"
#include "service/upstream/ProtoGW.h"

// Connection is the gateway's connection class, built from the session and
// args; run makes the gateway for the connection, stores it in *gateway and
// runs it.
template <class Connection, class Gateway, class Run, class... Args>
void RunGatewaySession(AcceptedSession* session, Run run, Args... args) {
    Connection* client = nullptr;
    Gateway* gateway = nullptr;
    try {
        client = new Connection(session, args...);
        run(client, &gateway);
    } catch (const FX_NoMem&) {
    } catch (const FX_ObjectCreate&) {
    } catch (const FX_MediaError&) {
    }
    delete gateway;
    if (client != nullptr) {
        delete client;
    } else {
        ProtoGW::connection::ReleaseSession(session);
        delete session;
    }
}
