// Cache::Session: the read steps that serve the body to the caller, and
// their checks. S is the size of the ring (the caller's buffer, or the
// session's own ring for a spooled body), r and w the read and write
// positions, T the trickle size.

#include <cstdlib>
#include <cstring>

#include "core/errors/FX_NetworkError.h"
#include "core/sync/SessionWake.h"
#include "core/winport/ThreadClock.h"
#include "net/socket/FNetwork.h"
#include "scan/pipeline/CacheSession.h"
#include "service/config/GlobalSettings.h"
#include "service/dirs/HourlyChecks.h"
#include "service/log/FZvLogD.h"
#include "service/upstream/ProtoClient.h"

namespace {

u32 Min(u64 a, u64 b) { return static_cast<u32>(a < b ? a : b); }

} // namespace

u32 Cache::Session::SendInterval() const {
    const i32 interval = __atomic_load_n(&g_globalSettings.sendChunkInterval, __ATOMIC_RELAXED);
    return interval < 1 ? 10000 : static_cast<u32>(interval);
}

u32 Cache::Session::TrickleSize() const {
    const i32 size = __atomic_load_n(&g_globalSettings.slowStreamBytes, __ATOMIC_RELAXED);
    const u32 trickle = size <= 0 ? 120 : static_cast<u32>(size);
    return trickle < static_cast<u32>(bufferSize) ? trickle : static_cast<u32>(bufferSize);
}

bool Cache::Session::NextReadWaitsForServerOnly() const {
    if (m_archiveAhead) return false;  // the next read holds the archive back
    if (m_relayWatch.Found()) return false;
    return readStep == &Session::readBytes_buffer || readStep == &Session::readBytes_tunnel ||
           readStep == &Session::readBytes_scan_tunnel;
}

bool Cache::Session::NextReadServesHeld() const {
    // The wait step serves what lies beyond the held-back bytes without
    // asking for the verdict; once it asks, an infection replaces the
    // buffer's content.
    return readStep == &Session::readBytes_buffer ||
           (readStep == &Session::readBytes_scan_wait && m_held > kHoldBack);
}

void Cache::Session::ThrowBufferRegionError(const char* label, i64 start, i64 size, i64 limit) {
    g_zvlogGlobal.Print(LOGT_ALERT,
                        "CHECK_BUFFER_REGION error in %s: block_start=%lld block_size=%lld bufsize=%lld rpos=%lld "
                        "wpos=%lld",
                        label, static_cast<long long>(start), static_cast<long long>(size),
                        static_cast<long long>(limit), static_cast<long long>(readPosition),
                        static_cast<long long>(writePosition));
    throw FX_NetworkError(nullptr, "CHECK_BUFFER_REGION");
}

void Cache::Session::CheckRegion(const char* label, i64 start, i64 size, i64 limit) {
    if (start < 0 || size < 0 || start + size > limit) ThrowBufferRegionError(label, start, size, limit);
}

u32 Cache::Session::ReadClient(u8* region, u32 limit, u64 at, u32 length, const char* label) {
    CheckRegion(label, static_cast<i64>(at), length, limit);
    if (client == nullptr) return 0;
    const u32 got = client->ReadEntity(region + at, length);
    if (got == 0) closePC();
    return got;
}

bool Cache::Session::Spool(const u8* from, u32 count) {
    if (m_spoolFailed) return false;
    const u64 begin = m_steps.Begin();
    if (m_decoder == nullptr) WatchSpooled(from, count);
    bool kept = m_decoder != nullptr ? SpoolCoded(from, count) : AppendToSpool(from, count);
    if (kept && m_rawCopy.IsOpen() && !m_rawCopy.Write(from, count)) {
        g_zvlogProxy.Print(LOGT_ALERT, "Cannot write temporary file '%s'", tempFileName.CStr());
        m_spoolFailed = true;
        kept = false;
    }
    m_steps.End(DownloadSteps::kSpooling, begin);
    return kept;
}

bool Cache::Session::AppendToSpool(const u8* from, u32 count) {
    if (m_memorySpool != nullptr) {
        if (count <= kMemorySpoolLimit - m_memorySpoolLength) {
            memcpy(m_memorySpool + m_memorySpoolLength, from, count);
            m_memorySpoolLength += count;
            return true;
        }
        if (!SpillMemorySpool()) {
            m_spoolFailed = true;
            return false;
        }
    }
    if (tempFile.Write(from, count)) return true;
    // The file no longer holds the whole body, so no scan of it could
    // speak for the content.
    SpoolWriteFailed();
    return false;
}

