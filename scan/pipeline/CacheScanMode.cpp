// Cache::Session: the decision from the first bytes whether the content is
// scannable, the file type and streaming-media detection, and the start of
// the scan (from memory, or spooled to a temporary file).

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "codecs/compress/ContentDecoder.h"
#include "codecs/mime/FileType.h"
#include "config/ConfigSnapshot.h"
#include "core/errors/FX_NetworkError.h"
#include "core/winport/ThreadClock.h"
#include "scan/pipeline/CacheSession.h"
#include "scan/pipeline/FileExtension.h"
#include "scan/pipeline/ThreadSpoolFile.h"
#include "scan/scanner/Scanner.h"
#include "service/config/GlobalSettings.h"
#include "service/log/FZvLogD.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/frame/ArchiveDetect.h"
#include "unpack/frame/ArchiveStartSearch.h"

namespace {

constexpr i32 kTypeNotPlain = 316;
constexpr i32 kTypeUnknownBinary = 328;
constexpr i32 kTypeOleCompound = 453;
constexpr i32 kTypePowerPoint = 395;
constexpr i32 kTypeWord = 393;
constexpr i32 kTypeExcel = 366;

// The file type of the n buffered bytes: the archive detector first, then
// the content signatures.
i32 DetectType(const u8* data, u32 n, const FString& url) {
    CMyStreamStaticBuffer stream(data, n);
    i32 type = static_cast<i32>(GetArchiveFileType(&stream, true));
    if (type == 0) type = DetectFileType(data, n, &stream, 0);
    if (type == kTypeNotPlain || type == kTypeUnknownBinary) type = 0;
    if (type == kTypeOleCompound && url.Length() != 0) {
        FString_G text;
        text.AssignFString(url);
        char extension[8];
        if (FileExtensionUpper(text.CStr(), extension, 7) != 0) {
            if (extension[0] == 'P') type = kTypePowerPoint;
            else if (extension[0] == 'D') type = kTypeWord;
            else if (extension[0] == 'X') type = kTypeExcel;
        }
    }
    return type;
}

// An EBML variable-length number at pos; with keepMarker the length marker
// stays in the value (element ids). False when it does not fit in n.
bool ReadVint(const u8* p, u32 n, u32& pos, u64& value, bool keepMarker) {
    if (pos >= n || p[pos] == 0) return false;
    u32 length = 1;
    while (!(p[pos] & (0x80 >> (length - 1)))) length++;
    if (pos + length > n) return false;
    value = keepMarker ? p[pos] : (p[pos] & (0xFF >> length));
    for (u32 i = 1; i < length; i++) value = (value << 8) | p[pos + i];
    pos += length;
    return true;
}

bool IsWebm(const u8* p, u32 n) {
    if (n <= 8 || memcmp(p, "\x1A\x45\xDF\xA3", 4) != 0) return false;
    u32 pos = 4;
    u64 size;
    if (!ReadVint(p, n, pos, size, false)) return false;
    const u64 end = pos + size < n ? pos + size : n;
    while (pos < end) {
        u64 id, elementSize;
        if (!ReadVint(p, n, pos, id, true) || !ReadVint(p, n, pos, elementSize, false)) return false;
        if (id == 0x4282 && elementSize == 4 && pos + 4 <= n && memcmp(p + pos, "webm", 4) == 0) return true;
        if (elementSize > end - pos) return false;
        pos += static_cast<u32>(elementSize);
    }
    return false;
}

bool IsStreamingMedia(const u8* p, u32 n) {
    if (n >= 12) {
        const u32 box = (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3];
        if (box >= 12 && memcmp(p + 4, "ftyp", 4) == 0 && (memcmp(p + 8, "mp42", 4) == 0 || memcmp(p + 8, "3gp6", 4) == 0))
            return true;
    }
    if (n >= 3 && memcmp(p, "FLV", 3) == 0) return true;
    return IsWebm(p, n);
}

bool ScanningEnabled() { return __atomic_load_n(&g_globalSettings.scanningDisabled, __ATOMIC_RELAXED) == 0; }

} // namespace

