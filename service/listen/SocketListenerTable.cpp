// The listener table: one SocketHandler::instance per proxy service, built
// before main and destroyed in reverse order at exit. The session entries
// are filled in by the gateways (SetSessionEntry) as they come; until then a
// connection of that service is closed as soon as it is dispatched.

#include "service/listen/SocketListenerTable.h"

#include "config/ConfigSnapshot.h"

SocketHandler::instance g_listenHTTP("HTTP", SVC_HTTP, "HTTP", "8080", nullptr, true, false);
SocketHandler::instance g_listenFTP("FTP", SVC_FTP, "FTP", "2100", nullptr, true, false);
SocketHandler::instance g_listenPOP3("POP3", SVC_POP3, "POP3", "110", nullptr, true, false);
SocketHandler::instance g_listenIMAP("IMAP", SVC_IMAP, "IMAP", "143", nullptr, true, false);
SocketHandler::instance g_listenNNTP("NNTP", SVC_NNTP, "NNTP", "119", nullptr, true, false);
SocketHandler::instance g_listenSMTP_T("SMTP_T", SVC_SMTP_T, "SMTP", "25", nullptr, true, false);
SocketHandler::instance g_listenWEBAPI("WEBAPI", 0x80, "WEBAPI", "443", nullptr, false, true);

namespace {

const SocketHandler::instance* const kServices[] = {&g_listenHTTP, &g_listenFTP,  &g_listenPOP3,  &g_listenIMAP,
                                                    &g_listenNNTP, &g_listenSMTP_T, &g_listenWEBAPI};

}  // namespace

void DescribeListenFailures(FString& out) {
    for (const SocketHandler::instance* service : kServices)
        out.Append(service->GetListenFailures().Data(), service->GetListenFailures().Length());
}

bool CheckListenerPorts(ConfigSnapshot* snapshot, FString& messages) {
    for (const SocketHandler::instance* service : kServices)
        if (!service->CheckConfiguredPorts(snapshot, messages)) return false;
    return true;
}
