/*
 * Links a mail session to its server and carries one message at a time through scanning and on to
 * a peer. The message lives in mailBuffer, which a scan both reads and rewrites, so SendMailBuffer
 * relays whatever the scan left there. SelectScanSettings has to run before a scan, because
 * CoreParams hands over the pointer it sets. ConnectToServer reports failure by its result and
 * connectError, while errors during later writes reach the caller as exceptions.
 */
#include "mailproxy/gateway/MailGW.h"

#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/containers/HeapCString.h"
#include "mailproxy/gateway/CWriteStreamFNetwork.h"
#include "mailproxy/gateway/MailServerList.h"
#include "net/socket/AddressScope.h"
#include "smtp/scanner/CSmtpScannerCore.h"
#include "service/log/FZvLogD.h"
#include "service/log/RefusalLog.h"
#include "smtp/settings/SmtpSettings.h"

namespace {

constexpr u32 kLineBuffer = 2048;
constexpr u32 kSendBuffer = 65536;
// The connect's own refusal of a target outside its scope.
constexpr const char* kLocalDestinationRefusal = "access denied to private/local network";

}  // namespace

void MailLogPrintf(u32 type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    g_zvlogMail.PrintV(type, format, args);
    va_end(args);
}

// The base is built before info, so its constructor may keep the address of info but must not read
// through it. The reader relies on the base having set clientSocket.
MailGW::connection::connection(AcceptedSession* holder, const char* prefix)
    : ProtoGW::connection(holder, &info, prefix), reader(clientSocket) {}

// The snapshot reference is held until the destructor, since scanSettings is looked up through
// that snapshot.
MailGW::MailGW(connection* session, u32 protocolKind)
    : ProtoGW(session),
      kind(protocolKind),
      mailSession(session),
      mailBuffer(INVALID_HANDLE_VALUE, 0),
      configuration(ConfigSnapshot::AcquireCurrent()) {}

MailGW::~MailGW() { ConfigSnapshot::ReleaseRef(configuration); }

void MailGW::Log(const char* format, ...) {
    FString_G line;
    line.Format("%s[%p] ", GetProtocolName(), static_cast<void*>(this));
    va_list args;
    va_start(args, format);
    line.AppendFormatV(format, args);
    va_end(args);
    g_zvlogMail.PrintString(LOGT_DBG, line);
}

const char* MailGW::GetProtocolName() const {
    switch (kind) {
        case kMailProtoPop3: return "pop3";
        case kMailProtoImap: return "imap";
        case kMailProtoNntp: return "nntp";
        case kMailProtoSmtp: return "smtp";
        default: return "????";
    }
}

FString_G MailGW::DescribeConnection() const {
    FString_G text;
    FString_G client;
    if (mailSession != nullptr) {
        const FSockAddr& peer = mailSession->clientSocket->GetPeer();
        // The temporary string from ToString lives until the end of the full expression, so its
        // CStr pointer stays valid during Format.
        client.Format("%s:%d", peer.ToString().CStr(), peer.GetPort());
    } else {
        client.SetCStr("?:0");
    }
    const ConnectionInfo* info = GetConnectionInfo();
    if (info != nullptr && info->serverAddress.IsIPv4()) {
        text.Format("%s connection from %s to %s:%d (tproxy)", GetProtocolName(), client.CStr(),
                    info->serverAddress.ToString().CStr(), info->serverAddress.GetPort());
    } else {
        FString_G host;
        host.AssignFString(request.host);
        text.Format("%s connection from %s to %s:%d (non-transparent)", GetProtocolName(), client.CStr(), host.CStr(),
                    request.port);
    }
    return text;
}

