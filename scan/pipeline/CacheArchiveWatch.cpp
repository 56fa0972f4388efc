// Cache::Session: the relay of a body whose head begins no type the engine
// knows, watching for an archive that starts further on. What comes before
// the archive goes out as it arrives; from the archive's first byte on the
// body is held back and scanned like a held archive. The last bytes of each
// piece wait for the next one, so that a header cut by a piece's end is
// judged whole.

#include <cstring>

#include "scan/pipeline/CacheSession.h"
#include "scan/scanner/Scanner.h"
#include "unpack/frame/ArchiveStartSearch.h"

i32 Cache::Session::WatchTunnel(const u8** data) {
    // What the last call served leaves the buffer.
    if (readPosition != 0) {
        const u64 left = writePosition - readPosition;
        CheckRegion("readBytes_tunnel", static_cast<i64>(readPosition), static_cast<i64>(left), bufferSize);
        memmove(buffer, buffer + readPosition, left);
        m_watchOffset += readPosition;
        writePosition = left;
        readPosition = 0;
    }
    if (m_archiveAhead) return HoldFromArchive(data);
    const u32 size = static_cast<u32>(bufferSize);
    for (;;) {
        bool ended = client == nullptr;
        if (!ended && writePosition < size) {
            const u32 got = ReadClient(buffer, size, writePosition, size - static_cast<u32>(writePosition),
                                        "readBytes_tunnel");
            if (got == 0)
                ended = true;
            else
                writePosition += got;
        }
        const u32 n = static_cast<u32>(writePosition);
        u32 at = n;
        ArchiveStartResult found = FindArchiveStart(buffer, n, m_watchOffset, ended, &at);
        // A header that needs more than the buffer holds is taken for an
        // archive: the scan decides.
        if (found == kArchiveStartUndecided && at == 0 && n == size) found = kArchiveStartFound;
        u32 serve = found == kArchiveStartNone ? n : at;
        if (found != kArchiveStartFound && !ended) {
            const u32 judged = n > kArchiveSearchCarry ? n - kArchiveSearchCarry : 0;
            if (serve > judged) serve = judged;
        }
        if (found == kArchiveStartFound) {
            m_archiveAhead = true;
            Log("archive at byte %llu of a body relayed unscanned: held back from there",
                static_cast<unsigned long long>(m_watchOffset + at));
            if (serve == 0) return HoldFromArchive(data);
        } else if (ended) {
            // The last piece: the buffer step then ends the body.
            readStep = &Session::readBytes_buffer;
            readPosition = 0;
            writePosition = 0;
            *data = buffer;
            Log("tunnel (rpos_new=%u rlen=%u", 0u, n);
            return static_cast<i32>(n);
        }
        if (serve == 0) continue;  // too little to judge yet
        readPosition = serve;
        *data = buffer;
        Log("tunnel (rpos_new=%u rlen=%u", 0u, serve);
        return static_cast<i32>(serve);
    }
}

i32 Cache::Session::HoldFromArchive(const u8** data) {
    m_archiveAhead = false;
    m_watchArchives = false;
    LoadScanSettings();
    Scanner* scanner = ReadyScanner();
    const u32 n = static_cast<u32>(writePosition);
    if (scanner == nullptr || !OpenSpoolFile(buffer, n)) {
        if (RefuseNotScanned(scanner == nullptr ? "scanner not ready" : "has no room for its scan")) return -1;
        Log("no scan for the archive: relayed not scanned");
        readStep = &Session::readBytes_tunnel;
        return readBytes_tunnel(data);
    }
    // The buffer holds the archive's head: what of it may trickle out.
    LimitTrickle(true);
    // Positions in the spool file from here on.
    readPosition = 0;
    writePosition = n;
    scanState = kScanStateBuffering;
    readStep = &Session::readBytes_scan_paranoid_tunnel;
    return readBytes_scan_paranoid_tunnel(data);
}