Scanner* Cache::Session::ReadyScanner() {
    Scanner* scanner = cache->GetScanner();
    // Scans wait in the scanner's queue until the engine has loaded; a
    // download never waits for an engine that may not come.
    if (scanner == nullptr || scanner->GetEngineReadyEvent().Wait(0) != 1) return nullptr;
    return scanner;
}

bool Cache::Session::RefuseWithoutEngine() {
    Scanner* scanner = cache->GetScanner();
    if (!ScanningEnabled() || scanner == nullptr || scanner->GetEngineReadyEvent().Wait(0) == 1) return false;
    LoadScanSettings();
    if ((scanSettings.flags & kScanRecAbortFileBad) == 0 || infectionAllowed != 0) {
        g_zvlogProxy.Print(LOGT_WARN, "Scanner not ready: '%s' relayed not scanned", url.CStr());
        return false;
    }
    g_zvlogProxy.Print(LOGT_WARN, "Scanner not ready: '%s' refused not scanned", url.CStr());
    scanJob.result.Clear();
    scanJob.result.flags = kScanResultInfected;
    scanJob.result.verdict = ScanVerdict::Infected;
    scanJob.result.name.SetCStr("scanner not ready");
    scanState = kScanStateInfected;
    sendInfectedMessage();
    return true;
}

bool Cache::Session::checkScanMode() {
    if (bufferSize < static_cast<i32>(kMemoryScanLimit))
        ThrowBufferRegionError("checkScanMode", 0, kMemoryScanLimit, bufferSize);
    bool ended = false;
    while (writePosition < kPrefill && client != nullptr) {
        const u32 got = ReadClient(buffer, static_cast<u32>(bufferSize), writePosition,
                                    kMemoryScanLimit - static_cast<u32>(writePosition), "checkScanMode");
        if (got == 0) {
            ended = true;
            break;
        }
        writePosition += got;
    }
    if (client == nullptr) ended = true;
    // A coded body is judged by its decoded first bytes, as the client
    // will see them.
    u8 decodedHead[4096];
    const u8* head = buffer;
    u32 n = static_cast<u32>(writePosition);
    bool rawHeadKnown = false;
    Scanner* scanner = cache->GetScanner();
    if (m_decoder != nullptr) {
        bool undecodable = false;
        n = DecodeHead(buffer, n, decodedHead, sizeof decodedHead, &undecodable);
        head = decodedHead;
        if (undecodable && n == 0) {
            // Nothing decodes from the first bytes: no client decodes the
            // body, and one that keeps it as sent gets these bytes. Scanned
            // as sent.
            Log("content coding '%s' does not decode from the first bytes: scanned as sent", m_codings.CStr());
            delete m_decoder;
            m_decoder = nullptr;
            head = buffer;
            n = static_cast<u32>(writePosition);
        } else if (scanner != nullptr && writePosition > 3) {
            // A client that keeps the body as sent sees the coded bytes.
            rawHeadKnown = scanner->HasKnownHeader(buffer, static_cast<u32>(writePosition));
        }
    }
    if (detectFileType) fileType = DetectType(head, n, url);
    if (IsStreamingMedia(head, n)) RememberStreaming();

    if (ScanningEnabled() && scanner != nullptr &&
        (rawHeadKnown || (n > 3 && scanner->HasKnownHeader(head, n)))) {
        Log("scanable=Y, buffering");
        scanState = kScanStateBuffering;
        return ended;
    }
    if (ScanningEnabled() && scanner != nullptr && m_decoder != nullptr) {
        // An archive may start further into what a coded body decodes to,
        // which the relay without a scan cannot watch: scanned as it
        // decodes, and watched there.
        Log("scanable=Y (coded, head of no known type), buffering");
        scanState = kScanStateBuffering;
        return ended;
    }
    Log("scanable=N");
    scanState = kScanStateDone;
    // An archive may still start further on, where unpackers look for one
    // (the content as sent; a 206 answer too: while the scan runs the
    // client's Range goes, so a part came unasked, and the client keeps it).
    m_watchArchives = ScanningEnabled() && scanner != nullptr && m_decoder == nullptr;
    if (ended && m_watchArchives) {
        // The whole body is here: watched only when an archive starts in it.
        u32 at = 0;
        m_watchArchives = FindArchiveStart(buffer, static_cast<u32>(writePosition), 0, true, &at) != kArchiveStartNone;
    }
    readStep = ended && !m_watchArchives ? &Session::readBytes_buffer : &Session::readBytes_tunnel;
    return ended;
}

