// Cache::Session: construction, opening the resource, the answers the
// session holds (infected download, upstream error), closing the upstream
// client, the URL table and the end of the session.

#include "scan/pipeline/CacheSession.h"

#include <strings.h>
#include <unistd.h>
#include <time.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "codecs/compress/ContentDecoder.h"
#include "core/errors/FX_NetworkError.h"
#include "core/winport/ThreadClock.h"
#include "net/httpproto/ContentCodingHeaders.h"
#include "net/httpproto/HttpTables.h"
#include "scan/pipeline/ThreadSpoolFile.h"
#include "scan/scanner/Scanner.h"
#include "service/config/GlobalSettings.h"
#include "service/upstream/ProtoClient.h"
#include "service/upstream/ProtoClientMgr.h"
#include "service/upstream/ProtoGW.h"
#include "streams/ffile/FilePathHelpers.h"

namespace {

// Both constants have to stay arrays, because their lengths are taken with sizeof minus one for
// the final zero: 37 bytes for this body and 23 for the listing type. Declared as pointers, they
// would yield the size of a pointer.
const char kInfectedBody[] = "Resource infected - download denied.\n";
const char kListingType[] = "x-zurivid/ftp-directory";

// Copies the upstream client's headers so that they outlive the client, which closePC hands back
// while the answer is still being read. Text fields up to kFieldCookie go by index, and an index
// without a field on either side is skipped. Members outside that index range are copied one by
// one below, so a new one has to be added there.
void CopyHeaderFields(HttpHeaderFields& to, const HttpHeaderFields& from) {
    for (u32 field = 0; field <= kFieldCookie; field++) {
        FString* target = to.TextField(field);
        const FString* source = from.TextField(field);
        if (target != nullptr && source != nullptr) target->AssignFString(*source);
    }
    to.contentLength = from.contentLength;
    to.flags = from.flags;
    to.commandText.AssignFString(from.commandText);
    to.errorText.AssignFString(from.errorText);
    to.signatureId = from.signatureId;
    to.signatureName.AssignFString(from.signatureName);
    to.otherLines.AssignFString(from.otherLines);
}

} // namespace

const FSockAddr* Cache::Session::GatewayContext::GetScanClientAddress() const {
    return m_gateway != nullptr ? m_gateway->GetClientAddress() : nullptr;
}

// The returned text belongs to the gateway's session, so it is valid only while that name exists
// and stays unchanged. Without a gateway or a session the answer is an empty string, not null.
const char* Cache::Session::GatewayContext::GetScanSessionName() const {
    if (m_gateway == nullptr || m_gateway->session == nullptr) return "";
    return m_gateway->session->name.CStr();
}

// The first headroom bytes of the caller's block stay free in front of the data: a size of 8192
// with a headroom of 64 leaves 8128 usable bytes starting at offset 64. Members are initialised in
// declaration order, so buffer and bufferSize must stay declared before m_ring and m_ringSize,
// which read them.
Cache::Session::Session(Cache* cache, ProtoGW* gateway, GatewayRequestInfo* request, ProtoClient** clientHolder,
                        u8* buffer, i32 size, i32 headroom)
    : buffer(buffer + headroom), bufferSize(size - headroom), headroom(headroom), cache(cache), gateway(gateway),
      clientHolder(clientHolder), request(request), readStep(&Session::readBytes_buffer), m_context(gateway),
      m_ring(this->buffer), m_ringSize(static_cast<u32>(bufferSize)) {
    responseFields.Clear();
    scanSettings.flags = kScanWantEncryptedRule | kScanWantExecutableRule;
    // The scan job keeps a pointer to this session's own event, so the session must stay in place
    // as long as a scan is posted.
    scanJob.request.completion = &scanEvent;
    if (m_log.IsEnabled()) m_steps.Start();
}

