#pragma once
// Cache::Session: one upstream response on its way to the client. The
// session opens the resource through an upstream protocol client, decides
// from the first bytes whether the content is scannable, and serves the body
// in pieces through its current read step, which it switches as the
// transfer goes on: straight relay, scan from memory, relay while spooling
// to a temporary file (kept in memory while the body is small) with the
// last 64 KiB held back until the verdict, or
// (executables and archives) holding everything back while a few bytes
// trickle out every send interval. A detected infection stops the transfer
// and leaves the infected-download answer in the session (result marker
// 550).
//
// Response bodies come from servers on the network: untrusted input. The
// session only copies them and hands them to the engine; every piece it
// serves is checked to lie inside the caller's buffer.
//
// A session is used by the one thread that owns it; the background file
// scan runs on a scan thread and signals the session's scan event. The
// spool file is never deleted while the engine may still read it.

#include "core/strings/FString.h"
#include "core/sync/FEvent.h"
#include "core/winport/WinTypes.h"
#include "net/httpproto/ConnectionInfo.h"
#include "net/httpproto/GatewayRequestInfo.h"
#include "net/httpproto/HttpHeaderFields.h"
#include "net/socket/FSockAddr.h"
#include "scan/pipeline/Cache.h"
#include "scan/pipeline/DownloadSteps.h"
#include "scan/pipeline/ThreadRelayPipes.h"
#include "scan/scanner/ScanJob.h"
#include "streams/ffile/FFile.h"
#include "streams/ffile/FLogInterface.h"
#include "unpack/frame/ArchiveStartWatch.h"

class ContentDecoder;
class FNetwork;
class ProtoClient;
class ProtoGW;
class Scanner;

// Scan states of a session.
constexpr i32 kScanStateNone = 0;       // not decided yet
constexpr i32 kScanStateBuffering = 1;  // scannable, being buffered
constexpr i32 kScanStateRunning = 2;    // background scan running
constexpr i32 kScanStateDone = 3;       // clean or not scanned
constexpr i32 kScanStateInfected = 4;

// Result markers.
constexpr u16 kResultNone = 0;
constexpr u16 kResultNetworkError = 500;
constexpr u16 kResultProtocolError = 501;
constexpr u16 kResultLoginRefused = 530;
constexpr u16 kResultInfected = 550;

// Results of openResource.
constexpr i32 kOpenNoBody = 0;
constexpr i32 kOpenBody = 1;
constexpr i32 kOpenFrontEndTunnel = 2;

// The file-type code of content not (yet) recognised.
constexpr i32 kFileTypeUnknown = 0;

class Cache::Session {
public:
    // A read step: sets *data to the next piece of the body and returns its
    // length; 0 at the end of the body; -1 when the transfer is refused (the
    // session then holds the infected-download answer). Throws
    // FX_NetworkError on upstream failures, a piece outside the buffer
    // ("CHECK_BUFFER_REGION") and a scan that outlasts the held-back bytes
    // ("Scanner-Timeout failed, transfer aborted").
    using ReadStep = i32 (Session::*)(const u8** data);

    static constexpr u32 kHoldBack = 65536;     // bytes held until the verdict
    static constexpr u32 kMemoryScanLimit = 65536;
    static constexpr u32 kPrefill = 512;
    // A body declared longer than this (sent as it came, delimited by its
    // length, from a plain socket) is relayed in the kernel when the caller
    // offers its client socket (SetKernelSink).
    static constexpr u64 kKernelRelayLeast = u64{1} << 20;
    // A relayed body of at most this many bytes is kept in memory for its
    // scan instead of a spool file; a longer one (its declared length, or
    // once it grows past this) goes to the file.
    static constexpr u32 kMemorySpoolLimit = 256u << 10;
    // Held-back bytes at or below which a scan that outlasts the send
    // interval aborts the scan-tunnel transfer.
    static constexpr u32 kAbortHeld = 32767;
    // The decoded bytes of a coded body that the scan covers (the engine's
    // own object limit); a body that decodes to more is not scanned whole.
    static constexpr u64 kDecodedLimit = u64{512} << 20;