// An intercepted destination takes precedence over request.host, which is used only when there is
// no connection info or its server address is empty.
bool MailGW::ConnectToServer() {
    server.SetConnectTimeout(proxySection != nullptr ? proxySection->GetInt("serverConnect_Timeout", 10000) : 10000);
    const ConnectionInfo* info = GetConnectionInfo();
    try {
        if (info != nullptr && !info->serverAddress.IsEmpty()) {
            // Intercepted: to the original destination, from the client's
            // own address. The client chose it: this host is reached only
            // where the administrator named that address with its port.
            if (IsGatewayLocalAddress(info->serverAddress) && !DestinationNamedByAdministrator(info->serverAddress)) {
                connectError.AssignCStr(kLocalDestinationRefusal);
                FString_G client = info->clientAddress.ToString();
                FString_G destination = info->serverAddress.ToString();
                LogTargetRefusal(g_zvlogMail, "%s proxy: transparent destination %s:%u of %s refused: %s",
                                 GetProtocolName(), destination.CStr(),
                                 static_cast<unsigned>(info->serverAddress.GetPort()), client.CStr(),
                                 connectError.CStr());
                return false;
            }
            // With no client address the source is null, so no particular source is asked for.
            const FSockAddr* source = info->clientAddress.IsEmpty() ? nullptr : &info->clientAddress;
            if (info->serverAddress.GetLength() == 28) {
                server.ConnectAddress6(info->serverAddress, source, false);
            } else {
                server.ConnectAddress(info->serverAddress, source, false);
            }
        } else {
            FString_G host;
            host.AssignFString(request.host);
            server.ConnectHostWithin(host.CStr(), request.port, serverScope);
        }
    } catch (FX_MediaError& error) {
        // The scope refusal is recognised by this text alone: it must stay identical to
        // kLocalDestinationRefusal, or the refusal goes unlogged. A null text becomes an empty
        // string, which keeps strcmp valid.
        connectError.AssignCStr(error.GetText() != nullptr ? error.GetText() : "");
        // A server the client named that leads into this host or the
        // networks behind it: the refusal, with its reason, in the mail log.
        if (serverScope != TargetScope::kAny && strcmp(connectError.CStr(), kLocalDestinationRefusal) == 0) {
            FString_G host;
            host.AssignFString(request.host);
            LogTargetRefusal(g_zvlogMail, "%s proxy: server %s:%u named by the client refused: %s", GetProtocolName(),
                             host.CStr(), static_cast<unsigned>(request.port), connectError.CStr());
        }
        return false;
    }
    server.SetReceiveTimeout(proxySection != nullptr ? proxySection->GetInt("serverResponse_Timeout", 60000) : 60000);
    FString_G description = DescribeConnection();
    Log("%s", description.CStr());
    MailLogPrintf(LOGT_INFO, "%s", description.CStr());
    return true;
}

u16 MailGW::StandardPort() const {
    switch (kind) {
        case kMailProtoPop3: return 110;
        case kMailProtoImap: return 143;
        case kMailProtoNntp: return 119;
        default: return 25;
    }
}

// Without a section nothing is named, so ConnectToServer refuses a destination on this host.
bool MailGW::DestinationNamedByAdministrator(const FSockAddr& destination) const {
    if (proxySection == nullptr) return false;
    const u16 standard = StandardPort();
    FString_G key;
    // For POP3 the key is "pop3_SERVER" and then, extended in place, "pop3_SERVER_PORT"; the
    // server has to be read before the suffix is added.
    key.Format("%s_SERVER", GetProtocolName());
    const char* configured = proxySection->GetString(key.CStr(), "");
    key.AppendCString("_PORT");
    u16 port = static_cast<u16>(proxySection->GetInt(key.CStr(), standard));
    if (port == 0) port = standard;
    // Address and port must both match; a match on the address alone still falls through to the
    // list.
    if (AddressLiteralNames(configured, destination) && port == destination.GetPort()) return true;
    return MailServerListsAddress(proxySection->GetString("ALLOWED_SERVERS", ""), destination, standard);
}

// The result is null when the snapshot yields no SMTP settings, and StoreInfectedMail then stores
// nothing.
void MailGW::SelectScanSettings() {
    const char* name = proxySection != nullptr ? proxySection->GetString("SCANNER_RULE", "default") : "default";
    const SmtpSettings* smtp = GetSmtpSettings(configuration);
    scanSettings = smtp != nullptr ? smtp->FindScanSettings(name) : nullptr;
}

