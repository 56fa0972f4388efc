// Cache::Session: the watch for an archive further into a body relayed with
// its scan. Such a body sends all but its last 64 KiB before the verdict;
// an archive that starts further on would reach the client in full but
// for its end, and unpackers that read the local headers from the start
// extract its members from the cut body. From the archive's start on, the
// body is held back whole as a held archive is.

#include <unistd.h>

#include <cerrno>

#include "scan/pipeline/CacheSession.h"
#include "service/log/FZvLogD.h"

void Cache::Session::StartRelayWatch() {
    m_relayWatched = true;
    m_relayFed = 0;
    // Without the watch's memory nothing further on can be judged: the
    // body is held from its start.
    if (!m_relayWatch.Start()) {
        Log("no memory to watch the body for an archive: held back whole");
        m_relayWatch.Assume(0);
    }
}

void Cache::Session::WatchSpooled(const u8* bytes, u32 count) {
    if (!m_relayWatched) return;
    m_relayFed += count;
    if (!m_relayWatch.IsOn() || m_relayWatch.Found()) return;
    if (m_relayWatch.Feed(bytes, count))
        Log("archive at byte %llu of a body relayed with its scan: held back from there",
            static_cast<unsigned long long>(m_relayWatch.At()));
}

void Cache::Session::WatchSpliced(u32 count) {
    if (!m_relayWatched) return;
    if (!m_relayWatch.IsOn() || m_relayWatch.Found()) {
        m_relayFed += count;
        return;
    }
    // The bytes are in the spool file's pages; the ring is empty while the
    // kernel relays and takes a receive step.
    const i32 fd = tempFile.GetDescriptor();
    u64 at = m_spoolAt - count;
    while (count != 0) {
        const u32 part = count < m_ringSize ? count : m_ringSize;
        const ssize_t n = pread(fd, m_ring, part, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // What cannot be looked at is taken for an archive: held.
            Log("spool file unreadable for the archive watch: held back from byte %llu",
                static_cast<unsigned long long>(at));
            m_relayWatch.Assume(m_relayWatch.ClearUpTo());
            m_relayFed += count;
            return;
        }
        WatchSpooled(m_ring, static_cast<u32>(n));
        at += static_cast<u64>(n);
        count -= static_cast<u32>(n);
    }
}

i32 Cache::Session::HoldRestFromCopy(const u8** data) {
    // The body offset of the first unserved byte: the spool holds the body
    // as sent, all of which the watch saw.
    const u64 served = m_relayFed > m_held ? m_relayFed - m_held : 0;
    const u64 archive = m_relayWatch.At();
    m_relayWatch.Stop();
    if (!OpenRawCopy()) GiveUpBody("Cannot hold back the archive in the body");
    const u32 held = m_held;
    while (m_held != 0) {
        const u32 count = ContiguousHeld();
        const u8* from = nullptr;
        ServeHeld("hold_from_archive", count, &from);
        if (!m_rawCopy.Write(from, count)) GiveUpBody("Cannot hold back the archive in the body");
    }
    // A coded body's archive lies somewhere in what its unserved bytes
    // decode to: none of them goes before the verdict.
    m_trickleLimit = m_decoder == nullptr && !m_spoolFailed && archive > served ? archive - served : 0;
    readPosition = 0;
    writePosition = held;
    m_wrapped = false;
    m_headLeft = 0;
    readStep = &Session::readBytes_scan_paranoid_tunnel;
    return readBytes_scan_paranoid_tunnel(data);
}
