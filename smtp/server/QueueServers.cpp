/*
 * Keeps one sender and one scanner server for the whole process. The registered maker is what
 * CreateItem calls for each claimed file, passing on the server's own event as the wake event; a
 * server without a maker is not started.
 */
#include "smtp/server/QueueServers.h"

#include <initializer_list>

#include "smtp/server/CBaseServer.h"
#include "smtp/spool/SmtpQueueServers.h"

namespace {

class QueueServer : public CBaseServer {
public:
    QueueServer(u32 kind, FEvent* newWork) : CBaseServer(kind, newWork) {}
    CBaseServerItem* CreateItem(i32 fd, const char* path, const SpoolFileName& name) override {
        return maker != nullptr ? maker(m_newWork, fd, path, name) : nullptr;
    }
    QueueItemMaker maker = nullptr;
};

QueueServer& Server(u32 kind) {
    // Both servers are built on the first call, whichever kind it asks for.
    static QueueServer sender(CBaseServer::kSender, &SmtpQueueServers::Instance().SendWork());
    static QueueServer scanner(CBaseServer::kScanner, &SmtpQueueServers::Instance().ScanWork());
    return kind == CBaseServer::kScanner ? scanner : sender;
}

}  // namespace

void SetQueueItemMaker(u32 kind, QueueItemMaker maker) { Server(kind).maker = maker; }

void StartQueueServers() {
    for (u32 kind : {CBaseServer::kSender, CBaseServer::kScanner}) {
        QueueServer& server = Server(kind);
        // A repeated call leaves a running server alone.
        if (server.maker != nullptr && !server.IsStillRunning(0)) server.Start();
    }
}

void StopQueueServers() {
    Server(CBaseServer::kScanner).Stop();
    Server(CBaseServer::kSender).Stop();
}