    // buffer/size: the caller's whole buffer (at least 65536 bytes beyond the
    // headroom for scanning); the first headroom bytes stay free for the
    // caller's chunk header. Every piece a read step serves has headroom
    // bytes in front of it that the caller may overwrite until its next
    // read: in the caller's buffer, or in the ring the session allocates to
    // relay a spooled body (Cache::GetSpoolRingSize, itself with headroom
    // bytes in front). clientHolder: where the caller's own upstream
    // client lives (transparent spoofing mode), or null to use the pool.
    // gateway becomes the scan's request context; request is read and its
    // Range header may be emptied.
    Session(Cache* cache, ProtoGW* gateway, GatewayRequestInfo* request, ProtoClient** clientHolder, u8* buffer,
            i32 size, i32 headroom);
    // Returns a client still attached (to the holder reset, or to the pool as
    // invalid), waits for a background scan still running, and removes the
    // spool file.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the resource: sends the request, reads the response head and
    // sets the first read step. kOpenNoBody: nothing to relay; kOpenBody: the
    // response is open (also with an error answer or the infected-download
    // answer held in the session: see resultMarker); kOpenFrontEndTunnel:
    // the front end tunnels the rest itself. nativeFtp is handed to
    // ProtoClientMgr::getClient. httpGateway is the HTTP gateway or null (FTP
    // proxy). With infectionAllowed a detection is recorded but the transfer
    // goes on.
    i32 openResource(ConnectionInfo* connection, bool nativeFtp, ProtoGW* httpGateway, u32 infectionAllowed);

    // The current read step (timed for the debug log's step times).
    i32 Read(const u8** data) {
        m_steps.EnterRead();
        const i32 n = (this->*readStep)(data);
        m_steps.LeaveRead();
        return n;
    }
    // The name of the current read step as the logs write it.
    const char* ReadStepName() const;
    // Whether the next read waits for nothing but the server's data, if at
    // all (the buffer step, the relay, the scan tunnel): no verdict, no send
    // interval.
    bool NextReadWaitsForServerOnly() const;
    // Whether the next read returns at once with bytes held in memory, or
    // the end, and writes nothing into the buffer or the ring: the pieces
    // served before stay as they are until it returns.
    bool NextReadServesHeld() const;

    // The caller's plain client socket, to which the scan tunnel may send
    // the body itself, moving it in the kernel from the server socket
    // (while the spool file gets a copy) instead of serving it in pieces.
    // The caller sets it only while everything served before has been
    // written to that socket, and only for a body it sends as it is
    // (delimited by its length, no TLS, no other writer); null takes the
    // offer back. The last 64 KiB still wait for the verdict, served as
    // pieces.
    void SetKernelSink(FNetwork* socket) { m_kernelSink = socket; }
    // Body bytes the session sent to the kernel sink itself since the last
    // call.
    u64 TakeKernelSent() {
        const u64 sent = m_kernelSent;
        m_kernelSent = 0;
        return sent;
    }
    // True once a send to the kernel sink failed: the error a read threw
    // was the client's, not the server's.
    bool KernelSinkFailed() const { return m_kernelSinkFailed; }
    // True once the spool file could not take the body (its disk full): a
    // transfer that broke off then failed here, not at the server.
    bool SpoolFailed() const { return m_spoolFailed; }

    // Finishes with the upstream client: keeps its peer address, end state
    // and byte counters, then gives it back (holder reset, or pool for
    // reuse). Nothing when none is attached.
    void closePC();
    // Hands count bytes of buffer to the client's write operation (an upload);
    // a count of 0 finishes the upload. The write's result: count, 0 when
    // the upload was finished, -1 when the write to the server failed (also
    // without a client).
    i32 PassStatus(const u8* buffer, u32 count);
    // The byte counters at open and now (refreshed from a client still
    // attached); true when the result marker is set.
    bool GetLogValues(u64* receivedAtOpen, u64* receivedNow, u64* sentAtOpen, u64* sentNow);
    // A line through the session's log ("Cache::Session", key "cache").
    void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // --- The read steps (also callable directly) ---
    i32 readBytes_buffer(const u8** data);
    i32 readBytes_tunnel(const u8** data);
    i32 readBytes_scan_tunnel(const u8** data);
    i32 readBytes_scan_wait(const u8** data);
    i32 readBytes_scan_paranoid_tunnel(const u8** data);
    i32 readBytes_scan_paranoid_wait(const u8** data);
    i32 readBytes_scan_paranoid_flush(const u8** data);

