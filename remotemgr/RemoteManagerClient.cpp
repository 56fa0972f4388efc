// The client: connection set-up with STARTTLS and the request operations.

#include "remotemgr/RemoteManagerClient.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "config/ConfigSnapshot.h"
#include "core/text/MyPrintf.h"
#include "net/tls/SslContexts.h"
#include "net/tls/SslLibrary.h"
#include "net/tls/TrustStore.h"
#include "remotemgr/RemoteManagerSettings.h"
#include "remotemgr/InternalChannel.h"
#include "service/config/FConfigManager.h"
#include "service/log/FZvLogD.h"
#include "service/main/Main.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

// The fingerprint text without colons and blanks, lower case.
void NormaliseFingerprint(const char* text, char* out, u32 size) {
    // Brings a configured fingerprint into the form CertificateMatches builds: "AB:0C" becomes
    // "ab0c". The bound n + 1 < size keeps room for the zero; text beyond it is cut off.
    u32 n = 0;
    for (const char* p = text; *p != 0 && n + 1 < size; ++p) {
        if (*p == ':' || *p == ' ') continue;
        out[n++] = static_cast<char>(*p >= 'A' && *p <= 'F' ? *p - 'A' + 'a' : *p);
    }
    out[n] = 0;
}

// Compares the SHA-256 digest of the whole peer certificate with the pin, as hex text: 32 bytes
// give 64 digits. A missing certificate or a failed digest counts as no match.
bool CertificateMatches(SSL* ssl, const char* fingerprint) {
    X509* certificate = SSL_get1_peer_certificate(ssl);
    if (certificate == nullptr) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool ok = X509_digest(certificate, EVP_sha256(), digest, &length) == 1;
    // SSL_get1_peer_certificate hands over a reference of its own, so it is given back here before
    // either outcome is returned.
    X509_free(certificate);
    if (!ok) return false;
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    // Each call writes two digits and a zero, and the next call overwrites that zero; the last one
    // ends the text.
    for (unsigned int i = 0; i < length; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    char want[2 * EVP_MAX_MD_SIZE + 1];
    NormaliseFingerprint(fingerprint, want, sizeof(want));
    return strcmp(hex, want) == 0;
}

}  // namespace

// A null or empty host means the service on this machine. Connect then fills in the loopback
// address and asks LocalPort for the port.
RemoteManagerClient::RemoteManagerClient(const char* host) : m_serviceHere(host == nullptr || host[0] == 0) {
    m_host.SetCStr(host);
}

void RemoteManagerClient::SetServerTrust(const char* caFile, const char* fingerprint) {
    // Keeps StartVerifiedTls from replacing these values with the configured ones, even when both
    // are empty. If both are given, the fingerprint decides and the CA file is not used.
    m_trustSet = true;
    m_caFile.SetCStr(caFile);
    m_fingerprint.SetCStr(fingerprint);
}

void RemoteManagerClient::Log(u32 type, const char* format, ...) {
    char message[2000];
    va_list args;
    va_start(args, format);
    MyVsnprintf(message, sizeof(message), format, args);
    va_end(args);
    g_zvlogGlobal.Print(type, "Remote-Manager-Client[%s]: %s", m_host.CStr(), message);
}

// The port comes from the first source at hand: the port set on this object, the current
// configuration snapshot, then the configuration files read afresh. If the files cannot be read
// either, kDefaultPort stands.
u16 RemoteManagerClient::LocalPort() {
    if (m_localPort != 0) return m_localPort;
    if (ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent()) {
        u16 port = GetRemoteManagerPort(snapshot);
        ConfigSnapshot::ReleaseRef(snapshot);
        return port;
    }
    u16 port = kDefaultPort;
    if (FConfigManager* manager = FConfigManager::GetInstance()) {
        CCfgTree tree;
        FString_G messages;
        if (manager->ReadConfigFiles(&tree, 0, messages)) port = GetRemoteManagerPort(&tree);
    }
    return port;
}

// The link counts as local when both ends have the same address, so a host name that leads back to
// this machine qualifies too. An own address of 0 does not count. Connect skips STARTTLS on such a
// link, and SendLocalRequest depends on the outcome.
bool RemoteManagerClient::IsLocalConnection() {
    u32 local = m_connection.GetLocalAddress(nullptr);
    return local != 0 && local == m_connection.GetPeerAddress();
}