void Cache::Session::LoadScanSettings() {
    scanJob.requestContext = gateway != nullptr ? &m_context : nullptr;
    scanJob.settings = &scanSettings;
    scanJob.resourceName.AssignFString(url);
    scanJob.request.completion = &scanEvent;
    scanEvent.Reset();
    scanSettings.flags |= kScanFromDownload;
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot != nullptr) {
        if (CCfgTree* section = snapshot->GetSubTree("scanner")) {
            if (section->GetBool("recabortfilebad", true)) scanSettings.flags |= kScanRecAbortFileBad;
            if ((scanSettings.flags & kScanWantEncryptedRule) && section->GetBool("encryptedfilebad", false))
                scanSettings.flags |= kScanEncryptedBad;
            if ((scanSettings.flags & kScanWantExecutableRule) && section->GetBool("mz_filebad", false))
                scanSettings.flags |= kScanExecutableBad;
        }
        ConfigSnapshot::ReleaseRef(snapshot);
    }
    scanSettings.scanDirectory.AssignFString(cache->GetTempDirectory());
    scanSettings.scanDirectory.AppendCString("scan/");
}

void Cache::Session::tryMemoryScan() {
    LoadScanSettings();

    Scanner* scanner = ReadyScanner();
    if (scanner == nullptr) {
        Log("no scanner ready: not scanned");
        scanState = kScanStateDone;
        readStep = client != nullptr ? &Session::readBytes_tunnel : &Session::readBytes_buffer;
        return;
    }

    if (bufferSize < static_cast<i32>(kMemoryScanLimit))
        ThrowBufferRegionError("tryMemoryScan", 0, kMemoryScanLimit, bufferSize);
    while (client != nullptr && writePosition < kMemoryScanLimit) {
        const u32 got = ReadClient(buffer, static_cast<u32>(bufferSize), writePosition,
                                    kMemoryScanLimit - static_cast<u32>(writePosition), "tryMemoryScan");
        if (got == 0) break;
        writePosition += got;
    }

    if (client == nullptr && m_decoder != nullptr) {
        ScanWholeCodedBody();
        return;
    }

    if (client != nullptr) {
        // The ring of the scan tunnel must hold the 64 KiB held back and
        // still leave room to read into: the session's own, else the
        // caller's buffer when it is large enough. A coded body always
        // takes the ring: its spool holds the decoded bytes, which cannot
        // be served in place of the body as sent.
        // A coded body is held by its decoded head, as the client opens it.
        const bool held = HeldByHead(scanner);
        const bool ringFits = !held && (UseOwnRing() || bufferSize - headroom > static_cast<i32>(kHoldBack + 4096));
        if (m_decoder != nullptr && held && !OpenRawCopy()) {
            m_cannotScan = "has no room for its scan";
            if (RefuseUnscannableCoding()) return;
            scanState = kScanStateDone;
            readStep = &Session::readBytes_tunnel;
            return;
        }
        if (m_decoder != nullptr && !held && !ringFits) {
            Log("no ring for a coded body: not scanned");
            m_cannotScan = "has no room for its scan";
            if (RefuseUnscannableCoding()) return;
            scanState = kScanStateDone;
            readStep = &Session::readBytes_tunnel;
            return;
        }
        const u64 declared = responseFields.contentLength;
        // A small body (or one of unknown length, until it grows) is kept
        // in memory for its scan: no file to make, write, read and remove.
        if (ringFits && (declared == HttpHeaderFields::kAbsent || declared <= kMemorySpoolLimit))
            m_memorySpool = cache->GetSpoolPool().Take(kMemorySpoolLimit);
        const u32 first = m_decoder != nullptr ? 0 : static_cast<u32>(writePosition);
        // A body not held is watched for an archive further on, as in the
        // relay without a scan.
        if (!held) {
            StartRelayWatch();
            WatchSpooled(buffer, first);
        }
        if (m_memorySpool != nullptr) {
            memcpy(m_memorySpool, buffer, first);
            m_memorySpoolLength = first;
            Log("Scan from memory while the body stays within %u bytes", kMemorySpoolLimit);
        } else if (!OpenSpoolFile(buffer, first)) {
            UseCallerBuffer();
            if (RefuseNotScanned("has no room for its scan")) return;
            scanState = kScanStateDone;
            readStep = &Session::readBytes_tunnel;
            return;
        }
        // A coded body's first bytes go through the decoder into the spool.
        if (m_decoder != nullptr) Spool(buffer, static_cast<u32>(writePosition));
        readPosition = 0;
        if (!ringFits) {
            LimitTrickle(held);
            readStep = &Session::readBytes_scan_paranoid_tunnel;
        } else {
            m_held = static_cast<u32>(writePosition);
            m_wrapped = false;
            if (m_ownRing != nullptr) {
                // The head is served from the caller's buffer, where it was
                // read; the ring fills from its start.
                m_headLeft = m_held;
                m_headPos = 0;
                writePosition = 0;
            }
            readStep = &Session::readBytes_scan_tunnel;
        }
        return;
    }

    Log("Scan immediate");
    scanJob.data = buffer;
    scanJob.length = static_cast<u32>(writePosition);
    scanEvent.Reset();
    scanner->ScanMemory(&scanJob);
    readStep = &Session::readBytes_buffer;
    if (RecordVerdict() && infectionAllowed == 0) sendInfectedMessage();
}