    // --- Fields callers set or read ---
    u8* const buffer;        // caller's buffer plus the headroom
    const i32 bufferSize;    // caller's size minus the headroom
    const i32 headroom;
    Cache* const cache;
    ProtoGW* const gateway;
    ProtoClient* client = nullptr;       // the upstream client; null once closed
    ProtoClient** const clientHolder;    // the caller's own client, or null
    GatewayRequestInfo* const request;
    u32 ftpListing = 0;         // 1 for an FTP directory listing
    u32 infectionAllowed = 0;
    u16 httpStatus = 0;
    u16 resultMarker = kResultNone;
    FString_G statusText;       // the reason phrase
    HttpHeaderFields responseFields;  // signatureId/signatureName get a detection
    i32 fileType = kFileTypeUnknown;  // detected file-type code
    // Whether checkScanMode detects fileType: a caller whose access rules
    // cannot ask for the content type clears it, and each download is then
    // spared classifying up to 16 KiB that nothing reads.
    bool detectFileType = true;
    FFile tempFile;
    i32 scanState = kScanStateNone;
    u32 clientEndState = 0;     // the client's entity state, kept at close
    u64 readPosition = 0;
    u64 writePosition = 0;
    FString_G url;              // "%s://%s:%d%s"
    FString_G tempFileName;
    ScanSettings scanSettings;  // flags start as 0x30
    ScanJob scanJob;
    FEvent scanEvent{1};
    i32 openTime = 0;           // seconds since 1970 (UTC)
    u64 receivedAtOpen = 0, sentAtOpen = 0;
    u64 receivedNow = 0, sentNow = 0;
    FSockAddr peerAddress;
    ReadStep readStep;

private:
    class GatewayContext : public ScanRequestContext {
    public:
        explicit GatewayContext(ProtoGW* gateway) : m_gateway(gateway) {}
        const FSockAddr* GetScanClientAddress() const override;
        const char* GetScanSessionName() const override;

    private:
        ProtoGW* m_gateway;
    };

    bool checkScanMode();
    void tryMemoryScan();
    // Reads the "scanner" section's rules into the scan settings.
    void LoadScanSettings();

    // --- The kernel relay (CacheKernelRelay.cpp) ---
    // The read step of a large body relayed in the kernel: loops until only
    // the held part is left (or the pipes cannot go on), then hands the held
    // bytes to the ring and the scan tunnel.
    i32 readBytes_kernel_relay(const u8** data);
    // Whether the scan tunnel's body can go through the kernel from here.
    bool KernelRelayFits() const;
    // Takes the pipes and moves the held bytes into the send pipe: true
    // when the kernel relay step is set; false (nothing changed) otherwise.
    bool StartKernelRelay();
    // Ends the relay with text, its body cut where the relay left it.
    [[noreturn]] void GiveUpBody(const char* text);
    // Sends the send pipe's bytes beyond the held-back ones to the sink.
    void SendBeyondHeld();
    // Splices count bytes at the receive pipe's head into the spool file;
    // false when the file did not take them (the spool is then failed).
    bool SpliceToSpool(u32 count);
    // Moves what the pipes hold into the ring (the send pipe's first), gives
    // the pipes back and serves on with the scan tunnel.
    i32 HandBackToRing(const u8** data);
    // Reads count bytes of the pipe into the ring at *at.
    void ReadPipeIntoRing(i32 pipeRead, u32 count, u32* at);