void Cache::Session::SpoolWriteFailed() {
    m_spoolFailed = true;
    g_zvlogProxy.Print(LOGT_ALERT, "Cannot write temporary file '%s'", tempFileName.CStr());
    // A full disk is the operator's to know: the disk alert, at its own
    // rate, when the spool's file system is (nearly) full.
    FString_G directory;
    directory.AssignFString(cache->GetTempDirectory());
    CheckLowDiskSpace(directory.CStr());
}

bool Cache::Session::WaitForScan() {
    const u64 begin = m_steps.Begin();
    // A session asked to end stops waiting for the verdict; the scan runs
    // on, and the session's end waits for it before the spool file goes.
    const u32 signalled = SessionWake::WaitEvent(scanEvent, SendInterval());
    m_steps.End(DownloadSteps::kVerdictWait, begin);
    if (signalled == 0 && SessionWake::CurrentAsked()) throw FX_NetworkError(this, FNetwork::GaveWayText());
    if (signalled == 1) {
        m_steps.Mark(DownloadSteps::kVerdictSeen);
        return true;
    }
    m_steps.CountWaitTimeout();
    return false;
}

bool Cache::Session::ScanWaitExpired() {
    const u32 passed = GetTickMs() - m_waitStart;
    if (passed < cache->GetScanWaitLimit()) return false;
    // The scan goes on; the session waits for it only at its end, before
    // the spool file goes. Its job is the scan thread's until then: the
    // answer takes the finding from here.
    Log("scan not finished after %u ms: not scanned", passed);
    if (RefuseNotScanned("scan time over the limit")) return true;
    g_zvlogProxy.Print(LOGT_WARN, "Scan of '%s' not finished after %u ms, relayed not scanned", url.CStr(), passed);
    scanState = kScanStateDone;
    return true;
}

i32 Cache::Session::ServeFromFile(u32 count, const u8** data, const char* label) {
    CheckRegion(label, 0, count, bufferSize);
    // A held coded body goes out as sent, from its raw copy.
    FFile& from = m_rawCopy.IsOpen() ? m_rawCopy : tempFile;
    u32 done = 0;
    while (done < count) {
        const u32 got = from.Read(buffer + done, count - done);
        if (got == 0) break;
        done += got;
    }
    // A spool file shorter than what was written to it: the body can no
    // longer be served whole.
    if (done != count) throw FX_NetworkError(this, "Cannot read temporary file");
    m_steps.CountSpoolRead(count);
    readPosition += count;
    *data = buffer;
    return static_cast<i32>(count);
}

i32 Cache::Session::readBytes_buffer(const u8** data) {
    // The ring: the caller's buffer, or after a spooled body the session's
    // own ring with the rest of the held-back bytes.
    const u64 n = writePosition > readPosition ? writePosition - readPosition : 0;
    CheckRegion("buffer", static_cast<i64>(readPosition), static_cast<i64>(n), m_ringSize);
    *data = m_ring + readPosition;
    readPosition = 0;
    writePosition = 0;
    m_held = 0;
    Log("buffer (rpos_new=%u rlen=%u", 0u, static_cast<u32>(n));
    return static_cast<i32>(n);
}

i32 Cache::Session::readBytes_tunnel(const u8** data) {
    if (m_watchArchives) return WatchTunnel(data);
    u32 got = 0;
    const u32 size = static_cast<u32>(bufferSize);
    if (client != nullptr && writePosition < size) {
        got = ReadClient(buffer, size, writePosition, size - static_cast<u32>(writePosition), "readBytes_tunnel");
        if (got == 0) readStep = &Session::readBytes_buffer;
    } else if (client == nullptr) {
        readStep = &Session::readBytes_buffer;
    }
    const u32 n = static_cast<u32>(writePosition) + got;
    CheckRegion("readBytes_tunnel", 0, n, bufferSize);
    *data = buffer;
    writePosition = 0;
    readPosition = 0;
    Log("tunnel (rpos_new=%u rlen=%u", 0u, n);
    return static_cast<i32>(n);
}