// Runs after the server has agreed to STARTTLS. A fingerprint takes precedence over a CA file;
// with neither, StartTls gets a null context.
bool RemoteManagerClient::StartVerifiedTls(const char* label) {
    if (!m_trustSet) {
        ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
        if (snapshot != nullptr) {
            m_caFile.SetCStr(snapshot->GetPathStringF(nullptr, "remotemanager/cluster_cafile"));
            m_fingerprint.SetCStr(snapshot->GetPathStringF(nullptr, "remotemanager/cluster_fingerprint"));
        }
        ConfigSnapshot::ReleaseRef(snapshot);
        // Set even without a snapshot, so the configuration is consulted once per object and later
        // connections reuse the same trust.
        m_trustSet = true;
    }
    InitSslLibrary();
    const bool pinned = !m_fingerprint.IsEmpty();
    SSL_CTX* context = nullptr;
    if (pinned || !m_caFile.IsEmpty()) {
        // A pin proves the server by itself; a cluster CA replaces the
        // system's trusted certificates.
        context = CreateSslClientContext(!pinned);
        if (context != nullptr && !pinned) {
            X509_STORE* store = CreateTrustStore(nullptr, m_caFile.CStr(), nullptr);
            // When the CA file gives no store, the context is dropped as well, so the function
            // fails below instead of going on with a null context and thus with other trust than
            // was asked for.
            if (store == nullptr) {
                SSL_CTX_free(context);
                context = nullptr;
            } else {
                // The context takes over the store, which is why no path here frees it; it goes
                // with the context.
                SSL_CTX_set_cert_store(context, store);
            }
        }
        if (context == nullptr) {
            Log(LOGT_ALERT, "%s STARTTLS: no usable trust for the server", label);
            return false;
        }
    }
    bool ok = m_connection.StartTls(true, context, false);
    // The pin can be checked only after the handshake, when the peer's certificate is known. A
    // mismatch returns false, and Connect closes the link before any request is sent over it.
    if (ok && pinned && !CertificateMatches(m_connection.GetSsl(), m_fingerprint.CStr())) {
        ok = false;
        Log(LOGT_ALERT, "%s STARTTLS: server certificate does not match the pinned fingerprint", label);
    } else if (!ok) {
        char* text = nullptr;
        FormatSslError(&text, LastSslError());
        Log(LOGT_WARN, "%s STARTTLS: InitSSl failed: %s", label, text != nullptr ? text : "");
        free(text);
    }
    // An SSL object holds its own reference to its context, so this one can be given up whether or
    // not the handshake worked.
    if (context != nullptr) SSL_CTX_free(context);
    return ok;
}

RemoteManagerClient::~RemoteManagerClient() { ReleaseChannel(); }

void RemoteManagerClient::SetAnswerTimeout(u32 ms) {
    // Remembered as well as applied: Connect sets it on a new connection, and WriteConfig returns
    // to it after its longer wait.
    m_answerTimeoutMs = ms;
    m_connection.SetTimeout(ms);
}