// The order matters: first the connection, then the wait for a posted scan, and only then the
// temporary file, the engine's descriptor and the buffers.
Cache::Session::~Session() {
    Log("~Session");
    if (client != nullptr) {
        // The body was not read to its end: the connection cannot serve
        // another request.
        client->SetNotReusable();
        // A client from the holder is only borrowed: it is reset and left to its owner. Any other
        // client goes back to the pool, or is deleted when there is no pool.
        if (m_fromHolder) {
            client->Reset();
        } else if (cache->GetClientPool() != nullptr) {
            cache->GetClientPool()->releaseClient(client, true);
        } else {
            delete client;
        }
        client = nullptr;
    }
    if (m_scanPosted) {
        // The engine reads the file and the scan thread writes into the job:
        // neither may go before the scan has ended.
        Log("~Session found vscan running, wait...");
        scanEvent.Wait(INFINITE);
        // The result is collected before it is looked at below, and only after the event has been
        // signalled.
        if (Scanner* scanner = cache->GetScanner()) scanner->ScanFunctionResult(&scanJob);
        m_scanPosted = false;
        // The reader has gone, but the finding is kept in the URL table, so the next openResource
        // for this URL can refuse it without a download.
        if (scanJob.result.IsInfected()) RememberInfected();
    }
    if (m_tempOpened) {
        Log("Remove tempfile '%s'", tempFileName.CStr());
        // The name goes; the file itself stays open for the thread's next
        // download when it may (a reused file has no name left).
        if (!m_spoolFileReused) UnlinkFile(tempFileName.CStr());
        if (m_spoolFailed)
            tempFile.Close();
        else
            KeepThreadSpoolFile(tempFile);
    }
    if (m_engineFd >= 0) close(m_engineFd);
    // Pipes that still hold bytes of a transfer that broke off are closed.
    KeepThreadRelayPipes(m_pipes);
    if (m_steps.IsOn()) {
        FString_G steps;
        m_steps.Format(steps, &scanJob.request);
        Log("%s %s", url.CStr(), steps.CStr());
    }
    // The buffers are returned only now, after the wait above, since from here on the pools may
    // hand them to other sessions.
    cache->GetSpoolPool().Give(m_memorySpool, kMemorySpoolLimit);
    cache->GetRingPool().Give(m_ownRing, m_ownRingBlockSize);
    delete m_decoder;
}

// Moves the session from the caller's buffer to a larger block layout of its own, with the same
// headroom in front of the ring. With a headroom of 64 and a ring size of 4096, the block is 4160
// bytes and m_ring starts at offset 64. When the pool gives no block, the result is false and the
// current ring stays in use.
bool Cache::Session::UseOwnRing() {
    const u32 size = cache->GetSpoolRingSize();
    const u32 blockSize = static_cast<u32>(headroom) + size;
    u8* block = cache->GetRingPool().Take(blockSize);
    if (block == nullptr) return false;
    m_ownRing = block;
    // The full block size is kept because the pool needs it again when the block is given back;
    // m_ringSize leaves out the headroom.
    m_ownRingBlockSize = blockSize;
    m_ring = block + headroom;
    m_ringSize = size;
    return true;
}

// Goes back to the caller's buffer and drops whatever the ring still held, so it suits only a
// switch to a complete new answer, as in SendDeniedAnswer and SetErrorAnswer.
void Cache::Session::UseCallerBuffer() {
    m_ring = buffer;
    m_ringSize = static_cast<u32>(bufferSize);
    m_held = 0;
    m_headLeft = 0;
    m_wrapped = false;
    cache->GetRingPool().Give(m_ownRing, m_ownRingBlockSize);
    // Cleared so that the destructor does not give the same block to the pool a second time.
    m_ownRing = nullptr;
}

void Cache::Session::Log(const char* fmt, ...) {
    // Every read step logs: nothing is formatted while the log is off.
    if (!m_log.IsEnabled()) return;
    FString_G line;
    va_list args;
    va_start(args, fmt);
    line.AppendFormatV(fmt, args);
    va_end(args);
    // The finished line is passed as an argument, not as the format: a URL containing a percent
    // sign would otherwise be read as conversions.
    m_log.Log("%s", line.CStr());
}

