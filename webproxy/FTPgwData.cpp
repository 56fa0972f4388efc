// The FTP proxy's data connections towards its client: PASV (the proxy
// listens, only the client's host may connect; for a client on this host
// only its own user), PORT (the proxy connects,
// only to the client's own address and a port >= 1024; for a client on this
// host only to a port its own user listens on), and in transparent
// mode 2 the pairing of both sides with the session's own upstream client.

#include "webproxy/FTPgw.h"

#include "net/socket/AddressScope.h"
#include "net/socket/LocalPeerProof.h"
#include "service/log/FZvLogD.h"
#include "service/log/RefusalLog.h"
#include "service/upstream/FTPclient.h"
#include "webproxy/FTPgwDataPort.h"
#include "webproxy/FTPgwText.h"

void FTPgw::LogDataRefusal(FString& target, u16 port, const char* reason) {
    LogTargetRefusal(g_zvlogProxy, "FTP proxy: data connection of %s to %s:%u refused: %s",
                     m_connection->info.clientAddress.ToString().CStr(), target.CStr(), static_cast<unsigned>(port),
                     reason);
}

void FTPgw::HandlePasv() {
    ResetData();
    connectMode = 0;
    const FSockAddr& client = m_connection->info.clientAddress;
    const FSockAddr& local = m_connection->clientSocket->GetLocal();
    if (!local.IsIPv4() || !client.IsIPv4()) {
        Reply(425, "Can't open data connection.");
        return;
    }
    // A client on this host shares its address with every local user: the
    // data connection must come from the user of the control connection.
    expectPeerUid = false;
    if (IsGatewayLocalAddress(client)) {
        const LocalPeerOwner owner = ProveLocalPeer(m_connection->clientSocket->GetDescriptor());
        if (!owner.found) {
            Log("PASV refused: the local client's user cannot be proven");
            FString_G target;
            FtpDottedAddress(local.GetIPv4(), target);
            LogDataRefusal(target, 0, "the local client's user cannot be proven");
            Reply(425, "Can't open data connection.");
            return;
        }
        expectPeerUid = true;
        expectedPeerUid = owner.uid;
    }
    listenSocket = new FNetwork();
    try {
        if (InModeTwo() && upstream != nullptr) {
            // The client's data connection goes to the server's passive
            // address: the proxy takes it there, transparently, and names
            // that address in its answer.
            upstream->ResetData();
            upstream->connectMode = 1;
            upstream->SetupDataConnection();
            FSockAddr passive;
            passive.SetIPv4(upstream->peerIPv4, upstream->peerPort);
            listenSocket->ListenTransparent(upstream->peerIPv4, upstream->peerPort, passive, true);
        } else {
            listenSocket->Listen(local.GetIPv4(), 0);
        }
    } catch (const FX_NetworkError& e) {
        Log("PASV listener failed: %s", e.GetText());
        ResetData();
        Reply(425, "Can't open data connection.");
        return;
    }
    // Nobody but the client's host may take the transfer.
    expectedPeerIPv4 = client.GetIPv4();
    const FSockAddr& at = listenSocket->GetLocal();
    FString_G hostPort, text;
    FtpFormatHostPort(at.GetIPv4(), at.GetPort(), hostPort);
    text.Format("Entering passive mode %s.", hostPort.CStr());
    Reply(227, text.CStr());
}

void FTPgw::HandlePort(const FString& argument) {
    ResetData();
    connectMode = 1;
    u32 ipv4 = 0;
    u16 port = 0;
    FString_G copy;
    copy.AssignFString(argument);
    if (FtpParseHostPort(copy.CStr(), copy.Length(), &ipv4, &port) == 0) {
        Log("Invalid parameter for PORT-command: '%s'", copy.CStr());
        Reply(501, "Syntax error in PORT-parameters.");
        return;
    }
    const FSockAddr& client = m_connection->info.clientAddress;
    if (!FTPgwPortAllowed(client, ipv4, port)) {
        FString_G target;
        FtpDottedAddress(ipv4, target);
        Log("PORT to %s:%u refused: not the client's own address, or a port below 1024", target.CStr(),
            static_cast<unsigned>(port));
        LogDataRefusal(target, port, "not the client's own address, or a port below 1024");
        Reply(501, "PORT refused: only the client's own address and ports from 1024 on are allowed.");
        return;
    }
    // A client on this host shares its addresses with the gateway and with
    // every other local user: its own address says nothing about whose
    // port it names.
    if (IsGatewayLocalAddress(client) &&
        !FTPgwLocalDataPortOwned(m_connection->clientSocket->GetDescriptor(), ipv4, port)) {
        FString_G target;
        FtpDottedAddress(ipv4, target);
        Log("PORT to %s:%u refused: not a port the local client's own user listens on", target.CStr(),
            static_cast<unsigned>(port));
        LogDataRefusal(target, port, "not a port the local client's own user listens on");
        Reply(501, "PORT refused: not a port your own user listens on.");
        return;
    }
    peerIPv4 = ipv4;
    peerPort = port;
    if (InModeTwo() && upstream != nullptr) {
        // The server connects to the client's address; the upstream client
        // takes that connection transparently.
        upstream->ResetData();
        upstream->connectMode = 0;
        upstream->peerIPv4 = ipv4;
        upstream->peerPort = port;
        upstream->SetupDataConnection();
    }
    Reply(200, "PORT command successfull.");
}

i32 FTPgw::OpenDataConnections() {
    // What PORT named may have changed hands since: a local client's own
    // listener closed and another user's bound in its place.
    if (connectMode == 1 && IsGatewayLocalAddress(m_connection->info.clientAddress) &&
        !FTPgwLocalDataPortOwned(m_connection->clientSocket->GetDescriptor(), peerIPv4, peerPort)) {
        FString_G target;
        FtpDottedAddress(peerIPv4, target);
        Log("data connection to %s:%u refused: no longer a port the local client's own user listens on",
            target.CStr(), static_cast<unsigned>(peerPort));
        LogDataRefusal(target, peerPort, "no longer a port the local client's own user listens on");
        return 0;
    }
    if (!InModeTwo() || upstream == nullptr) return OpenData(false);
    // Mode 2: the accepting side first, then the connecting side, each
    // appearing to come from the other side's address.
    FTPhelper* first = connectMode == 1 ? static_cast<FTPhelper*>(upstream) : static_cast<FTPhelper*>(this);
    FTPhelper* second = first == this ? static_cast<FTPhelper*>(upstream) : static_cast<FTPhelper*>(this);
    if (first->OpenData(true) == 0) return 0;
    const FSockAddr& peer = first->dataSocket->GetPeer();
    second->localIPv4 = peer.GetIPv4();
    second->localPort = peer.GetPort();
    if (second->OpenData(true) == 0) {
        first->ResetData();
        return 0;
    }
    return 1;
}