i32 Cache::Session::readBytes_scan_tunnel(const u8** data) {
    if (m_relayWatch.Found()) return HoldRestFromCopy(data);
    // A large body goes on in the kernel once the caller offers its socket:
    // what the ring holds beyond the held-back part goes out first, without
    // reading more, so that the held part fits into the send pipe.
    if (KernelRelayFits()) {
        if (m_held > kHoldBack) {
            const u32 count = Min(m_held - kHoldBack, ContiguousHeld());
            ServeHeld("readBytes_scan_tunnel", count, data);
            return static_cast<i32>(count);
        }
        if (StartKernelRelay()) return readBytes_kernel_relay(data);
    }
    const u32 size = m_ringSize;
    const u32 room0 = static_cast<u32>(headroom);
    u32 r = static_cast<u32>(readPosition);
    u32 w = static_cast<u32>(writePosition);
    for (;;) {
        // Room to read into: after the data up to the end, then from the
        // start up to the caller's chunk header in front of r.
        u32 at = 0, room = 0;
        if (!m_wrapped) {
            if (w < size) {
                at = w;
                room = size - w;
            } else if (r > room0) {
                w = 0;
                m_wrapped = true;
                room = r - room0;
            }
        } else if (r > w + room0) {
            at = w;
            room = r - room0 - w;
        }
        bool ended = client == nullptr;
        if (!ended && room != 0) {
            const u32 got = ReadClient(m_ring, size, at, room, "readBytes_scan_tunnel");
            if (got == 0) {
                ended = true;
            } else {
                Spool(m_ring + at, got);
                w += got;
                m_held += got;
                if (m_relayWatch.Found()) {
                    writePosition = w;
                    return HoldRestFromCopy(data);
                }
                // A body kept in memory for its scan ends with the read that
                // completed it: scanned on this thread, its verdict lets
                // everything held go out together.
                if (m_memorySpool != nullptr && client != nullptr && client->IsEntityComplete())
                    ended = ReadClient(m_ring, size, w, 0, "readBytes_scan_tunnel") == 0;
            }
        }
        writePosition = w;
        u32 count;
        if (ended && m_relayWatch.Finish()) return HoldRestFromCopy(data);
        if (ended) {
            StartFileScan();
            readStep = &Session::readBytes_scan_wait;
            // A verdict in already (the scan ran on this thread) needs no
            // trickle to keep the client waiting, and the bytes beyond the
            // held-back ones wait the moment it took.
            if (m_verdictAtOnce) {
                m_steps.Mark(DownloadSteps::kVerdictSeen);
                return ServeAfterVerdict(data);
            }
            // Bytes beyond the last 64 KiB that the ring's end kept back
            // go out now; else the first trickle.
            const u32 beyond = m_held > kHoldBack ? m_held - kHoldBack : TrickleSize();
            count = Min(beyond, ContiguousHeld());
        } else if (m_held > kHoldBack) {
            count = Min(m_held - kHoldBack, ContiguousHeld());
        } else {
            continue;
        }
        ServeHeld("readBytes_scan_tunnel", count, data);
        Log("scan_tunnel (rpos_new=%u rlen=%u", static_cast<u32>(readPosition), count);
        return static_cast<i32>(count);
    }
}

u32 Cache::Session::ContiguousHeld() const {
    if (m_headLeft != 0) return m_headLeft;
    return m_wrapped ? m_ringSize - static_cast<u32>(readPosition)
                     : static_cast<u32>(writePosition) - static_cast<u32>(readPosition);
}

void Cache::Session::ServeHeld(const char* label, u32 count, const u8** data) {
    if (m_headLeft != 0) {
        if (count > m_headLeft) ThrowBufferRegionError(label, m_headPos, count, m_headPos + m_headLeft);
        CheckRegion(label, m_headPos, count, bufferSize);
        *data = buffer + m_headPos;
        m_headPos += count;
        m_headLeft -= count;
        m_held -= count;
        return;
    }
    u32 r = static_cast<u32>(readPosition);
    CheckRegion(label, r, count, m_ringSize);
    *data = m_ring + r;
    r += count;
    m_held -= count;
    if (m_wrapped && r == m_ringSize) {
        r = 0;
        m_wrapped = false;
    }
    readPosition = r;
}

i32 Cache::Session::ServeAfterVerdict(const u8** data) {
    if (!FinishScan()) return -1;
    const u32 r = static_cast<u32>(readPosition);
    const u32 contiguous = ContiguousHeld();
    readStep = &Session::readBytes_buffer;
    if (m_headLeft != 0) {
        // The rest of the head; the buffer step then serves the ring, which
        // has not wrapped while the head was unserved.
        ServeHeld("scan_wait", contiguous, data);
        Log("scan_wait (rpos_new=%u rlen=%u", static_cast<u32>(readPosition), contiguous);
        return static_cast<i32>(contiguous);
    }
    CheckRegion("scan_wait", r, contiguous, m_ringSize);
    *data = m_ring + r;
    if (m_wrapped) {
        readPosition = 0;
        m_wrapped = false;
    } else {
        readPosition = 0;
        writePosition = 0;
    }
    m_held -= contiguous;
    Log("scan_wait (rpos_new=%u rlen=%u", static_cast<u32>(readPosition), contiguous);
    return static_cast<i32>(contiguous);
}

