// FTPclient: the data connection towards the server (PASV / PORT), the
// transfer commands and the wait during a download.

#include "service/upstream/FTPclient.h"

#include <cstring>

#include "config/ConfigSnapshot.h"

namespace {

bool PassiveConfigured() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    const char* value = snapshot ? snapshot->GetPathStringF(nullptr, "FTP_PROXY/Use_Outgoing_Passive") : nullptr;
    bool passive = true;
    if (value) {
        FString text;
        text.SetCStr(value);
        text.MakeLower();
        passive = !(text.Equals("0") || text.Equals("no"));
    }
    ConfigSnapshot::ReleaseRef(snapshot);
    return passive;
}

}  // namespace

void FTPclient::SetupDataConnection() {
    m_replyCode = 0;
    bool modeTwo = InModeTwo();
    // A server on this host shares its address with every local user: any
    // of them could take a listener of ours before the server does, so its
    // data connection is always the one we open (passive).
    if (!modeTwo) connectMode = PassiveConfigured() || m_serverOnThisHost ? 1 : 0;

    if (connectMode == 1) {
        if (SendCommandText("PASV") != 227) {
            m_replyCode = 501;
            Fail("failed to establish passive data-connection");
        }
        u32 open = m_replyText.FindChar(0, '(');
        u32 close = open == FString::kNotFound ? FString::kNotFound : m_replyText.FindChar(open + 1, ')');
        u32 address = 0;
        u16 port = 0;
        if (close == FString::kNotFound || close - open - 1 <= 10 ||
            !FtpParseHostPort(reinterpret_cast<const char*>(m_replyText.Data()) + open + 1, close - open - 1, &address,
                              &port)) {
            m_replyCode = 501;
            Fail("invalid ip/port-identifier in PASV-response");
        }
        // The data connection goes to the host of the control connection: a
        // PASV answer naming another host would make us connect wherever
        // the server likes.
        u32 server = m_socket.GetPeer().GetIPv4();
        if (address != server) {
            FString named, used;
            FtpDottedAddress(address, named);
            FtpDottedAddress(server, used);
            m_log.Log("PASV-response names %s, not followed: data-connection to %s:%u", named.CStr(), used.CStr(),
                      port);
            if (server == 0) {
                m_replyCode = 501;
                Fail("invalid ip/port-identifier in PASV-response");
            }
            address = server;
        }
        peerIPv4 = address;
        peerPort = port;
        m_replyCode = 200;
        return;
    }

    delete listenSocket;
    listenSocket = new FNetwork;
    if (modeTwo) {
        // The gateway's client gave this address in its PORT command: the
        // server's connection to it is taken over here.
        FSockAddr source;
        source.SetIPv4(peerIPv4, peerPort);
        listenSocket->ListenTransparent(peerIPv4, peerPort, source, true);
    } else {
        listenSocket->Listen(m_socket.GetLocal().GetIPv4(), 0);
    }
    listenSocket->GetLocalAddress();
    peerIPv4 = listenSocket->GetLocal().GetIPv4();
    peerPort = listenSocket->GetLocal().GetPort();
    FString hostPort;
    FtpFormatHostPort(peerIPv4, peerPort, hostPort);
    // "(h1,...,p2)" without its parentheses.
    m_command.Format("PORT %.*s", static_cast<int>(hostPort.Length() - 2),
                     reinterpret_cast<const char*>(hostPort.Data()) + 1);
    if (SendCommand() != 200) {
        m_replyCode = 501;
        Fail("failed to establish active data-connection");
    }
    m_replyCode = 200;
}

u16 FTPclient::StartTransfer(const char* failureText, bool listing) {
    bool paired = InModeTwo();
    if (connectMode == 1 && !OpenData(paired)) return 550;
    u16 code = SendCommand();
    if (code == 125 || code == 150) {
        m_finalReplyPending = true;
        if (connectMode == 0 && !OpenData(paired)) return 550;
        if (dataSocket) dataSocket->SetReceiveTimeout(m_responseTimeout);
        return 200;
    }
    bool refused = code == 421 || code == 450 || code == 500 || code == 501 || code == 530 || code == 550;
    if (listing) refused = code == 421 || code == 450 || (code >= 500 && code <= 599);
    if (refused) {
        // The listener of an active set-up is closed as well.
        CloseData();
        return 550;
    }
    Fail(failureText);
}

i64 FTPclient::AskSize(const FString& path) {
    m_command.SetCStr("SIZE ");
    m_command.Append(path.Data(), path.Length());
    if (SendCommand() != 213) return -1;  // a server without SIZE says so: no size known
    const u8* p = m_replyText.Data();
    const u32 n = m_replyText.Length();
    u32 at = 0;
    while (at < n && p[at] == ' ') at++;
    i64 size = 0;
    u32 digits = 0;
    for (; at < n && p[at] >= '0' && p[at] <= '9'; at++) {
        if (++digits > 18) return -1;
        size = size * 10 + (p[at] - '0');
    }
    if (digits == 0 || (at < n && p[at] != ' ' && p[at] != '\r' && p[at] != '\n')) return -1;
    m_log.Log("SIZE answers %lld bytes", static_cast<long long>(size));
    return size;
}