    // --- Archives further into a body relayed unscanned (CacheArchiveWatch.cpp) ---
    // A body whose head begins no type the engine knows is relayed without
    // a scan; unpackers still find an archive that starts further on (unzip
    // and bsdtar a ZIP behind any leading bytes, 7z any archive within the
    // first 8 MiB). The relay watches for such a start and holds the body
    // back from it, scanned from there as a held archive.
    // The tunnel step while it watches.
    i32 WatchTunnel(const u8** data);
    // The buffer begins with the archive found: spools it and the rest of
    // the body and serves on held back, as a held archive.
    i32 HoldFromArchive(const u8** data);
    // --- Archives further into a body relayed with its scan (CacheRelayWatch.cpp) ---
    // A body relayed while it is scanned (its head an image, a text, a
    // PDF: not held back whole) sends all but its last 64 KiB before the
    // verdict; an archive further on would reach the client, which an
    // unpacker opens from the cut body. Everything spooled (decoded, for a
    // coded body) is watched for an archive start; from the one found on,
    // the body is held back whole.
    // Starts the watch over the spooled bytes (the head fed already when
    // the body is sent as it is).
    void StartRelayWatch();
    // Feeds bytes as they go to the spool (decoded, for a coded body).
    void WatchSpooled(const u8* bytes, u32 count);
    // Feeds the count bytes the kernel relay just spliced into the spool.
    void WatchSpliced(u32 count);
    // An archive starts in the body relayed through the ring: the ring's
    // unserved bytes go into a copy, from which the body is served held
    // back whole (up to the archive's start, for a body sent as it is).
    i32 HoldRestFromCopy(const u8** data);
    // Whether a verdict of "not scanned" refuses the body: the rule of its
    // class ("encryptedfilebad" for an encrypted archive, "recabortfilebad"
    // for everything else), unless infections are allowed.
    bool NotScannedRefused(const char* reason) const;
    // When the policy refuses content not scanned for reason: logs it and
    // leaves the infected-download answer ("Not scanned: <reason>", scan
    // state infected) in the session; true then.
    bool RefuseNotScanned(const char* reason);

