// FTPclient: construction, the control connection, replies, commands and
// login; the pool's checks.

#include "service/upstream/FTPclient.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "net/socket/AddressScope.h"
#include "service/stats/RuntimeStats.h"
#include "service/upstream/UpstreamProxyHook.h"

namespace {

u32 SettingNumber(const ConfigSnapshot* snapshot, const char* key, u32 def) {
    const char* value = snapshot ? snapshot->GetPathStringF(nullptr, "FTP_PROXY/%s", key) : nullptr;
    if (!value || !*value) return def;
    return static_cast<u32>(strtoul(value, nullptr, 10));
}

// True for "PASS" (any case) followed by a blank or the end: its argument is
// never logged.
bool IsPassCommand(const FString& command) {
    return command.Length() >= 4 && strncasecmp(reinterpret_cast<const char*>(command.Data()), "PASS", 4) == 0 &&
           (command.Length() == 4 || command.Data()[4] == ' ');
}

}  // namespace

FTPclient::FTPclient(u32 poolHash, const GatewayRequestInfo& request, ConnectionInfo* connection)
    : ProtoClient(poolHash, request, connection, false) {
    // Every line of this client shows the client's address.
    helperLog.SetContainerOffset(reinterpret_cast<char*>(&helperLog) - reinterpret_cast<char*>(this));
    m_log.SetContainerOffset(reinterpret_cast<char*>(&m_log) - reinterpret_cast<char*>(this));
    TakeSettings();
    Connect();
    Login();
    m_doNotReuse = false;
    m_listingState = 1;
    ResetData();
}

FTPclient::~FTPclient() {
    delete m_listingReader;
    m_listingReader = nullptr;
    CloseData();
    waitSet.Remove(&m_socket);
}

ProtoClient* CreateFtpClient(u32 poolHash, const GatewayRequestInfo& request, ConnectionInfo* connection) {
    return new FTPclient(poolHash, request, connection);
}

void FTPclient::TakeSettings() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    m_connectTimeout = RuntimeStats::ScaleTimeout(SettingNumber(snapshot, "serverConnect_Timeout", kDefaultConnectTimeout));
    m_responseTimeout =
        RuntimeStats::ScaleTimeout(SettingNumber(snapshot, "serverResponse_Timeout", kDefaultResponseTimeout));
    ConfigSnapshot::ReleaseRef(snapshot);
    // A peer that never opens the data connection must not hold the session.
    acceptTimeout = m_responseTimeout;
}

bool FTPclient::InModeTwo() const { return m_connection && m_connection->mode == kModeSpoofing; }

[[noreturn]] void FTPclient::Fail(const char* text) { throw FX_NetworkError(this, text); }

void FTPclient::CloseControl() {
    waitSet.Remove(&m_socket);
    try {
        m_socket.Close();
    } catch (const FX_NetworkError&) {
        // The descriptor is gone all the same.
    }
    delete m_readBuffer;
    m_readBuffer = nullptr;
}

void FTPclient::Connect() {
    CloseControl();
    m_usingProxy = false;
    m_binaryType = false;
    m_log.Log("Connect to %s:%u...", m_host.CStr(), m_port);
    m_socket.SetConnectTimeout(m_connectTimeout);
    UpstreamProxyEntry proxy;
    if (LookupUpstreamProxy("ftp_native", m_host, &proxy)) {
        m_log.Log("Use FTP-Proxy at %s:%u", proxy.host.CStr(), proxy.port);
        m_usingProxy = true;
        m_socket.ConnectHost(proxy.host.CStr(), proxy.port);
    } else {
        m_socket.ConnectHostWithin(m_host.CStr(), m_port, m_targetScope);
    }
    m_socket.SetReceiveTimeout(m_responseTimeout);
    waitSet.Add(&m_socket);
    m_readBuffer = new FReadBuffer(&m_socket);
    // Data connections are taken only from the host we talk to.
    expectedPeerIPv4 = m_socket.GetPeer().GetIPv4();
    m_serverOnThisHost = IsGatewayLocalAddress(m_socket.GetPeer());
    if (ReadReply() != 220) Fail("Invalid status-code on connect");
}

u16 FTPclient::ReadReply() {
    m_replyCode = 0;
    m_reply.Start(m_replyText);
    for (;;) {
        char* end = nullptr;
        const char* line = m_readBuffer->ReadUntilChar('\n', &end);
        u32 length = static_cast<u32>(end - line);
        m_log.Log("<< '%.*s'", static_cast<int>(length), line);
        FtpReplyParser::Result result = m_reply.Feed(line, length, m_replyText);
        m_readBuffer->ReadUntilChar('\n');  // consume the line
        if (result == FtpReplyParser::kTooShort) Fail("status-text too short");
        if (result == FtpReplyParser::kInvalidCode) Fail("invalid character in status-text");
        if (result == FtpReplyParser::kDone) break;
    }
    m_replyCode = m_reply.GetCode();
    return m_replyCode;
}

