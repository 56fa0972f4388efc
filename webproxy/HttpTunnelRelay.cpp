// The byte relay of a tunnel (CONNECT, or a transparent connection that
// does not speak HTTP): both directions through the gateway's relay buffer
// until one side ends or nothing moves for the tunnel-idle time-out.
//
// Bytes of both peers are relayed unread; nothing in them is trusted or
// interpreted.

#include "net/socket/FNetwork.h"
#include "net/socket/FNetworkSet.h"
#include "service/threads/ThreadMgr.h"
#include "webproxy/HTTPgw.h"

void HTTPgw::RelayTunnel(FNetwork& server) {
    FNetwork* client = m_connection->clientSocket;
    FReadBuffer& reader = m_connection->reader;
    const u32 idle = m_timeouts[kTunnelIdle];
    client->SetReceiveTimeout(idle);
    server.SetReceiveTimeout(idle);
    requestLog.serverReceivedStart = requestLog.serverReceivedEnd = server.GetBytesReceived();
    requestLog.serverSentStart = requestLog.serverSentEnd = server.GetBytesSent();
    requestLog.statusLine.SetCStr("200 Connection established");

    u64 in = 0;   // from the server
    u64 out = 0;  // from the client
    bool serverCut = false;  // the server's side failed (a reset)
    const char* reason = "timeout";
    // A tunnel may hold its worker for hours: queued sessions must not wait
    // behind it for the pool's stall rule.
    ThreadMgr::LongWait longWait;
    try {
        FNetworkSet set;
        set.Add(client);
        set.Add(&server);
        // What the client sent behind its request (or behind the first line
        // of a transparent connection) is already in the line reader, maybe
        // more than its buffer holds: all of it goes first, in order.
        while (const u32 pending = reader.CopyUnread(buffer, kBufferSize, true)) {
            out += pending;
            if (!server.Write(buffer, pending)) throw FX_NetworkError(&server, "Connection closed on send");
        }
        for (;;) {
            const i32 state = set.Wait(idle);
            if (state == FNetwork::kWaitTimeout) break;
            if (state == FNetwork::kWaitError) {
                reason = "by client";
                break;
            }
            if (state != FNetwork::kWaitReady) continue;
            FNetwork* from = set.GetReady();
            FNetwork* to = from == client ? &server : client;
            u32 count;
            try {
                count = from->Read(buffer, kBufferSize);
            } catch (const FX_NetworkError& e) {
                // A close ends the tunnel in order. A failed read (a reset)
                // is passed on as a reset: an orderly close would let the
                // other side take what it got for the whole stream.
                if (!e.IsClosedByPeer()) {
                    to->SetAbortiveClose();
                    serverCut = from == &server;
                }
                reason = from == client ? "by client" : "by server";
                break;
            }
            (from == client ? out : in) += count;
            if (!to->Write(buffer, count)) throw FX_NetworkError(to, "Connection closed on send");
        }
    } catch (const FX_NetworkError& e) {
        client->SetAbortiveClose();
        server.SetAbortiveClose();
        reason = e.GetSource() == client ? "by client" : "by server";
    }
    Log("TCP-Tunnel: closed %s (in=%llu, out=%llu)", reason, static_cast<unsigned long long>(in),
        static_cast<unsigned long long>(out));
    requestLog.ClientCountersAtEnd(client->GetBytesReceived() - reader.GetUnread(), client->GetBytesSent());
    requestLog.serverReceivedEnd = server.GetBytesReceived();
    requestLog.serverSentEnd = server.GetBytesSent();
    requestLog.requestStatus = serverCut ? kRequestServerEarlyEof : kRequestComplete;
    requestLog.WriteAccessLogLine();
    AddTraffic();
    closeAfterRequest = 1;
}