// Maps the current read step to its name by comparing member pointers. A new read step needs a row
// in this table, or it is reported as "unknown".
const char* Cache::Session::ReadStepName() const {
    struct Name {
        ReadStep step;
        const char* name;
    };
    static const Name kNames[] = {
        {&Session::readBytes_buffer, "buffer"},
        {&Session::readBytes_tunnel, "readBytes_tunnel"},
        {&Session::readBytes_scan_tunnel, "readBytes_scan_tunnel"},
        {&Session::readBytes_scan_wait, "scan_wait"},
        {&Session::readBytes_scan_paranoid_tunnel, "readBytes_scan_paranoid_tunnel"},
        {&Session::readBytes_scan_paranoid_wait, "readBytes_scan_paranoid_wait"},
        {&Session::readBytes_scan_paranoid_flush, "readBytes_scan_paranoid_flush"},
        {&Session::readBytes_kernel_relay, "kernel_relay"},
    };
    for (const Name& name : kNames)
        if (name.step == readStep) return name.name;
    return "unknown";
}

// The key is url, which openResource builds, so lookups and stores are meaningful only after it
// has done so.
void Cache::Session::LookupUrl(UrlQuery& query) {
    query.SetUrl(url);
    cache->GetUrlTable().Lookup(query, GetTickMs());
}

// Stores the signature id along with the name, because openResource later uses the id to decide
// whether the finding still counts under that session's settings.
void Cache::Session::RememberInfected() {
    UrlQuery query;
    query.SetUrl(url);
    query.signatureId = scanJob.result.signatureId;
    query.name.AssignFString(scanJob.result.name);
    cache->GetUrlTable().Store(query, GetTickMs());
}

// No signature name is set here, so this entry does not by itself make openResource treat the URL
// as infected.
void Cache::Session::RememberStreaming() {
    UrlQuery query;
    query.SetUrl(url);
    query.streaming = 1;
    cache->GetUrlTable().Store(query, GetTickMs());
}

// Once the client is gone, the last values taken remain, which is why closePC calls this before it
// gives the client away.
void Cache::Session::RefreshCounters() {
    if (client == nullptr) return;
    receivedNow = client->GetBytesReceived();
    sentNow = client->GetBytesSent();
}

// Fills in the counters at opening and now; the difference is this session's traffic. The return
// value is true when the session has set a result marker, such as for an infected download or an
// upstream error.
bool Cache::Session::GetLogValues(u64* receivedOpen, u64* receivedCurrent, u64* sentOpen, u64* sentCurrent) {
    RefreshCounters();
    *receivedOpen = receivedAtOpen;
    *receivedCurrent = receivedNow;
    *sentOpen = sentAtOpen;
    *sentCurrent = sentNow;
    return resultMarker != kResultNone;
}

i32 Cache::Session::PassStatus(const u8* data, u32 count) {
    if (client == nullptr) return -1;
    return client->WriteEntity(data, count);
}

// Ends the upstream side and may be called repeatedly, as it does nothing without a client. The
// peer address, entity state and byte counts are saved first, since they can't be read from the
// client afterwards.
void Cache::Session::closePC() {
    if (client == nullptr) return;
    m_steps.Mark(DownloadSteps::kOriginEnd);
    Log("closePC");
    peerAddress = client->GetSocket().GetPeer();
    scanJob.destination = peerAddress;
    clientEndState = static_cast<u32>(client->GetEntityState());
    RefreshCounters();
    ProtoClient* done = client;
    // Cleared before the client is handed over, so the session no longer refers to a connection
    // that may already serve someone else.
    client = nullptr;
    if (m_fromHolder) {
        done->Reset();
    } else if (cache->GetClientPool() != nullptr) {
        cache->GetClientPool()->releaseClient(done, false);
    } else {
        delete done;
    }
}

void Cache::Session::sendInfectedMessage() { SendDeniedAnswer(scanJob.result.signatureId, scanJob.result.name); }

// Replaces whatever the session was about to deliver with the short denial text, answered with
// status 200; resultMarker is what tells it from a real download. The signature goes into the
// response fields after they are cleared, otherwise it would be lost.
void Cache::Session::SendDeniedAnswer(i32 signatureId, const FString& name) {
    Log("sendInfectedMessage");
    resultMarker = kResultInfected;
    httpStatus = 200;
    statusText.SetCStr("Download denied");
    u32 length = sizeof kInfectedBody - 1;
    // A small caller buffer cuts the text short: with 20 usable bytes, only the first 20 of the 37
    // are delivered.
    if (length > static_cast<u32>(bufferSize)) length = static_cast<u32>(bufferSize);
    UseCallerBuffer();
    memcpy(buffer, kInfectedBody, length);
    readPosition = 0;
    writePosition = length;
    readStep = &Session::readBytes_buffer;
    responseFields.Clear();
    responseFields.signatureId = signatureId;
    responseFields.signatureName.AssignFString(name);
}