i32 Cache::Session::readBytes_scan_wait(const u8** data) {
    // Only the last 64 KiB wait for the verdict.
    if (m_held > kHoldBack) {
        const u32 count = Min(m_held - kHoldBack, ContiguousHeld());
        ServeHeld("scan_wait", count, data);
        Log("scan_wait (rpos_new=%u rlen=%u", static_cast<u32>(readPosition), count);
        return static_cast<i32>(count);
    }
    if (WaitForScan()) return ServeAfterVerdict(data);
    const u32 contiguous = ContiguousHeld();
    if (m_held <= kAbortHeld) throw FX_NetworkError(this, "Scanner-Timeout failed, transfer aborted");
    const u32 count = Min(TrickleSize(), contiguous);
    ServeHeld("scan_wait", count, data);
    Log("scanResponse timeout (passed=%u)\n", GetTickMs() - m_waitStart);
    Log("scan_wait (rpos_new=%u rlen=%u", static_cast<u32>(readPosition), count);
    return static_cast<i32>(count);
}

i32 Cache::Session::readBytes_scan_paranoid_tunnel(const u8** data) {
    const u32 size = static_cast<u32>(bufferSize);
    for (;;) {
        const u32 start = GetTickMs();
        const u32 interval = SendInterval();
        while (client != nullptr) {
            CheckRegion("readBytes_scan_paranoid_tunnel[1]", 0, size, bufferSize);
            const u32 got = client->ReadEntity(buffer, size);
            if (got == 0) {
                closePC();
                break;
            }
            // The body lives only in the file from here on: a piece that
            // cannot be kept ends the transfer.
            if (!Spool(buffer, got)) throw FX_NetworkError(this, "Cannot write temporary file");
            writePosition += got;
            if (GetTickMs() - start >= interval) break;
        }
        // A body that has arrived waits for its verdict before any trickle.
        if (client == nullptr) {
            StartFileScan();
            readStep = &Session::readBytes_scan_paranoid_wait;
            return readBytes_scan_paranoid_wait(data);
        }
        const u32 count = PreVerdictTrickle();
        if (count == 0) continue;
        const i32 n = ServeFromFile(count, data, "readBytes_scan_paranoid_tunnel[2]");
        Log("scan_paranoid_tunnel (wpos_new=%llu rlen=%u", static_cast<unsigned long long>(writePosition), count);
        return n;
    }
}

i32 Cache::Session::readBytes_scan_paranoid_wait(const u8** data) {
    for (;;) {
        if (WaitForScan()) {
            if (!FinishScan()) return -1;
            readStep = &Session::readBytes_scan_paranoid_flush;
            // A reused spool file has no name to move.
            if (!m_spoolFileReused) {
                FString_G flushName;
                flushName.AssignFString(tempFileName);
                flushName.AppendCString("flush");
                if (tempFile.Rename(flushName.CStr(), true))
                    tempFileName.AssignFString(flushName);
                else
                    g_zvlogGlobal.Print(LOGT_WARN, "move failed: %s => %s", tempFileName.CStr(), flushName.CStr());
            }
            return readBytes_scan_paranoid_flush(data);
        }
        if (ScanWaitExpired()) {
            if (scanState == kScanStateInfected) return -1;
            readStep = &Session::readBytes_scan_paranoid_flush;
            return readBytes_scan_paranoid_flush(data);
        }
        Log("scanResponse timeout (passed=%u)\n", GetTickMs() - m_waitStart);
        const u32 count = PreVerdictTrickle();
        if (count != 0) return ServeFromFile(count, data, "readBytes_scan_paranoid_wait");
    }
}

i32 Cache::Session::readBytes_scan_paranoid_flush(const u8** data) {
    const u32 count = Min(writePosition - readPosition, static_cast<u32>(bufferSize));
    if (count == 0) {
        *data = buffer;
        return 0;
    }
    const i32 n = ServeFromFile(count, data, "readBytes_scan_paranoid_flush");
    Log("scan_paranoid_flush (rpos=%llu rlen=%u", static_cast<unsigned long long>(readPosition), count);
    return n;
}