// Acts only in state kNotConnected and otherwise returns the present state, so it can be called
// ahead of each request. kFailed therefore sticks: there is no second attempt until Disconnect
// resets the state.
i32 RemoteManagerClient::Connect(const char* label) {
    if (m_state != kNotConnected) return m_state;
    // MarkInternalChannel returns early while an inode is remembered, so an old one must go before
    // the new socket can be registered.
    ReleaseChannel();
    u16 port = kDefaultPort;
    // A named host is contacted on the default port; LocalPort is asked only for the service on
    // this machine.
    if (m_serviceHere) {
        port = LocalPort();
        m_host.AssignCStr("127.0.0.1");
    }
    const char* error = nullptr;
    FString_G errorText;
    m_connection.SetTimeout(m_answerTimeoutMs);
    m_connectFailed = !m_connection.Connect(m_host.CStr(), htons(port), nullptr);
    if (m_connectFailed) {
        error = "Failed to connect";
    } else {
        const bool local = IsLocalConnection();
        // The service trusts a connection of its own process only when its
        // socket is registered, before the first request is sent.
        if (local && !MarkInternalChannel()) {
            error = "Cannot register the connection as the service's own";
        } else if (!ReadResponse() || m_response.status != 220) {
            // m_line still holds the greeting as received, or is empty when none came, so the
            // message quotes what the server really said.
            errorText.Format("Unexpected initial response '%s'", m_line);
            error = errorText.CStr();
        } else if (!local) {
            // Sent directly rather than through SendRequest: the state is still kNotConnected, and
            // SendRequest would call Connect again.
            tRequest starttls(label);
            starttls.Add("STARTTLS");
            if (!starttls.Send(&m_connection, m_line) || !ReadResponse() || m_response.status != 220) {
                error = "STARTTLS refused by the server";
            } else if (!StartVerifiedTls(label)) {
                error = "TLS not established";
            }
        }
        // The state changes only after every step has passed, so kConnectedRemote implies that TLS
        // is up and its trust check has succeeded.
        if (error == nullptr) m_state = local ? kConnectedLocal : kConnectedRemote;
    }
    // The cleanup leaves m_response and m_line alone. DescribeFailure and NoteBusyRefusal read the
    // server's last answer from them after a failed connect.
    if (error != nullptr) {
        Log(LOGT_ALERT, "%s %s", label, error);
        m_connection.EndSsl();
        m_connection.Close();
        ReleaseChannel();
        m_state = kFailed;
    }
    return m_state;
}

// Meant for the time between requests, when no answer is due. With a zero timeout poll returns at
// once; readable data, a hang-up or an error gives a non-zero result, and each of these counts as
// a dead link.
bool RemoteManagerClient::IsLinkAlive() {
    if (m_state != kConnectedLocal && m_state != kConnectedRemote) return false;
    const i32 fd = m_connection.GetSocket();
    if (fd < 0) return false;
    pollfd watch = {fd, POLLIN, 0};
    const int ready = poll(&watch, 1, 0);
    return ready == 0;
}

// Also the way out of kFailed: with the state back at kNotConnected, the next request connects
// anew.
void RemoteManagerClient::Disconnect() {
    m_connection.EndSsl();
    m_connection.Close();
    m_state = kNotConnected;
    ReleaseChannel();
}

// Identifies the connection by its socket's inode number, so the socket must be open. The number
// is remembered only after registration succeeded; 0 in m_channelInode stands for none.
bool RemoteManagerClient::MarkInternalChannel() {
    if (m_channelInode != 0) return true;
    struct stat socketFile;
    if (fstat(m_connection.GetSocket(), &socketFile) != 0) return false;
    if (!RegisterInternalChannel(socketFile.st_ino)) return false;
    m_channelInode = socketFile.st_ino;
    return true;
}

void RemoteManagerClient::ReleaseChannel() {
    ReleaseInternalChannel(m_channelInode);
    // Forgetting the number lets Connect, Disconnect and the destructor each call this without
    // releasing the same channel twice.
    m_channelInode = 0;
}

// Connects on first use, under the request's own label. Once a line has been built, Send empties
// the request, so it must be filled again before it can be reused.
bool RemoteManagerClient::SendRequest(tRequest& request) {
    if (m_state == kNotConnected) Connect(request.label);
    if (m_state == kFailed) return false;
    return request.Send(&m_connection, m_line);
}

// Like SendRequest, but refuses a link to another machine even when TLS is up. Passwords,
// configuration reads and log files go through here and so stay on this host.
bool RemoteManagerClient::SendLocalRequest(tRequest& request) {
    if (m_state == kNotConnected) Connect(request.label);
    if (m_state != kConnectedLocal) return false;
    return request.Send(&m_connection, m_line);
}

// The record is cleared first, so status is 0 after a lost connection or an unreadable line;
// DescribeFailure relies on that to tell silence from a refusal. m_line is emptied on a failed
// read so that GetResponseText cannot show an older answer.
bool RemoteManagerClient::ReadResponse() {
    m_response.Clear();
    bool whole = true;
    i32 n = ReadLine(&m_connection, m_line, &whole);
    if (n < 0) {
        m_line[0] = 0;
        return false;
    }
    return m_response.Parse(m_line, static_cast<u32>(n)) >= 0;
}

// Skips the status word and the blanks behind it: "421 too many sessions" gives "too many
// sessions", and a bare "421" gives "". The result points into m_line, so it holds only until the
// next line is sent or read.
const char* RemoteManagerClient::GetResponseText() const {
    const char* text = m_line;
    while (*text != 0 && *text != ' ') ++text;
    while (*text == ' ') ++text;
    return text;
}