bool Cache::Session::OpenSpoolFile(const u8* from, u32 count) {
    cache->MakeTempName(tempFileName);
    Log("Scan with tempfile '%s'", tempFileName.CStr());
    // The file of this thread's last download, when it kept one: the name
    // above only labels the log lines and a finding.
    m_engineFd = TakeThreadSpoolFile(tempFile);
    if (m_engineFd >= 0) {
        m_tempOpened = true;
        m_spoolFileReused = true;
        scanJob.data = tempFileName.CStr();
        scanJob.length = 0;
        return count == 0 || AppendToSpool(from, count);
    }
    // A file left under this name by an earlier run is replaced, never
    // followed: the spool file is created new, readable by the service
    // alone.
    unlink(tempFileName.CStr());
    if (!tempFile.Open(tempFileName.CStr(), FFile::kRead | FFile::kWrite | FFile::kCreateExclusive, 0600)) {
        tempFile.Close();
        g_zvlogProxy.Print(LOGT_ALERT, "Cannot create temporary file");
        return false;
    }
    m_tempOpened = true;
    scanJob.data = tempFileName.CStr();
    scanJob.length = 0;
    return count == 0 || AppendToSpool(from, count);
}

bool Cache::Session::SpillMemorySpool() {
    u8* kept = m_memorySpool;
    m_memorySpool = nullptr;
    const bool spilled = OpenSpoolFile(kept, m_memorySpoolLength);
    cache->GetSpoolPool().Give(kept, kMemorySpoolLimit);
    m_memorySpoolLength = 0;
    return spilled;
}