    // --- Content codings (CacheContentCoding.cpp) ---
    // The scan sees a coded body as the client will decode it: the spool
    // gets the decoded bytes while the client gets the body as sent.
    // Reads the response's Content-Encoding: sets up the decoder, or notes
    // a coding that cannot be undone. Nothing for a body that is not
    // scanned anyway.
    void PrepareContentDecoding();
    // A coded body the gateway cannot scan (a coding it cannot undo, a
    // range of a coded body, no ring for the decoded scan, a body that
    // decodes beyond the limit or not one way) is not scanned; with
    // "recabortfilebad" (the default) that refuses it: true with the
    // infected-download answer held. False: relayed not scanned.
    bool RefuseUnscannableCoding();
    // The service has a scanner whose engine has not loaded (its database
    // missing): no body can be scanned, nor told apart as needing no scan.
    // With "recabortfilebad" (the default) the body is refused: true with
    // the "scanner not ready" answer held. False: scanning is off, the
    // engine is ready, or the body is relayed not scanned.
    bool RefuseWithoutEngine();
    // The policy alone: true with the scan result set to the refusal.
    bool UnscannableCodingRefused();
    // Decodes the first bytes of the body into head (at most size bytes);
    // returns how many there are. *failed: the bytes are damaged for the
    // decoder.
    u32 DecodeHead(const u8* data, u32 length, u8* head, u32 size, bool* failed);
    // Decodes raw body bytes into the spool.
    bool SpoolCoded(const u8* from, u32 count);
    // The body has ended: checks that the decoded stream ended too. False
    // when the decoded spool does not hold all the client can decode (the
    // output limit was passed, or the stream reads two ways), or when the
    // body as sent holds what the decoded scan never saw (it decodes to
    // nothing, or data follows its coded stream), with the reason in
    // m_cannotScan.
    bool FinishDecoding();
    // Scans a whole coded body that arrived within the buffer: decoded into
    // the spool and scanned before the first byte is served.
    void ScanWholeCodedBody();
    // Whether the buffered head (decoded, for a coded body) begins an
    // executable or an archive: the body is then held back whole.
    bool HeldByHead(Scanner* scanner);
    // Opens the copy of a held coded body as sent (m_rawCopy), from which it
    // is served; false (alerted) when it cannot be made.
    bool OpenRawCopy();
    // Sets how much of a body in the paranoid steps (held back whole when
    // held) may go before its verdict (m_trickleLimit), from its head.
    void LimitTrickle(bool held);
    // The bytes of a held body the next trickle before the verdict serves.
    u32 PreVerdictTrickle() const;
    void sendInfectedMessage();
    // The infected-download answer with the finding given.
    void SendDeniedAnswer(i32 signatureId, const FString& name);
    // URL table access.
    void LookupUrl(UrlQuery& query);
    void RememberInfected();
    void RememberStreaming();
    // Reads from the client into [at, at + length) of region (limit bytes);
    // closes the client and returns 0 at the end of the body.
    u32 ReadClient(u8* region, u32 limit, u64 at, u32 length, const char* label);
    // Throws the buffer-region failure unless [start, start + size) lies
    // inside [0, limit): the caller's buffer, or the ring.
    void CheckRegion(const char* label, i64 start, i64 size, i64 limit);
    [[noreturn]] void ThrowBufferRegionError(const char* label, i64 start, i64 size, i64 limit);
    // Takes a ring of the session's own for the scan tunnel; false (the
    // caller's buffer stays the ring) when there is no memory for it. The
    // bytes buffered so far stay where they are: the scan tunnel serves
    // them from the caller's buffer before the ring (m_headLeft).
    bool UseOwnRing();
    // The answers written into the caller's buffer: the ring is that buffer
    // again, and the session's own is freed.
    void UseCallerBuffer();
    // Starts the background scan of the spool file.
    void StartFileScan();
    // Evaluates a finished scan; false when the transfer must stop (the
    // infected-download answer is then held).
    bool FinishScan();
    // Sets the scan state from the finished job and logs it; an infection is
    // copied into the response fields and remembered. True when infected.
    bool RecordVerdict();
    // Serves count held bytes: from the head left in the caller's buffer,
    // else from the read position of the ring, wrapping it.
    void ServeHeld(const char* label, u32 count, const u8** data);
    // The head left in the caller's buffer; else the held bytes from the
    // read position up to the write position or, wrapped, up to the ring's
    // end.
    u32 ContiguousHeld() const;
    // Turns an upstream error while opening into the error answer.
    void SetErrorAnswer(const char* text, u16 marker);
    void RefreshCounters();
    // The scan-event wait of the wait steps: true when the scan ended.
    bool WaitForScan();
    // Evaluates the verdict that is in: -1 for a refused body (the session
    // then holds the infected-download answer); else serves the first of
    // the held bytes, the buffer step serving the rest.
    i32 ServeAfterVerdict(const u8** data);
    u32 TrickleSize() const;
    u32 SendInterval() const;
    // Serves up to count bytes of the spool file at the read position.
    i32 ServeFromFile(u32 count, const u8** data, const char* label);

    // Ends a wait for the verdict that outlasted the cache's scan-wait
    // limit: the content counts as not scanned, and the policy on content
    // not scanned whole decides (refused: the infected-download answer,
    // scanState infected).
    bool ScanWaitExpired();
    // Appends count bytes of the buffer at from to the spool (memory, or
    // the file once the body outgrows the memory).
    bool Spool(const u8* from, u32 count);
    // The work of Spool, which times it for the step times.
    bool AppendToSpool(const u8* from, u32 count);
    // The spool file could not take bytes: marked failed (no scan speaks
    // for it), alerted, and the disk alert raised when the spool's file
    // system is low on space.
    void SpoolWriteFailed();
    // Creates the spool file and writes the count bytes at from into it;
    // false (alerted) when it cannot be made or written.
    bool OpenSpoolFile(const u8* from, u32 count);
    // Moves the body kept in memory into the spool file.
    bool SpillMemorySpool();
    Scanner* ReadyScanner();