bool FTPclient::IsRetrieveTemplate(const FString& commandTemplate) {
    return commandTemplate.IsEmpty() ||
           (commandTemplate.Length() >= 5 && commandTemplate.CompareNoCaseAt("RETR ", 5, 0) == 0);
}

u16 FTPclient::Retrieve(const FString& path, const FString* commandTemplate) {
    if (SetBinaryType() != 200) return 550;
    // The file's size from SIZE (in type I, its bytes): a transfer that
    // ends short of it is cut, when neither the listing nor the opening
    // reply tells the size. Only before a RETR: a template may list.
    const bool retr = commandTemplate == nullptr || IsRetrieveTemplate(*commandTemplate);
    m_sizeAnswer = retr ? AskSize(path) : -1;
    if (!InModeTwo()) SetupDataConnection();
    if (commandTemplate && !commandTemplate->IsEmpty()) {
        // The template comes from the FTP gateway's client: its last "%s"
        // is replaced, nothing else is interpreted. The client's options
        // stand before it and may hold a "%s" of their own.
        u32 at = commandTemplate->ReverseFind(commandTemplate->Length(), "%s", 2);
        if (at == FString::kNotFound) {
            m_command.AssignFString(*commandTemplate);
        } else {
            m_command.Assign(commandTemplate->Data(), at);
            m_command.Append(path.Data(), path.Length());
            m_command.Append(commandTemplate->Data() + at + 2, commandTemplate->Length() - at - 2);
        }
    } else {
        m_command.SetCStr("RETR ");
        m_command.Append(path.Data(), path.Length());
    }
    u16 result = StartTransfer("invalid status-code on RETR", false);
    if (result == 200) m_replyCode = 0;
    return result;
}

u16 FTPclient::Store(const FString& path) {
    if (SetBinaryType() != 200) return 550;
    if (!InModeTwo()) SetupDataConnection();
    m_command.SetCStr("STOR ");
    m_command.Append(path.Data(), path.Length());
    u16 result = StartTransfer("invalid status-code on STOR", false);
    if (result == 200) m_replyCode = 0;
    return result;
}

u16 FTPclient::List(const FString& directory) {
    if (Cwd(directory) != 250) return 550;
    m_listingMessage.AssignFString(m_replyText);
    m_cachedDirectory.Empty();
    Pwd();
    m_binaryType = false;
    if (SendCommandText("TYPE A") != 200) return 550;
    m_bytesDone = 0;
    m_contentLength = -1;
    if (!InModeTwo()) SetupDataConnection();
    m_command.SetCStr("LIST -a");
    u16 result = StartTransfer("invalid status-code on LIST", true);
    if (result != 200) return result;
    delete m_listingReader;
    m_listingReader = new FReadBuffer(dataSocket);
    m_listingState = 0;
    m_replyCode = 0;
    return 200;
}

void FTPclient::ReadBufferedReplies() {
    while (m_readBuffer && m_readBuffer->HasBuffered('\n')) {
        m_log.Log("Received status %d on receive", ReadReply());
        m_finalReplyPending = false;
    }
}

i32 FTPclient::WaitData() {
    if (m_listingReader && m_listingReader->HasBuffered('\n')) return 1;
    if (!m_readBuffer) return m_entityState == kEntityDone ? 0 : -1;  // the control connection timed out
    // The final reply may come before the data connection is drained; it
    // is read whenever it is there and remembered (m_finalReplyPending).
    ReadBufferedReplies();
    for (;;) {
        bool replied = !m_finalReplyPending;
        // A data connection the server ended is a whole file only by the
        // server's success reply.
        if (!dataSocket && replied) return m_replyCode / 100 == 2 || m_entityState == kEntityDone ? 0 : -1;
        // Every announced byte may have come: the server's close of the
        // data connection still ends the file. Closing it here would take a
        // server that pauses and then sends more for a whole file of the
        // announced length; waiting shows its further bytes (an overrun,
        // which cuts the transfer) as it shows the close of a whole one.
        if (m_readBuffer->HasBuffered('\n')) {
            ReadBufferedReplies();
            continue;
        }
        if (waitSet.Wait(m_responseTimeout) != FNetwork::kWaitReady) {
            // A server that neither closes nor replies has not ended the
            // file, even at the announced length: the time-out is a cut.
            bool complete = m_entityState == kEntityDone;
            m_log.Log("Server timed out, transfer %s", complete ? "DONE" : "FAILED");
            CloseData();
            delete m_listingReader;
            m_listingReader = nullptr;
            CloseControl();
            m_doNotReuse = true;
            m_finalReplyPending = false;
            return complete ? 0 : -1;
        }
        FNetwork* ready = waitSet.GetReady();
        if (ready == dataSocket) return 1;
        if (ready == &m_socket) {
            m_log.Log("Received status %d on receive", ReadReply());
            m_finalReplyPending = false;
        }
    }
}