bool RemoteManagerClient::RefusedForPrivileges() const {
    // Status 501 alone is not enough; the wording must match too, so this depends on the exact
    // text the service sends.
    return m_response.status == 501 && strstr(GetResponseText(), "Insufficient privileges") != nullptr;
}

// The order of the tests matters: without a connection there is no answer to judge, and a status
// below 400, such as the 0 left by a failed ReadResponse, is not a refusal. What remains is quoted
// with its number and text.
void RemoteManagerClient::DescribeFailure(FString* out) const {
    if (m_connectFailed) {
        out->SetCStr("Cause: the service did not answer on its remote-manager port (is it running?)");
        return;
    }
    if (m_response.status < 400) {
        out->SetCStr("Cause: the connection to the service ended without its answer (see log/global/vxlogfile.log)");
        return;
    }
    out->Format("Cause: the service answered %u %s", m_response.status, GetResponseText());
    // The service takes the tools' requests only from the user it runs as.
    if (RefusedForPrivileges())
        out->AppendCString(" - it takes this request only from the user it runs as: run the tool as that user (root "
                           "for a service that root started)");
}

// Both bounds are included. On false, m_response still holds the status that came, or 0 if none
// did.
bool RemoteManagerClient::ExpectStatus(u32 low, u32 high) {
    return ReadResponse() && m_response.status >= low && m_response.status <= high;
}

// The status line announces the block; after the block the server sends a second, final status,
// which the caller must read before the next request.
bool RemoteManagerClient::ReadText(CMyStream* target) {
    return ExpectStatus(331, 331) && ReadDotBlock(&m_connection, target, m_line);
}

bool RemoteManagerClient::ReadTree(CMyStringListT* list) {
    return ExpectStatus(332, 333) && stream_DotDecoder(&m_connection, list, m_line);
}

// The block goes out only after the server has asked for it with 331. Sending it earlier would let
// its lines be taken for requests if the server refuses.
bool RemoteManagerClient::WriteText(CMyStream* source) {
    return ExpectStatus(331, 331) && WriteDotBlock(source, &m_connection, m_line);
}

bool RemoteManagerClient::WriteTree(CMyStream* source) {
    return ExpectStatus(333, 333) && WriteDotBlock(source, &m_connection, m_line);
}

bool RemoteManagerClient::WriteTreeList(const CMyStringListT& list) {
    return ExpectStatus(333, 333) && WriteDotBlockList(list, &m_connection);
}

// Binary data has no terminator line, so the server states its length first: "330 120 a.zip" means
// that 120 raw bytes follow and the name is "a.zip".
bool RemoteManagerClient::ReadBinary(CMyStream* target, FString* name) {
    if (!ExpectStatus(330, 330) || m_response.head == nullptr) return false;
    char* end = nullptr;
    const long long count = strtoll(m_response.Word(0), &end, 10);
    // Trailing characters, as in "12x", make the count unusable. A negative value must stop here,
    // since the cast to u64 below would turn it into a huge length.
    if (end == nullptr || *end != 0 || count < 0) return false;
    if (name != nullptr && m_response.count > 1) name->SetCStr(m_response.Word(1));
    return CopyBytes(&m_connection, target, static_cast<u64>(count));
}

// For requests without a data block: one line out, one status line back, and success means 200 to
// 299. local chooses whether a link to another machine is acceptable.
bool RemoteManagerClient::Simple(tRequest& request, bool local) {
    if (!(local ? SendLocalRequest(request) : SendRequest(request))) return false;
    return ReadResponse() && m_response.IsSuccess();
}

// --- Requests ---

bool RemoteManagerClient::Noop() {
    tRequest request("Noop");
    request.Add("NOOP");
    return Simple(request, true);
}

bool RemoteManagerClient::ClusterRunState() {
    // On a link to this machine the answer comes straight from Main and no request is sent. For
    // another host the service is asked, and the first word of its answer is compared without
    // regard to case.
    if (Connect("ClusterRunState") == kConnectedLocal) return Main::GetRunState() == kRunNormal;
    if (m_state == kFailed) return false;
    tRequest request("ClusterRunState");
    request.Add("SERVICE");
    request.Add("RUNSTATE");
    return Simple(request, false) && strcasecmp(m_response.Word(0), "running") == 0;
}