void WriteMailLine(FNetwork& socket, const char* text, u32 textLength) {
    const size_t length = textLength == kMailTextLength ? strlen(text) : textLength;
    // A text of 2045 bytes becomes 2047 with CR LF and fits the array; one of 2046 takes the two
    // writes below.
    if (length <= kLineBuffer - 3) {
        char line[kLineBuffer];
        memcpy(line, text, length);
        line[length] = '\r';
        line[length + 1] = '\n';
        socket.Write(line, static_cast<u32>(length + 2));
        return;
    }
    socket.Write(text, static_cast<u32>(length));
    socket.Write("\r\n", 2);
}

// lineStart and lastCr live outside the read loop, so a '.' that opens a block is still doubled
// when the previous block ended in LF.
void MailGW::SendMailBuffer(FNetwork& socket) {
    mailBuffer.Seek(0, 0);
    CWriteStreamFNetwork out(&socket, kSendBuffer);
    u8 block[16384];
    bool lineStart = true;
    bool lastCr = false;
    for (;;) {
        const u32 got = mailBuffer.Read(block, sizeof block);
        if (got == 0 || got == 0xFFFFFFFFu) break;
        u32 from = 0;  // start of the bytes not yet written
        for (u32 i = 0; i < got; i++) {
            const u8 c = block[i];
            if (lineStart && c == '.') {
                // The dot itself stays in the pending run. For "a\n.b" this writes "a\n", then an
                // extra ".", and the last write adds ".b", giving "a\n..b".
                out.Write(block + from, i - from);
                out.Write(".", 1);
                from = i;
            }
            lineStart = c == '\n';
            lastCr = c == '\r';
        }
        out.Write(block + from, got - from);
    }
    // "abc" gets CR LF, "abc\r" only the missing LF, and an empty buffer nothing, because
    // lineStart is still true.
    if (!lineStart) out.Write(lastCr ? "\n" : "\r\n", lastCr ? 1 : 2);
    // The stream's destructor discards pending bytes, so without this the tail of the message
    // would be lost.
    out.Flush();
}

// The parameters point at members of this object, so a core built from them must not outlive it.
CSmtpScannerCore::Params MailGW::CoreParams(int direction) {
    CSmtpScannerCore::Params p;
    p.direction = static_cast<u32>(direction);
    p.settings = scanSettings;
    p.envelope = &envelope;
    p.input = &mailBuffer;
    p.output = &mailBuffer;
    p.cannotDrop = true;
    return p;
}

bool MailGW::scan_mail(int direction) {
    CSmtpScannerCore::Params p = CoreParams(direction);
    p.store = &MailGW::StoreInfectedMail;
    p.storeContext = this;
    bool scanned;
    {
        CSmtpScannerCore core(p);
        // The store callback reads To, From and Subject through storeMail. The pointer is valid
        // only while core exists, hence the reset before this scope closes.
        storeMail = &core.mail;
        char* result = g_SharedEmptyString;
        core.ApplyFinalAction(&result);
        MailLogPrintf(LOGT_INFO, "MailGW::scan_mail : %s", result);
        FreeHeapString(&result);
        scanned = !core.temporaryFailure;
        storeMail = nullptr;
    }
    return scanned;
}

// Unlike scan_mail, this sets no store callback.
bool MailGW::scan_file(const char* name) {
    CSmtpScannerCore core(CoreParams(0));
    Log("attachment check");
    char* result = g_SharedEmptyString;
    const bool pass = core.CheckFile(name, &mailBuffer, &result);
    MailLogPrintf(LOGT_INFO, "MailGW::scan_file : %s", result);
    FreeHeapString(&result);
    if (!pass) {
        mailBuffer.Seek(0, 0);
        mailBuffer.Truncate();
    }
    // True means the scan ran, not that the item passed: a blocked item also returns true and
    // shows only as an empty buffer.
    return !core.temporaryFailure;
}
