// FTPclient: handing out a resource: the bytes of a file or raw listing, or
// the records of a parsed listing (a message record, the ".." record, then
// one FtpDirEntry per listed entry).

#include "service/upstream/FTPclient.h"
#include "service/upstream/NetworkErrorFormat.h"

#include <time.h>

#include <cstring>

namespace {

// Record size of an entry named name (length bytes).
constexpr u32 EntrySize(u32 length) { return 23 + length; }

}  // namespace

int FTPclient::parseDirectoryEntry(FtpDirEntry* record, const char* line, u32 length) {
    return ParseFtpDirectoryEntry(record, line, length, static_cast<i64>(time(nullptr)), &m_log);
}

void FTPclient::BreakOff(const char* what, const FX_NetworkError& error) {
    m_log.Log("Error on %s connection after %llu bytes: %s, transfer cut", what,
              static_cast<unsigned long long>(m_bytesDone), error.GetText() ? error.GetText() : "");
    m_entityState = kEntityCut;
    m_doNotReuse = true;
}

u32 FTPclient::ReadEntity(void* buffer, u32 length) {
    u8* out = static_cast<u8*>(buffer);
    if (m_resourceType != kResourceStream && m_resourceType != kResourceListing) {
        ThrowNetworkErrorFormat(this, "invalid resourceType %d", static_cast<int>(m_resourceType));
    }
    if (m_resourceType == kResourceListing && m_listingState == 0) {
        // The message record: its length (host order), then the text, cut to
        // what the caller's buffer holds.
        if (length < 4) ThrowNetworkErrorFormat(this, "assert failed: len(%d)>=de->Esize(%d)", static_cast<int>(length), 4);
        u32 size = m_listingMessage.Length();
        if (size > kMaxListingMessage) size = kMaxListingMessage;
        if (size > length - 4) size = length - 4;
        memcpy(out, &size, 4);
        memcpy(out + 4, m_listingMessage.Data(), size);
        m_listingState = 1;
        return size + 4;
    }
    if (m_resourceType == kResourceListing && m_listingState == 1) {
        if (length < EntrySize(2)) {
            ThrowNetworkErrorFormat(this, "assert failed: len(%d)>=de->Esize(%d)", static_cast<int>(length), int{EntrySize(2)});
        }
        FtpDirEntry parent{};
        parent.Esize = EntrySize(2);
        parent.type = kFtpDirectory;
        memcpy(parent.name, "..", 2);
        memcpy(out, &parent, parent.Esize);
        m_listingState = 2;
        return parent.Esize;
    }

    if (m_entityState == kEntityCut) return 0;  // the server's later reply does not mend a cut
    for (;;) {
        i32 waited = WaitData();
        if (waited == 0 && m_holdingLast && !m_overrun && length != 0) {
            m_holdingLast = false;
            out[0] = m_heldLast;
            return 1;
        }
        if (waited == 0) {
            m_holdingLast = false;
            m_entityState = m_overrun ? kEntityCut : kEntityDone;
            return 0;
        }
        if (waited < 0) {
            m_holdingLast = false;
            m_entityState = kEntityCut;
            return 0;
        }
        if (m_resourceType == kResourceStream) {
            // A web proxy answer announced m_contentLength bytes (its
            // Content-Length): no more are handed out. One byte beyond them
            // is read to learn that the server sends more (a file that grew
            // since its listing, or a lying server); the transfer then
            // counts as cut.
            const bool capped = m_lengthFrames && m_contentLength >= 0;
            const i64 remaining = capped && m_bytesDone < m_contentLength ? m_contentLength - m_bytesDone : 0;
            u32 want = length;
            if (capped && remaining < want) want = static_cast<u32>(remaining + 1);
            u32 count = 0;
            try {
                count = dataSocket->Read(buffer, want);
            } catch (const FX_NetworkError& error) {
                // The server closes the data connection at the file's end.
                CloseData();
                if (!error.IsClosedByPeer() && (m_contentLength < 0 || m_bytesDone < m_contentLength)) {
                    // A reset or a time-out is no end of the file, whatever
                    // the server replies after it.
                    BreakOff("data", error);
                    return 0;
                }
                if (m_contentLength < 0 || m_bytesDone >= m_contentLength) {
                    m_log.Log("Received close on data-connection after %llu bytes",
                              static_cast<unsigned long long>(m_bytesDone));
                    if (m_contentLength < 0) m_contentLength = m_bytesDone;
                    continue;
                }
                // Short of the announced length: a cut, whatever the server
                // replies after it.
                m_entityState = kEntityCut;
                m_doNotReuse = true;
                ThrowNetworkErrorFormat(this, "Error on data connection after %llu of %llu bytes: %s",
                            static_cast<unsigned long long>(m_bytesDone),
                            static_cast<unsigned long long>(m_contentLength), error.GetText() ? error.GetText() : "");
            }
            if (capped && static_cast<i64>(count) > remaining) {
                m_log.Log("Server sent more than the %lld bytes announced: transfer cut",
                          static_cast<long long>(m_contentLength));
                m_overrun = true;
                // The last announced bytes are not handed out: an answer
                // framed by the announced length must not reach its end, or
                // its client takes the cut file for whole.
                count = 0;
                CloseData();
            }
            m_bytesDone += count;
            if (capped && count != 0 && m_bytesDone == m_contentLength) {
                // A server may pause at the announced length and then send
                // more: the answer framed by that length must not reach its
                // end before the server's close shows the file ends there.
                m_heldLast = out[count - 1];
                m_holdingLast = true;
                --count;
                if (count == 0) continue;
            }
            if (count == 0 && m_overrun) continue;  // nothing left to hand out: the end follows
            return count;
        }

        // A parsed listing: one record per listed entry.
        char* end = nullptr;
        const char* line = nullptr;
        try {
            line = m_listingReader->ReadUntilChar('\n', &end);
        } catch (const FX_NetworkError& error) {
            // The end of the listing (a last line without its line end is
            // dropped with it); a reset or a time-out cuts it.
            delete m_listingReader;
            m_listingReader = nullptr;
            CloseData();
            if (!error.IsClosedByPeer()) {
                BreakOff("listing", error);
                return 0;
            }
            continue;
        }
        u32 lineLength = static_cast<u32>(end - line);
        m_bytesDone += lineLength;
        FtpDirEntry entry;
        memset(&entry, 0, sizeof entry);
        int parsed = parseDirectoryEntry(&entry, line, lineLength);
        m_listingReader->ReadUntilChar('\n');  // consume the line
        if (!parsed || entry.Esize == 0) continue;
        if (entry.Esize == EntrySize(1) && entry.name[0] == '.') continue;
        if (entry.Esize == EntrySize(2) && entry.name[0] == '.' && entry.name[1] == '.') continue;
        if (entry.Esize > length) {
            ThrowNetworkErrorFormat(this, "assert failed: len(%d)>=de->Esize(%d)", static_cast<int>(length),
                        static_cast<int>(entry.Esize));
        }
        memcpy(out, &entry, entry.Esize);
        return entry.Esize;
    }
}