// Also works against another host. Each stage sets its own error text; the second covers any first
// status other than 331 as well as a block that breaks off. target may already hold data when the
// result is false.
bool RemoteManagerClient::Snmp(CMyStream* target, FString& error) {
    tRequest request("SNMP");
    request.Add("SNMP");
    if (!SendRequest(request)) {
        error.AssignCStr("Error connecting to Remote-Manager");
        return false;
    }
    if (!ReadText(target)) {
        error.AssignCStr("Unexpected close while receiving from Remote-Manager");
        return false;
    }
    if (!ReadResponse()) {
        error.AssignCStr("Unexpected error after receiving data");
        return false;
    }
    if (!m_response.IsSuccess()) {
        error.AppendFormat("Status %u received after transfer from Remote-Manager", m_response.status);
        return false;
    }
    return true;
}

bool RemoteManagerClient::Stats(CMyStringListT& list) {
    tRequest request("Stats");
    request.Add("STATS");
    request.Add("CFGTREE");
    // The chain keeps the protocol's order and stops at the first failure: request, announced
    // tree, final status. A failure in the final status leaves the lines already read in list.
    return SendLocalRequest(request) && ReadTree(&list) && ReadResponse() && m_response.IsSuccess();
}

bool RemoteManagerClient::SoftShutdown(u32 seconds) {
    tRequest request("SoftShutdown");
    request.Add("SERVICE");
    request.Add("RUNSTATE");
    // The largest u32, 4294967295, needs ten digits and a zero.
    char word[16];
    snprintf(word, sizeof(word), "%u", seconds);
    request.Add(word);
    if (!SendLocalRequest(request)) return false;
    // The shutdown may take far longer than a usual answer. This wait stays in force on the
    // connection after the function returns.
    m_connection.SetTimeout(kLongTimeoutMs);
    for (;;) {
        if (!ReadResponse() || m_response.status < 200 || m_response.status >= 400) return false;
        // A status of 300 to 399 reports progress and keeps the loop waiting; 2xx ends it with
        // success. Answers of 302, 302 and 200 thus take three rounds, while 4xx or a lost link
        // fails at once.
        if (m_response.status < 300) return true;
    }
}

bool RemoteManagerClient::ListPasswords(CMyStringListT& list) {
    tRequest request("ListPasswords");
    request.Add("PASSWD");
    request.Add("LIST");
    return SendLocalRequest(request) && ReadTree(&list) && ReadResponse() && m_response.IsSuccess();
}

bool RemoteManagerClient::SetPassword(const char* user, const char* password) {
    tRequest request("SetPassword");
    request.Add("PASSWD");
    request.Add("SET");
    request.Add(user);
    // An empty password is left out instead of being sent as an empty word; the service reports a
    // cleared password with 231 and a changed one with 230.
    if (password != nullptr && password[0] != 0) request.Add(password);
    if (!SendLocalRequest(request)) return false;
    if (!ReadResponse()) {
        Log(LOGT_ALERT, "Error: Connection timeout or invalid response.");
        return false;
    }
    if (!m_response.IsSuccess()) {
        // m_line still holds the raw answer, since Parse only reads it, so the log shows the
        // service's own words.
        Log(LOGT_INFO, "Password was not changed: \"%s\"", m_line);
        return false;
    }
    if (m_response.status == 231) Log(LOGT_INFO, "Password cleared");
    else if (m_response.status == 230) Log(LOGT_INFO, "Password changed");
    else Log(LOGT_INFO, "Password-operation completed successfully (unknown status %u)", m_response.status);
    return true;
}

bool RemoteManagerClient::SupportZip(CMyStream* target, const CMyStringListT& arguments) {
    tRequest request("SupportZip");
    request.Add("SUPPORTZIP");
    for (const CMyStringListT::Node* node = arguments.head; node != nullptr; node = node->next) request.Add(node->Text());
    FString_G name;
    // ReadBinary consumes exactly the announced bytes, so ReadResponse then starts at the final
    // status line. The file name sent by the server is received but not passed on.
    return SendLocalRequest(request) && ReadBinary(target, &name) && ReadResponse() && m_response.IsSuccess();
}

