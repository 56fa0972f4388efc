// Gives the listeners of the mail proxies their session entries at
// start-up.

#include "mailproxy/frame/MailProxyBinding.h"
#include "mailproxy/imap/IMAPgw.h"
#include "mailproxy/nntp/NNTPgw.h"
#include "mailproxy/pop3/POP3gw.h"
#include "mailproxy/tsmtp/SMTPgw.h"
#include "service/listen/SocketListenerTable.h"
#include "service/main/StartupBindings.h"

void BindMailProxies() {
    g_listenPOP3.SetSessionEntry(POP3gw::SessionEntry);
    g_listenNNTP.SetSessionEntry(NNTPgw::SessionEntry);
    g_listenSMTP_T.SetSessionEntry(SMTPgw::SessionEntry);
    g_listenIMAP.SetSessionEntry(IMAPgw::SessionEntry);
}

namespace {

// The constructor stores only the address of BindMailProxies during static initialization. The
// listeners are not touched until that pointer is called at start-up.
struct Registration {
    Registration() { g_startupBindings.bindMailProxies = &BindMailProxies; }
};

// Defined for the effect of its constructor; no code here reads the object.
Registration g_registration;

}  // namespace