// Turns an error into a readable page held in the caller's buffer. The text "Protocol-Error: x"
// has 17 characters, so with the newline the body and its content length are 18, or less if the
// buffer is smaller. The upstream client is closed at the end, so a caller that doesn't want the
// connection reused must mark it beforehand.
void Cache::Session::SetErrorAnswer(const char* text, u16 marker) {
    resultMarker = marker;
    httpStatus = 200;
    statusText.SetCStr(text);
    FString_G body;
    body.SetCStr(text);
    body.AppendChar('\n');
    u32 length = body.Length();
    if (length > static_cast<u32>(bufferSize)) length = static_cast<u32>(bufferSize);
    UseCallerBuffer();
    memcpy(buffer, body.Data(), length);
    readPosition = 0;
    writePosition = length;
    readStep = &Session::readBytes_buffer;
    responseFields.Clear();
    responseFields.contentType.SetCStr("text/plain");
    responseFields.contentLength = length;
    responseFields.otherLines.SetCStr("Pragma: no-cache\r\nCache-Control: no-cache, no-store\r\n");
    closePC();
}

// Builds the URL, answers from the URL table if it can, and otherwise sends the request upstream
// and chooses the read step. Network errors don't leave this method: they become an error page
// returned as kOpenBody. The flags in scanSettings must be set before the call, as the remembered
// findings are judged by them.
i32 Cache::Session::openResource(ConnectionInfo* connection, bool nativeFtp, ProtoGW* httpGateway,
                                 u32 allowInfection) {
    (void)httpGateway;
    // An out-of-range protocol is replaced before it is used as an index into the protocol name
    // table.
    const u32 protocol = request->protocol < kHttpProtocolCount ? request->protocol : kProtoUnknown;
    FString_G host, path;
    host.AssignFString(request->host);
    path.AssignFString(request->path);
    url.Empty();
    // The port is written even when it is the usual one, so the table key has a single form: host
    // h, port 80 and path /a end in "://h:80/a".
    url.AppendFormat("%s://%s:%d%s", g_httpProtocolTable[protocol].CStr(), host.CStr(), request->port, path.CStr());

    UrlQuery remembered;
    LookupUrl(remembered);
    if (remembered.name.Length() != 0) {
        // Executable and encrypted findings depend on settings. If this session doesn't count them
        // as bad, the name is emptied and the URL is treated as not remembered.
        if ((remembered.signatureId == kQ8SigExecutable && !(scanSettings.flags & kScanExecutableBad)) ||
            (remembered.signatureId == kQ8SigEncrypted && !(scanSettings.flags & kScanEncryptedBad)))
            remembered.name.Empty();
    }
    if (remembered.name.Length() != 0) {
        // The scan result is filled as if a scan had just found the signature, because
        // sendInfectedMessage reads it from there. When infection is allowed, the result stays set
        // and the download goes on.
        scanJob.result.signatureId = remembered.signatureId;
        scanJob.result.name.AssignFString(remembered.name);
        scanJob.result.flags = kScanResultInfected;
        scanJob.result.verdict = ScanVerdict::Infected;
        if (allowInfection == 0) {
            Log("url remembered as infected: '%s'", remembered.name.CStr());
            sendInfectedMessage();
            return kOpenBody;
        }
    }
    infectionAllowed = allowInfection;

    // Scanning needs the whole resource: a client's Range header goes,
    // whatever the client or the URL, unless nothing is scanned at all.
    if (__atomic_load_n(&g_globalSettings.scanningDisabled, __ATOMIC_RELAXED) == 0) {
        // This changes the caller's request itself, so the header is also gone for whoever reads
        // the request later.
        request->headers.range.Empty();
        // The origin is asked only for codings the scan can see through.
        if (request->protocol == kProtoHttp) LimitAcceptEncoding(request->headers);
    }

    try {
        if (client == nullptr) {
            if (clientHolder != nullptr && *clientHolder != nullptr) {
                client = *clientHolder;
                // Remembered because closePC and the destructor must only reset a borrowed client,
                // not release or delete it.
                m_fromHolder = true;
            } else {
                ProtoClientMgr* pool = cache->GetClientPool();
                // The error names the session as its source, so the handler below reports it as a
                // network error, not as a protocol error.
                if (pool == nullptr) throw FX_NetworkError(this, "no upstream client pool");
                client = pool->getClient(*request, connection, nativeFtp);
                if (connection != nullptr) connection->SetServerAddress(client->GetSocket().GetPeer());
            }
        }
        openTime = static_cast<i32>(time(nullptr));
        // The starting counts are taken before the request is sent, so its own bytes are included
        // in the difference. A reused connection need not start at zero.
        receivedAtOpen = receivedNow = client->GetBytesReceived();
        sentAtOpen = sentNow = client->GetBytesSent();

        client->SendRequest(*request, *gateway);
        httpStatus = client->GetStatus();
        statusText.AssignFString(client->GetStatusMessage());
        CopyHeaderFields(responseFields, client->GetHeaders());
        peerAddress = client->GetSocket().GetPeer();

        // An FTP upload returns with the client still open, because PassStatus needs it to write
        // the data.
        if (request->method == kHttpPut && request->protocol == kProtoFtp) return kOpenNoBody;

        const bool frontEnd = connection != nullptr && connection->mode == kModeSpoofing && connection->frontEndIPv4 != 0;
        i32 result;
        if (client->GetEntityDelimiter() != EBD_NONE && client->GetEntityState() == kEntityUnread) {
            const FString& type = responseFields.contentType;
            // The length is compared first, so a type that merely begins with these 23 characters
            // doesn't match. A directory listing is passed through without a scan.
            if (type.Length() == sizeof kListingType - 1 && type.CompareNoCase(kListingType, sizeof kListingType - 1) == 0) {
                ftpListing = 1;
                scanState = kScanStateDone;
                readStep = &Session::readBytes_tunnel;
            } else {
                PrepareContentDecoding();
                // A refused coding or body leaves its answer held in the
                // session.
                if (!RefuseWithoutEngine() && (!m_codingUnknown || !RefuseUnscannableCoding())) {
                    const bool ended = checkScanMode();
                    if (frontEnd) {
                        if (!ended && scanState == kScanStateDone) return kOpenFrontEndTunnel;
                        // checkScanMode may have closed the client, hence the test. The request
                        // has to go out before closePC below gives the client away.
                        if (client != nullptr) client->SendScanRequest();
                    }
                    if (ended) closePC();
                    if (scanState != kScanStateDone) tryMemoryScan();
                }
            }
            result = kOpenBody;
        } else {
            fileType = kFileTypeUnknown;
            // This must come before closePC, which sets client to null.
            if (frontEnd) client->SendScanRequest();
            closePC();
            result = kOpenNoBody;
        }
        m_steps.Mark(DownloadSteps::kOpened);
        Log("openResource: %d \"%s\" \"%s\"", httpStatus, statusText.CStr(), url.CStr());
        return result;
    } catch (FX_NetworkError& error) {
        // Marked before SetErrorAnswer, whose closePC would otherwise return a broken connection
        // to the pool as usable.
        if (client != nullptr) client->SetNotReusable();
        FString_G text;
        // Only an error raised by the current client counts as a protocol error; everything else,
        // including a failure while getting a client, is a network error.
        if (client != nullptr && error.GetSource() == client) {
            Log("ProtocolClient-Error: %s", error.GetText());
            text.AppendFormat("Protocol-Error: %s", error.GetText());
            SetErrorAnswer(text.CStr(), kResultProtocolError);
        } else {
            Log("Network-Error: %s", error.GetText());
            text.AppendFormat("Network-Error: %s", error.GetText());
            // Only the first 12 characters are compared, ignoring case, so any further text after
            // "pass-command" still marks a refused login.
            const bool loginRefused = strncasecmp(error.GetText(), "pass-command", 12) == 0;
            SetErrorAnswer(text.CStr(), loginRefused ? kResultLoginRefused : kResultNetworkError);
        }
        return kOpenBody;
    }
}
