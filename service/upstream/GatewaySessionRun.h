#pragma once
// The session entry shared by the gateways: the connection and gateway
// objects are large (line buffer, relay buffer), so both live on the heap
// and a worker's stack is never at risk. An allocation, object-creation or
// media failure ends only this session; its connection is closed either way.

#include <type_traits>

#include "core/errors/FX_Exceptions.h"
#include "service/listen/AcceptedSession.h"
#include "service/upstream/ProtoGW.h"

// Frees the objects of a session that ends; its connection closes.
template <class Connection, class Gateway>
void EndGatewaySession(AcceptedSession* session, Connection* client, Gateway* gateway) {
    delete gateway;
    if (client != nullptr) {
        delete client;
    } else {
        ProtoGW::connection::ReleaseSession(session);
        delete session;
    }
}

// Connection is the gateway's connection class, built from the session and
// args; run makes the gateway for the connection, stores it in *gateway and
// runs it. A run that returns
// true has parked the session (SocketHandler::RequestPark): both objects
// stay, the gateway in session->parkedState, until ResumeGatewaySession.
template <class Connection, class Gateway, class Run, class... Args>
void RunGatewaySession(AcceptedSession* session, Run run, Args... args) {
    Connection* client = nullptr;
    Gateway* gateway = nullptr;
    try {
        client = new Connection(session, args...);
        if constexpr (std::is_same_v<decltype(run(client, &gateway)), bool>) {
            if (run(client, &gateway)) return;
        } else {
            run(client, &gateway);
        }
    } catch (const FX_NoMem&) {
    } catch (const FX_ObjectCreate&) {
    } catch (const FX_MediaError&) {
    }
    EndGatewaySession(session, client, gateway);
}

// A parked session goes on: resume(gateway) returns true when it parked
// again; otherwise (or on the failures above) the session ends.
template <class Connection, class Gateway, class Resume>
void ResumeGatewaySession(AcceptedSession* session, Resume resume) {
    Gateway* gateway = static_cast<Gateway*>(session->parkedState);
    Connection* client = gateway->Connection();
    session->parkedState = nullptr;
    try {
        if (resume(gateway)) return;
    } catch (const FX_NoMem&) {
    } catch (const FX_ObjectCreate&) {
    } catch (const FX_MediaError&) {
    }
    EndGatewaySession(session, client, gateway);
}