bool RemoteManagerClient::CreateReport(CMyStream* target, const char* name) {
    tRequest request("CreateReport");
    request.Add("REPORT");
    request.Add("CREATE");
    request.Add(name);
    return SendLocalRequest(request) && ReadText(target) && ReadResponse() && m_response.IsSuccess();
}

bool RemoteManagerClient::ImportReportStore(CMyStream* source) {
    tRequest request("ImportReportStore");
    request.Add("REPORT");
    request.Add("IMPORT");
    // Rewinds before the request, so the whole source is sent even if the caller has just written
    // or read it.
    source->Seek(0, 0);
    return SendLocalRequest(request) && WriteText(source) && ReadResponse() && m_response.IsSuccess();
}

bool RemoteManagerClient::ExportReportStore(CMyStream* target, u32 count, const char* const* arguments) {
    tRequest request("ExportReportStore");
    request.Add("REPORT");
    request.Add("EXPORT");
    for (u32 i = 0; i < count; ++i) {
        const char* argument = arguments[i];
        // An argument ends at its first blank or, if it has none, at its first LF: "days 7" is
        // sent as the word "days". Without either it goes out whole.
        const char* stop = strchr(argument, ' ');
        if (stop == nullptr) stop = strchr(argument, '\n');
        request.AddTail(argument, stop != nullptr ? static_cast<u64>(stop - argument) : CMyStringListT::kToTerminator);
    }
    return SendLocalRequest(request) && ReadText(target) && ReadResponse() && m_response.IsSuccess();
}

bool RemoteManagerClient::ServerRestart() {
    tRequest request("ServerRestart");
    request.Add("SERVICE");
    request.Add("RESTART");
    request.Add("");
    if (!SendLocalRequest(request)) return false;
    // The answer may take longer than the usual timeout allows, so the wait is extended before
    // reading it.
    m_connection.SetTimeout(kLongTimeoutMs);
    return ReadResponse() && m_response.IsSuccess();
}

u32 RemoteManagerClient::ManualUpdate() {
    tRequest request("ManualUpdate");
    request.Add("SERVICE");
    request.Add("MANUALUPDATE");
    if (!Simple(request, true)) return 0;
    // A success status lies between 200 and 299, so it cannot be confused with the 0 returned for
    // a failure, and the caller can tell different successes apart.
    return m_response.status;
}

bool RemoteManagerClient::ReadConfig(CMyStringListT& list) {
    tRequest request("ReadConfig");
    request.Add("READ");
    request.Add("CONFIG");
    return SendLocalRequest(request) && ReadTree(&list) && ReadResponse() && m_response.IsSuccess();
}

bool RemoteManagerClient::ReadLogfile(CMyStream* target, const char* name) {
    tRequest request("ReadLogfile");
    request.Add("READ");
    request.Add("LOG");
    request.Add(name);
    // A log travels as a text block into a stream, so unlike the tree reads it is not collected in
    // memory here.
    return SendLocalRequest(request) && ReadText(target) && ReadResponse() && m_response.IsSuccess();
}

bool RemoteManagerClient::ReadInfostore(CMyStringListT& list, const char* key) {
    tRequest request("ReadInfostore");
    request.Add("READ");
    request.Add("INFOSTORE");
    // Without a key the word is omitted, not sent empty, so the service sees a request of two
    // words.
    if (key != nullptr && key[0] != 0) request.Add(key);
    return SendLocalRequest(request) && ReadTree(&list) && ReadResponse() && m_response.IsSuccess();
}

bool RemoteManagerClient::ReadEnv(CMyStringListT& list) {
    tRequest request("ReadEnv");
    request.Add("READ");
    request.Add("ENV");
    return SendLocalRequest(request) && ReadTree(&list) && ReadResponse() && m_response.IsSuccess();
}

