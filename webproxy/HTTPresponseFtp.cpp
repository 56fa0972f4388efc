// HTTPresponse::FTP: the HTML page of an FTP directory listing fetched by the
// download pipeline. The session's body is the FTP client's record stream:
// first the server's message (a u32 length, then the text), then one
// FtpDirEntry per entry (its u32 Esize counts the whole record). Records may
// arrive split over pieces or several in one piece.
//
// Names and messages come from FTP servers: untrusted. Every value is
// escaped before it goes into the page.

#include <cstring>

#include "net/httpproto/HttpDate.h"
#include "net/httpproto/HttpTables.h"
#include "webproxy/HTTPresponse.h"

namespace {

bool NameIs(const char* name, u32 length, const char* want) {
    u32 n = static_cast<u32>(std::strlen(want));
    return n == length && strncasecmp(name, want, n) == 0;
}

// The bytes of a record before the name, and the record length's part that
// is not name.
constexpr u32 kEntryHead = offsetof(FtpDirEntry, name);
constexpr u32 kEsizeOverhead = 23;

u32 ReadU32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

HTTPresponse::FTP::FTP(Cache::Session* session, HTTPgw* owner, const FResponseFile& listingTemplate,
                       const char* directoryPath)
    : CacheSession(session, owner, 1), m_reader(FtpListingVariables, this, listingTemplate) {
    m_reader.httpVersion = RequestVersion();
    m_path.SetCStr(directoryPath);
    std::memset(&m_entry, 0, sizeof m_entry);
    // The first record is the server's message; one that is incomplete or
    // empty counts as no message.
    try {
        if (ReadRecord(true) && m_record.Length() >= 5) {
            m_message.Assign(m_record.Data() + 4, m_record.Length() - 4);
            m_haveMessage = true;
        }
    } catch (const FX_NetworkError& e) {
        LogListingError(e);
        m_bodyEnded = true;
    }
    FtpListingNext();
}

HTTPresponse::FTP::~FTP() = default;

void HTTPresponse::FTP::LogListingError(const FX_NetworkError& e) {
    const char* text = e.GetText() != nullptr ? e.GetText() : "";
    if (e.GetSource() == m_session)
        m_session->Log("Cache-Session-error: %s", text);
    else
        m_session->Log("ProtoClient-error: %s", text);
    // The client is not read again: the session gives it up as unusable when
    // it ends, so a failed connection never goes back to the pool.
}

bool HTTPresponse::FTP::Refill() {
    if (m_bodyEnded) return false;
    const u8* data = nullptr;
    i32 n = m_session->Read(&data);
    if (n <= 0 || data == nullptr) {
        m_bodyEnded = true;
        return false;
    }
    m_pending = data;
    m_pendingLength = static_cast<u32>(n);
    return true;
}

bool HTTPresponse::FTP::ReadRecord(bool firstRecord) {
    m_record.CutRight(m_record.Length());
    u32 need = 4;
    bool sized = false;
    while (m_record.Length() < need) {
        if (m_pendingLength == 0 && !Refill()) return false;
        u32 take = need - m_record.Length();
        if (take > m_pendingLength) take = m_pendingLength;
        m_record.Append(m_pending, take);
        m_pending += take;
        m_pendingLength -= take;
        if (!sized && m_record.Length() == 4) {
            sized = true;
            u32 size = ReadU32(m_record.Data());
            if (firstRecord) {
                if (size > kMaxMessage) return Corrupt();
                need = 4 + size;
            } else {
                // An entry holds at least its fixed part and at most the
                // longest name.
                if (size < kEntryHead || size > kEsizeOverhead + kFtpMaxName) return Corrupt();
                need = size;
            }
        }
    }
    return true;
}

bool HTTPresponse::FTP::Corrupt() {
    m_session->Log("FTP listing: malformed record, listing ends");
    m_bodyEnded = true;
    m_pendingLength = 0;
    return false;
}

bool HTTPresponse::FTP::FtpListingNext() {
    m_haveEntry = false;
    try {
        if (!ReadRecord(false)) return false;
    } catch (const FX_NetworkError& e) {
        LogListingError(e);
        m_bodyEnded = true;
        m_pendingLength = 0;
        return false;
    }
    std::memset(&m_entry, 0, sizeof m_entry);
    u32 size = m_record.Length();
    std::memcpy(&m_entry, m_record.Data(), size < sizeof m_entry ? size : sizeof m_entry);
    m_haveEntry = true;
    return true;
}

u32 HTTPresponse::FTP::EntryNameLength() const {
    if (m_entry.Esize < kEsizeOverhead) return 0;
    u32 n = m_entry.Esize - kEsizeOverhead;
    // The name lies in the record's bytes behind the fixed part.
    u32 inRecord = m_entry.Esize > kEntryHead ? m_entry.Esize - kEntryHead : 0;
    if (n > inRecord) n = inRecord;
    return n > kFtpMaxName ? kFtpMaxName : n;
}

int HTTPresponse::FTP::FtpListingVariables(void* context, const char* name, u32 length, FString& value) {
    FTP* page = static_cast<FTP*>(context);
    const FtpDirEntry& e = page->m_entry;
    bool entry = page->m_haveEntry;
    if (NameIs(name, length, "message")) {
        if (page->m_haveMessage) {
            value.Append(page->m_message.Data(), page->m_message.Length());
            value.ApplyReplacer(g_htmlTextEscaper);
            value.Latin1ToUtf8();
        }
    } else if (NameIs(name, length, "path")) {
        value.Append(page->m_path.Data(), page->m_path.Length());
        value.ApplyReplacer(g_htmlTextEscaper);
    } else if (NameIs(name, length, "loop_start")) {
        page->m_loopMark = page->m_reader.GetMark();
        page->m_haveMark = true;
    } else if (NameIs(name, length, "loop_end")) {
        if (entry && page->FtpListingNext() && page->m_haveMark) page->m_reader.ResumeAfter(page->m_loopMark);
    } else if (!entry) {
        // The entry variables are empty without a current record.
    } else if (NameIs(name, length, "entry_type")) {
        if (e.type == kFtpFile)
            value.AppendCString("FILE");
        else if (e.type == kFtpDirectory)
            value.AppendCString("DIR");
        else if (e.type == kFtpLink)
            value.AppendCString("LINK");
    } else if (NameIs(name, length, "entry_size")) {
        if (e.type == kFtpFile) value.AppendFormat("%10u", e.size);
    } else if (NameIs(name, length, "entry_date")) {
        FormatHttpDate(e.time, value);
    } else if (NameIs(name, length, "entry_name")) {
        value.Append(e.name, page->EntryNameLength());
        value.Latin1ToUtf8();
        value.ApplyReplacer(g_htmlTextEscaper);
    } else if (NameIs(name, length, "entry_fullpath")) {
        // Always a path on this server: a name can never turn the link into
        // another scheme ("javascript:").
        if (page->m_path.IsEmpty() || page->m_path.Data()[0] != '/') value.AppendChar('/');
        value.Append(page->m_path.Data(), page->m_path.Length());
        if (value.Data()[value.Length() - 1] != '/') value.AppendChar('/');
        FString entryName;
        entryName.Append(e.name, page->EntryNameLength());
        entryName.Latin1ToUtf8();
        value.Append(entryName.Data(), entryName.Length());
        value.ApplyReplacer(g_htmlAttributeEscaper);
    }
    return FResponseReader::kVarRaw;
}

i32 HTTPresponse::FTP::Read(const u8*& piece) {
    headerEnd = nullptr;
    if (!m_started) {
        m_reader.headerText.Append(extraHeaders.Data(), extraHeaders.Length());
        extraHeaders.CutRight(extraHeaders.Length());
        m_started = true;
    }
    u8* out = m_buffer + kPieceOffset;
    u32 n = m_reader.Read(out, kMaxPiece);
    headerEnd = m_reader.headerEndPos;
    piece = out;
    return static_cast<i32>(n);
}