void Cache::Session::StartFileScan() {
    Log("scan background");
    scanEvent.Reset();
    scanJob.request.completion = &scanEvent;
    scanState = kScanStateRunning;
    m_waitStart = GetTickMs();
    m_steps.Mark(DownloadSteps::kScanPosted);
    // The ways out before a scan is posted set the verdict at once; a
    // posted scan says whether it ran on this thread.
    m_verdictAtOnce = true;
    Scanner* scanner = ReadyScanner();
    if (m_decoder != nullptr && !FinishDecoding()) {
        m_spoolFailed = true;
        // Not all of what the client decodes was scanned: the policy on
        // unscannable content decides, as for a coding that cannot be undone.
        if (UnscannableCodingRefused()) {
            scanEvent.Set();
            return;
        }
    }
    if (m_spoolFailed || scanner == nullptr) {
        // Nothing to scan: the verdict is "not scanned" at once.
        scanJob.result.Clear();
        scanJob.result.verdict = ScanVerdict::NotScanned;
        scanEvent.Set();
        return;
    }
    // A kept file may still be longer than this body: the engine reads to
    // the file's end.
    if (m_spoolFileReused && tempFile.GetSize() > tempFile.GetWritePosition() &&
        tempFile.Truncate(tempFile.GetWritePosition()) != 0) {
        SpoolWriteFailed();  // the file is not kept either
        scanJob.result.Clear();
        scanJob.result.verdict = ScanVerdict::NotScanned;
        scanEvent.Set();
        return;
    }
    m_scanPosted = true;
    if (m_memorySpool != nullptr) {
        // The memory stays until the session ends, after the scan.
        scanJob.data = m_memorySpool;
        scanJob.length = m_memorySpoolLength;
        m_verdictAtOnce = scanner->PostMemoryScanJob(&scanJob);
    } else if (m_spoolFileReused) {
        m_verdictAtOnce = false;
        scanner->ScanOpenFile(&scanJob, m_engineFd);
        m_engineFd = -1;
    } else {
        m_verdictAtOnce = false;
        scanner->ScanFile(&scanJob);
    }
}

bool Cache::Session::FinishScan() {
    if (m_scanPosted) {
        m_scanPosted = false;
        if (Scanner* scanner = cache->GetScanner()) scanner->ScanFunctionResult(&scanJob);
    }
    if (RecordVerdict() && infectionAllowed == 0) {
        sendInfectedMessage();
        return false;
    }
    return true;
}

bool Cache::Session::NotScannedRefused(const char* reason) const {
    if (infectionAllowed != 0) return false;
    const bool encrypted = strcmp(reason, kEngineReasonEncrypted) == 0;
    return (scanSettings.flags & (encrypted ? kScanEncryptedBad : kScanRecAbortFileBad)) != 0;
}

bool Cache::Session::RefuseNotScanned(const char* reason) {
    if (!NotScannedRefused(reason)) return false;
    g_zvlogProxy.Print(LOGT_WARN, "Download '%s' refused, not scanned: %s", url.CStr(), reason);
    FString_G finding;
    finding.Format("Not scanned: %s", reason);
    scanState = kScanStateInfected;
    SendDeniedAnswer(0, finding);
    return true;
}

bool Cache::Session::RecordVerdict() {
    if (scanJob.result.IsInfected()) {
        scanState = kScanStateInfected;
        Log("scanState: %s", "INFECTED");
        responseFields.signatureId = scanJob.result.signatureId;
        responseFields.signatureName.AssignFString(scanJob.result.name);
        RememberInfected();
        return true;
    }
    if (scanJob.result.verdict == ScanVerdict::NotScanned) {
        // The engine's reason, when it ran.
        char reason[sizeof scanJob.request.result.name + 1] = "not scanned";
        if (scanJob.result.engineCode != 0 && scanJob.request.result.name[0] != 0) {
            memcpy(reason, scanJob.request.result.name, sizeof scanJob.request.result.name);
            reason[sizeof scanJob.request.result.name] = 0;
        }
        if (NotScannedRefused(reason)) {
            // Refused by the policy on content not scanned whole; not
            // remembered as infected: another download may be scanned.
            scanState = kScanStateInfected;
            Log("scanState: %s: %s", "NOT SCANNED, refused", reason);
            g_zvlogProxy.Print(LOGT_WARN, "Download '%s' refused, not scanned: %s", url.CStr(), reason);
            scanJob.result.name.Format("Not scanned: %s", reason);
            responseFields.signatureId = 0;
            responseFields.signatureName.AssignFString(scanJob.result.name);
            return true;
        }
    }
    scanState = kScanStateDone;
    Log("scanState: %s", scanJob.result.verdict == ScanVerdict::NotScanned ? "NOT SCANNED" : "CLEAN");
    return false;
}