// Takes two requests on one connection: WEBAPI announces the client's address and proof, then
// LOGIN carries the credentials. The result is set to "failed" with no lock holder first, so each
// early return leaves it consistent.
bool RemoteManagerClient::WebApiLogin(WebApiLoginResult& result, u32 clientAddress, const char* user,
                                      const char* password, const char* peerProof) {
    result.access.AssignCStr("failed");
    result.holderUser.Empty();
    result.holderAddress.Empty();
    result.holderSince = 0;
    result.locked = false;
    result.busy = false;
    result.refusal.Empty();
    tRequest announce("WebApi-Login");
    announce.Add("WEBAPI");
    const u8* octets = reinterpret_cast<const u8*>(&clientAddress);
    char address[16];
    snprintf(address, sizeof(address), "%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
    announce.Add(address);
    // "unproven" is passed on as it is, and "uid 1000" becomes the two words "uid" and "1000". For
    // null or any other text no proof word is added.
    if (peerProof != nullptr && strcmp(peerProof, "unproven") == 0) {
        announce.Add("unproven");
    } else if (peerProof != nullptr && strncmp(peerProof, "uid ", 4) == 0) {
        announce.Add("uid");
        announce.Add(peerProof + 4);
    }
    if (!SendLocalRequest(announce)) {
        // The server turned the connection away before its greeting.
        NoteBusyRefusal(result);
        return false;
    }
    if (!ReadResponse() || !m_response.IsSuccess()) return false;
    m_rememberedUser.SetCStr(user);
    tRequest login("WebApi-Login");
    login.Add("LOGIN");
    // Null becomes an empty word, so the password keeps its place behind the user name.
    login.Add(user != nullptr ? user : "");
    login.Add(password != nullptr ? password : "");
    if (!SendLocalRequest(login) || !ReadResponse()) return false;
    if (!m_response.IsSuccess()) {
        NoteBusyRefusal(result);
        return false;
    }
    const char* access = m_response.Word(0);
    if (strcmp(access, "write_locked") == 0) {
        result.access.AssignCStr("write_locked");
        // The words behind "write_locked" describe the session that holds the lock: user, address
        // and start time. Missing ones read as "" and leave the fields empty.
        result.holderUser.SetCStr(m_response.Word(1));
        result.holderAddress.SetCStr(m_response.Word(2));
        const char* since = m_response.Word(3);
        char* end = nullptr;
        const long long seconds = strtoll(since, &end, 10);
        // Accepts only a complete positive number; "", "17x" or "-5" leave holderSince at 0.
        if (end != since && *end == 0 && seconds > 0) result.holderSince = seconds;
        result.locked = true;
    } else if (strcmp(access, "write") == 0) {
        result.access.AssignCStr("write");
    } else {
        // Any word other than the two above ends up as read access, so an unknown answer cannot
        // grant writing.
        result.access.AssignCStr("read");
    }
    return true;
}

void RemoteManagerClient::NoteBusyRefusal(WebApiLoginResult& result) {
    // The server says "421" when it has no room for one more session, be it
    // at its greeting or at the login.
    if (m_response.status != kStatusBusy) return;
    result.busy = true;
    // GetResponseText still works after a failed Connect, because its cleanup does not touch
    // m_line.
    result.refusal.SetCStr(GetResponseText());
}

bool RemoteManagerClient::WriteConfig(const CMyStringListT& lines, const char* base) {
    tRequest request("WriteConfig");
    request.Add("WRITE");
    request.Add("CONFIG");
    if (base != nullptr && base[0] != 0) request.Add(base);
    if (!SendLocalRequest(request) || !WriteTreeList(lines)) return false;
    // The answer comes after the load, whose reload waits up to a minute
    // for the modules to take the text: a shorter wait would report a text
    // that went in force as not applied.
    m_connection.SetTimeout(kConfigWriteTimeoutMs);
    const bool answered = ReadResponse();
    // Restored before the answer is judged, so the longer wait applies to this one answer whether
    // it came or not.
    m_connection.SetTimeout(m_answerTimeoutMs);
    return answered && m_response.IsSuccess();
}

bool RemoteManagerClient::ClusterUpdateConfig() {
    tRequest request("ClusterUpdateConfig");
    request.Add("WRITE");
    request.Add("CONFIG");
    if (!SendRequest(request)) return false;
    FConfigManager* manager = FConfigManager::GetInstance();
    CMyStreamHandle file(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
    // Streams the local configuration file as it is stored, without parsing it or loading it
    // whole.
    if (manager == nullptr || !file.OpenSequentialRead(manager->GetConfigFileName())) return false;
    // Stricter than the other requests: only 231 counts, so another 2xx status is reported as
    // failure.
    return WriteTree(&file) && ReadResponse() && m_response.status == 231;
}