void FTPclient::WriteCommand() {
    // A CR, LF or NUL from a path or an argument would end the command early
    // and let the rest run as a command of its own.
    for (u32 i = 0; i < m_command.Length(); ++i) {
        u8 c = m_command.Data()[i];
        if (c == '\r' || c == '\n' || c == 0) Fail("invalid character in FTP-command");
    }
    if (IsPassCommand(m_command)) {
        m_log.Log(">> 'PASS ****'");
    } else {
        m_log.Log(">> '%s'", m_command.CStr());
    }
    FString line;
    line.Assign(m_command.Data(), m_command.Length());
    line.Append("\r\n", 2);
    if (!m_socket.Write(line.Data(), line.Length())) Fail("Error sending FTP-command");
}

u16 FTPclient::SendCommand() {
    WriteCommand();
    return ReadReply();
}

u16 FTPclient::SendCommandText(const char* text) {
    m_command.SetCStr(text);
    return SendCommand();
}

void FTPclient::Login() {
    if (m_user.IsEmpty()) {
        m_command.SetCStr("USER anonymous");
    } else {
        m_command.Format("USER %s", m_user.CStr());
    }
    if (m_usingProxy) {
        // The upstream proxy learns the real server from the user name.
        m_command.AppendFormat("@%s", m_host.CStr());
        if (m_port != 21) m_command.AppendFormat(":%d", static_cast<int>(m_port));
    }
    u16 code = SendCommand();
    if (code == 331) {
        if (m_password.IsEmpty()) {
            ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
            const char* configured =
                snapshot ? snapshot->GetPathStringF(nullptr, "FTP_PROXY/ANONYMOUS_PASSWORD") : nullptr;
            m_command.Format("PASS %s", configured && *configured ? configured : kDefaultAnonymousPassword);
            ConfigSnapshot::ReleaseRef(snapshot);
        } else {
            m_command.Format("PASS %s", m_password.CStr());
        }
        code = SendCommand();
        m_command.Empty();  // the password does not stay in the object
        if (code == 421 || code == 500 || code == 501 || code == 503 || code == 530) Fail("PASS-command failed");
        if (code != 230 && code != 202) Fail("invalid status-code on PASS");
    } else if (code == 421 || code == 500 || code == 501 || code == 530) {
        Fail("USER-command failed");
    } else if (code != 230) {
        Fail("invalid status-code on USER");
    }
    m_loginText.AssignFString(m_replyText);
    m_homeDirectory.AssignFString(Pwd());
}

void FTPclient::Reset() {
    // A transfer cut short (the caller stopped reading, or an upload that
    // was never finished) leaves its data connection and the server's final
    // reply behind: the connection is closed, and the reply, which the
    // server sends on that close, is read so that the next command gets its
    // own.
    delete m_listingReader;
    m_listingReader = nullptr;
    CloseData();
    if (m_finalReplyPending) {
        m_finalReplyPending = false;
        try {
            if (m_socket.WaitReady(m_responseTimeout, FNetwork::Direction::kRead) == FNetwork::kWaitReady ||
                (m_readBuffer && m_readBuffer->HasBuffered('\n'))) {
                m_log.Log("Received status %d after an aborted transfer", ReadReply());
            } else {
                m_doNotReuse = true;
            }
        } catch (const FX_NetworkError&) {
            m_doNotReuse = true;
        }
    }
    m_replyText.Empty();
    m_command.Empty();
    m_replyCode = 0;
    m_resourceType = kResourceNone;
    ProtoClient::Reset();
}

void FTPclient::FinishRequest() {
    delete m_listingReader;
    m_listingReader = nullptr;
}

bool FTPclient::CheckConnectionOnce() {
    FinishRequest();
    return m_doNotReuse;
}

bool FTPclient::DataPending() {
    if (!dataSocket) return false;
    return dataSocket->WaitReady(0, FNetwork::Direction::kRead) != FNetwork::kWaitTimeout;
}

bool FTPclient::HasPendingData() { return DataPending(); }

i32 FTPclient::maintain() {
    bool buffered = m_readBuffer && m_readBuffer->GetBuffered() > 0;
    if (!buffered && m_socket.WaitReady(0, FNetwork::Direction::kRead) == FNetwork::kWaitTimeout) return 0;
    if (!m_readBuffer) return 1;
    try {
        u16 code = ReadReply();
        if (code == 421) {
            m_log.Log("FTPclient-maintain detected timeout-status 421");
        } else {
            m_log.Log("FTPclient-maintain detected unexpected status %i", code);
        }
    } catch (const FX_NetworkError&) {
        m_log.Log("FTPclient-maintain detected connection closed by server");
    }
    return 1;
}

i32 FTPclient::checkConnection() { return maintain(); }