    FLogInterface m_log{"Cache::Session", "cache"};
    // Recorded while the debug log is on; written when the session ends.
    DownloadSteps m_steps;
    GatewayContext m_context;
    u32 m_waitStart = 0;        // tick when the background scan was posted
    // The ring of the held-back bytes and of the buffer step: the caller's
    // buffer, or m_ownRing (allocated with the headroom in front) while a
    // spooled body is relayed.
    u8* m_ring;
    u32 m_ringSize;
    u8* m_ownRing = nullptr;    // from the cache's ring pool
    u32 m_ownRingBlockSize = 0; // its size with the headroom
    u32 m_held = 0;             // scan tunnel: bytes held (head and ring) not yet served
    // Scan tunnel with the session's own ring: the body's head still in the
    // caller's buffer at m_headPos, served before the ring (whose read
    // position stays 0 until then). The head is thus copied once, into the
    // spool, and never into the ring.
    u32 m_headLeft = 0;
    u32 m_headPos = 0;
    bool m_wrapped = false;     // scan tunnel: the ring's data wraps past the end
    bool m_tempOpened = false;
    // The spool file is the one this thread kept from its last download
    // (no name), and the engine's descriptor of it until the scan takes it.
    bool m_spoolFileReused = false;
    i32 m_engineFd = -1;
    bool m_fromHolder = false;  // the client came from the holder
    bool m_scanPosted = false;  // a file scan is posted and not yet evaluated
    // StartFileScan ended with the verdict in: the scan ran on this thread,
    // or there was nothing to scan. A scan thread's verdict that happens to
    // be in as early is not looked for.
    bool m_verdictAtOnce = false;
    bool m_spoolFailed = false; // the spool file is incomplete: not scannable
    // The body kept for the scan (kMemorySpoolLimit bytes from the cache's
    // spool pool), null when the spool is the file.
    u8* m_memorySpool = nullptr;
    u32 m_memorySpoolLength = 0;
    // The kernel relay: the caller's socket (not owned), the thread's pipes
    // while the step runs, the bytes in the send pipe (all held: not yet
    // sent) and in the receive pipe (not yet in the send pipe nor the
    // spool), the spool file's write offset, the bytes sent and whether a
    // send failed.
    FNetwork* m_kernelSink = nullptr;
    RelayPipes m_pipes;
    bool m_kernelTried = false;
    bool m_kernelSinkFailed = false;
    u32 m_pipeHeld = 0;
    u32 m_pipeReceived = 0;
    u64 m_spoolAt = 0;
    u64 m_kernelSent = 0;
    // The undoer of the body's content codings, or null for a body sent as
    // it is (owned).
    ContentDecoder* m_decoder = nullptr;
    FString_G m_codings;        // the Content-Encoding list
    bool m_codingUnknown = false;  // a coding the gateway cannot undo
    // Why a coded body cannot be scanned, for the log line of the decision.
    const char* m_cannotScan = "cannot be undone";
    // A held coded body as sent: the spool holds it decoded for the scan,
    // and the client is served from this copy. Closed otherwise.
    FFile m_rawCopy;
    // A body held back whole: the bytes that may trickle out before its
    // verdict.
    u64 m_trickleLimit = ~u64{0};
    // The relay of a body not scanned watches for an archive further on;
    // m_archiveAhead: the buffer's unserved bytes begin with one;
    // m_watchOffset: where the buffer's first byte stands in the body.
    bool m_watchArchives = false;
    bool m_archiveAhead = false;
    u64 m_watchOffset = 0;
    // The watch of a body relayed with its scan; m_relayFed: the bytes it
    // was fed, the spool's length; m_pipeEnd: the body offset just past the
    // kernel relay's send pipe.
    ArchiveStartWatch m_relayWatch;
    bool m_relayWatched = false;
    u64 m_relayFed = 0;
    u64 m_pipeEnd = 0;
};
