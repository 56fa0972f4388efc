// The response base, fixed in-memory data and template pages.

#include "webproxy/HTTPresponse.h"

#include <cstring>

#include "core/text/MimeTypes.h"
#include "webproxy/HTTPgw.h"

namespace {

// Fills the gateway's send buffer with response pieces, one for each Read call. The base gathers
// extra header lines, joins them into the header text and remembers how much of it has been copied
// out. Static builds that text on its first Read, then fills the space behind it with data until
// none is left. Template and DCForm share ReadPage, which hands the extra lines to a page reader
// that renders the piece. Both paths empty the extra lines on the first Read, so lines added later
// miss the header.
const char kNoCacheLines[] = "Pragma: no-cache\r\nCache-Control: no-cache, no-store\r\n";

}  // namespace

// --- Base ---

HTTPresponse::HTTPresponse(HTTPgw* owner, u8* buffer, u64 entity)
    : gateway(owner), sendBuffer(buffer != nullptr ? buffer : owner->sendBuffer), hasEntity(entity) {}

HTTPresponse::~HTTPresponse() = default;

// Only valueFormat is interpreted as a format; name is copied as it stands. For example, ("Age",
// "%u", 5) appends "Age: 5\r\n".
void HTTPresponse::AddHeader(const char* name, const char* valueFormat, ...) {
    extraHeaders.AppendCString(name);
    extraHeaders.Append(": ", 2);
    va_list args;
    va_start(args, valueFormat);
    extraHeaders.AppendFormatV(valueFormat, args);
    va_end(args);
    extraHeaders.Append("\r\n", 2);
}

const char* HTTPresponse::ContentTypeOf(const char* fileName) {
    if (fileName == nullptr || std::strrchr(fileName, '.') == nullptr) return "application/octet-stream";
    return GetMimeTypeByExtension(fileName);
}

u32 HTTPresponse::RequestVersion() const { return gateway != nullptr ? gateway->httpVersion : 0x101; }

// Each line in lines must bring its own "\r\n", because the last append here adds only the blank
// line that ends the header.
void HTTPresponse::BeginHeader(const char* lines, const char* status) {
    m_head.AssignCStr("HTTP/1.1 ");
    m_head.AppendCString(status);
    m_head.Append("\r\n", 2);
    m_head.AppendCString(lines);
    m_head.Append(extraHeaders.Data(), extraHeaders.Length());
    m_head.Append("\r\n", 2);
    extraHeaders.CutRight(extraHeaders.Length());
    m_headSent = 0;
}

// A header longer than space is spread over several calls: 20000 bytes with a space of 16375 go
// out as 16375 and then 3625, and headerEnd is set only by the second call.
u32 HTTPresponse::PutHeader(u8* out, u32 space) {
    u32 left = m_head.Length() - m_headSent;
    if (left == 0) return 0;
    u32 n = left < space ? left : space;
    std::memcpy(out, m_head.Data() + m_headSent, n);
    m_headSent += n;
    if (m_headSent == m_head.Length()) {
        headerEnd = out + n;
        m_head.Empty();
        m_headSent = 0;
    }
    return n;
}

// --- Static ---

HTTPresponse::Static::Static(const char* fileName, const u8* dataStart, const u8* dataEnd, HTTPgw* owner)
    : Static(fileName, dataStart, dataEnd, owner, nullptr) {}

// An end before the start is treated as empty data, so the unsigned count of remaining bytes in
// Read cannot wrap.
HTTPresponse::Static::Static(const char* fileName, const u8* dataStart, const u8* dataEnd, HTTPgw* owner,
                             u8* buffer)
    : HTTPresponse(owner, buffer, 1),
      m_contentType(ContentTypeOf(fileName)),
      m_start(dataStart),
      m_end(dataEnd < dataStart ? dataStart : dataEnd) {}

void HTTPresponse::Static::SetNotModified() {
    m_notModified = true;
    hasEntity = 0;
    // With no data left, the content length is 0 and Read copies no body behind the header.
    m_start = m_end;
}

i32 HTTPresponse::Static::Read(const u8*& piece) {
    headerEnd = nullptr;
    u8* out = sendBuffer + kPieceOffset;
    if (m_contentType != nullptr && m_notModified) {
        BeginHeader("", "304 Not Modified");
        m_contentType = nullptr;
    } else if (m_contentType != nullptr) {
        FString lines;
        // GetContentLength counts the bytes still unsent, so it must be asked before m_start
        // advances.
        lines.Format("Content-Type: %s\r\nContent-Length: %llu\r\n", m_contentType,
                     static_cast<unsigned long long>(GetContentLength()));
        BeginHeader(lines.CStr());
        m_contentType = nullptr;
    }
    u32 n = PutHeader(out, kMaxPiece);
    u32 room = kMaxPiece - n;
    u64 left = static_cast<u64>(m_end - m_start);
    // Data shares the first piece with the header: after a 120-byte header, 20000 bytes go out as
    // 16255, then 3745, and the next call returns 0.
    u32 take = left < room ? static_cast<u32>(left) : room;
    if (take != 0) {
        std::memcpy(out + n, m_start, take);
        m_start += take;
        n += take;
    }
    piece = out;
    return static_cast<i32>(n);
}

// --- Template ---

HTTPresponse::Template::Template(const FResponseFile& file, FResponseReader::Callback callback, HTTPgw* owner)
    : Template(file, callback, owner, owner, nullptr) {}

// context goes to the callback only; the send buffer and the request's version do not depend on
// it.
HTTPresponse::Template::Template(const FResponseFile& file, FResponseReader::Callback callback, void* context,
                                 HTTPgw* owner, u8* buffer)
    : HTTPresponse(owner, buffer, 1), m_reader(new FResponseReader(callback, context, file)) {
    m_reader->httpVersion = RequestVersion();
}

HTTPresponse::Template::Template(FResponseReader* reader, HTTPgw* owner)
    : HTTPresponse(owner, nullptr, 1), m_reader(reader) {
    m_reader->httpVersion = RequestVersion();
}

HTTPresponse::Template::~Template() { delete m_reader; }

// Template pages and the form: the extra header lines and the no-cache lines
// go into the reader's header text on the first call, then the reader
// renders up to one piece into the send buffer.
namespace {

i32 ReadPage(FResponseReader& reader, FString& extraHeaders, bool& started, u8* sendBuffer,
             const u8*& headerEnd, const u8*& piece) {
    if (!started) {
        reader.headerText.Append(extraHeaders.Data(), extraHeaders.Length());
        extraHeaders.CutRight(extraHeaders.Length());
        // The size is reduced by one to leave out the terminating zero.
        reader.headerText.Append(kNoCacheLines, sizeof kNoCacheLines - 1);
        started = true;
    }
    u8* out = sendBuffer + HTTPresponse::kPieceOffset;
    u32 n = reader.Read(out, HTTPresponse::kMaxPiece);
    // The reader tracks its own header end, so its value is copied after each call.
    headerEnd = reader.headerEndPos;
    piece = out;
    return static_cast<i32>(n);
}

}  // namespace

i32 HTTPresponse::Template::Read(const u8*& piece) {
    return ReadPage(*m_reader, extraHeaders, m_started, sendBuffer, headerEnd, piece);
}

i32 HTTPresponse::DCForm::Read(const u8*& piece) {
    return ReadPage(m_reader, extraHeaders, m_started, sendBuffer, headerEnd, piece);
}
