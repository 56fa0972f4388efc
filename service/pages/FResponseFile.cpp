// Parsing response files into items, and what each item produces.

#include "service/pages/FResponseFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "net/httpproto/HttpTables.h"
#include "service/pages/FResponseReader.h"

namespace {

enum ConditionalKind : i32 { kOpens = 0, kCloses = 1 };

struct Marker {
    const char* text;
    u32 length;
    i32 kind;
};
// An opening marker stops after its name, so a section is written as an HTML comment closed by
// "-->". The markers produce no bytes, which makes the content between them ordinary page text
// when it is shown.
const Marker kMarkers[] = {
    {"<!--ELEVATE_PRIVILEGES", 22, kOpens},
    {"<!--QUARANTINE_STORE", 20, kOpens},
    {"-->", 3, kCloses},
};

// Follows the 13 bytes of the status item, so it starts with the reason phrase. The empty line is
// left to headerEnd.
const char kFallbackHeader[] = "Service unavailable\r\nContent-Type: text/plain\r\n";

// Copies the item's bytes from the reader's offset.
u32 CopyFrom(const char* data, u32 length, u32 offset, u8* out, u32 space) {
    if (offset >= length) return 0;
    u32 n = length - offset < space ? length - offset : space;
    std::memcpy(out, data + offset, n);
    return n;
}

// Position of the first case-insensitive occurrence of needle in
// [data, data + length); -1 when absent.
i64 FindNoCase(const char* data, u32 length, const char* needle, u32 nlen) {
    if (nlen > length) return -1;
    for (u32 i = 0; i + nlen <= length; ++i) {
        if (strncasecmp(data + i, needle, nlen) == 0) return i;
    }
    return -1;
}

}  // namespace

class FResponseFile::text : public FResponseFile::item {
public:
    using item::item;
    u32 produce(u8* out, u32 space, FResponseReader& r) const override {
        // A count of 0 makes the reader go on to the next item, which is how a hidden section
        // drops out.
        if (r.m_skipping) return 0;
        return CopyFrom(data, length, r.m_offset, out, space);
    }
};

// The value is built anew on each call and m_offset picks the part still to be sent. A 10-byte
// value read with 4 bytes of space asks the callback three times (4, 4 and 2 bytes), so the
// callback must give the same text each time.
class FResponseFile::var : public FResponseFile::item {
public:
    using item::item;
    u32 produce(u8* out, u32 space, FResponseReader& r) const override {
        if (r.m_skipping) return 0;
        FString& value = r.m_value;
        value.CutRight(value.Length());
        int known = r.m_callback ? r.m_callback(r.m_context, data, length, value) : FResponseReader::kVarUnknown;
        if (known == FResponseReader::kVarUnknown) {
            // Written back as it stands in the file, with its percent signs.
            value.CutRight(value.Length());
            value.AppendChar('%');
            value.Append(data, length);
            value.AppendChar('%');
        } else if (known != FResponseReader::kVarRaw) {
            // The position decides the escaping: the attribute escaper applies until headerEnd
            // clears m_inHeader, then bodyEscaper, where null leaves the value as it is.
            const FStringReplacer* escaper = r.m_inHeader ? &g_htmlAttributeEscaper : r.bodyEscaper;
            if (escaper) value.ApplyReplacer(*escaper);
        }
        return CopyFrom(reinterpret_cast<const char*>(value.Data()), value.Length(), r.m_offset, out, space);
    }
};

// Takes the place of the file's own 13 status bytes, so the version follows the reader:
// httpVersion 0x0100 gives "HTTP/1.0" and 0x0101 gives "HTTP/1.1". The buffer has no terminating
// zero.
class FResponseFile::headerStatus : public FResponseFile::item {
public:
    using item::item;
    u32 produce(u8* out, u32 space, FResponseReader& r) const override {
        char line[13];
        std::memcpy(line, "HTTP/1.1 000 ", 13);
        line[5] = (r.httpVersion >> 8) != 0 ? '1' : '0';
        line[7] = (r.httpVersion & 0xFF) != 0 ? '1' : '0';
        line[9] = static_cast<char>('0' + word / 100 % 10);
        line[10] = static_cast<char>('0' + word / 10 % 10);
        line[11] = static_cast<char>('0' + word % 10);
        return CopyFrom(line, 13, r.m_offset, out, space);
    }
};

class FResponseFile::headerEnd : public FResponseFile::item {
public:
    using item::item;
    u32 produce(u8* out, u32 space, FResponseReader& r) const override {
        // If the header's last bytes filled the buffer exactly, the reader asks this item again;
        // the cleared flag then ends it.
        if (!r.m_inHeader) return 0;
        FString& h = r.headerText;
        // Only the first call completes the text; later calls go on sending the same bytes from
        // the offset.
        if (r.m_offset == 0) {
            // The inserted lines must end the header with an empty line; the
            // file's own last header line already ended with its line break.
            u32 n = h.Length();
            if (n != 0 && h.Data()[n - 1] != '\n') h.Append("\r\n", 2);
            n = h.Length();
            // The text is now empty or ends in a line break. "A: 1\r\n" has "1" third from the end
            // and gets the empty line, while "A: 1\r\n\r\n" has "\n" there and stays as it is.
            if (n == 0 || n < 3 || h.Data()[n - 3] != '\n') h.Append("\r\n", 2);
        }
        u32 produced = CopyFrom(reinterpret_cast<const char*>(h.Data()), h.Length(), r.m_offset, out, space);
        // Once everything is out, headerEndPos marks the first body position inside the caller's
        // buffer, and variables from here on count as body.
        if (r.m_offset + produced >= h.Length()) {
            r.headerEndPos = out + produced;
            h.Empty();
            r.m_inHeader = false;
        }
        return produced;
    }
};

// Produces nothing but switches m_skipping, which text and var items obey. It is a single flag, so
// sections do not nest.
class FResponseFile::conditional : public FResponseFile::item {
public:
    using item::item;
    u32 produce(u8*, u32, FResponseReader& r) const override {
        if (word == kCloses)
            r.m_skipping = false;
        else if (!r.showConditional)
            r.m_skipping = true;
        return 0;
    }
};

FResponseFile::~FResponseFile() { Free(); }

// Brings the object back to its empty state, before each load as well as after a failed one.
void FResponseFile::Free() {
    while (m_items) {
        item* next = m_items->next;
        delete m_items;
        m_items = next;
    }
    std::free(m_data);
    m_data = nullptr;
    m_length = 0;
    m_hasHeader = false;
}

bool FResponseFile::LoadFile(const char* path, FString& error, bool bodyOnly) {
    Free();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error.Format("response-file '%s': Failed to open", path);
        return false;
    }
    struct stat st;
    // Only a regular file has a size that can be relied on for the allocation and the read loop
    // below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error.Format("response-file '%s': Failed to open", path);
        return false;
    }
    // Lengths are kept in 32 bits, so larger sizes are refused before the cast below would cut
    // them. The extra byte is for the zero.
    if (static_cast<u64>(st.st_size) >= 0xFFFFFFFFull ||
        (m_data = static_cast<char*>(std::malloc(static_cast<size_t>(st.st_size) + 1))) == nullptr) {
        close(fd);
        error.Format("response-file '%s': Out of memory", path);
        return false;
    }
    u32 want = static_cast<u32>(st.st_size);
    u32 got = 0;
    while (got < want) {
        ssize_t n = read(fd, m_data + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        // A file that shrank after fstat, or a read error, ends the loop early and is reported
        // through got != want.
        if (n <= 0) break;
        got += static_cast<u32>(n);
    }
    close(fd);
    if (got != want) {
        Free();
        error.Format("response-file '%s': Unexpected end of file", path);
        return false;
    }
    m_data[want] = 0;
    m_length = want;
    if (!Parse(bodyOnly)) {
        Free();
        error.Format("response-file '%s': Out of memory", path);
        return false;
    }
    return true;
}

bool FResponseFile::LoadString(const char* source, u32 length, FString& error, bool bodyOnly) {
    Free();
    // Widened to 64 bits so that adding 1 to the largest length cannot wrap to 0.
    m_data = static_cast<char*>(std::malloc(u64{length} + 1));
    if (!m_data) {
        error.Format("string-template 0x%p: Out of memory", static_cast<const void*>(source));
        return false;
    }
    std::memcpy(m_data, source, length);
    m_data[length] = 0;
    m_length = length;
    if (!Parse(bodyOnly)) {
        Free();
        error.Format("string-template 0x%p: Out of memory", static_cast<const void*>(source));
        return false;
    }
    return true;
}

bool FResponseFile::Parse(bool bodyOnly) {
    // Skips a UTF-8 byte order mark, which would otherwise hide the status line from ParseHeader.
    u32 start = 0;
    if (m_length >= 3 && static_cast<u8>(m_data[0]) == 0xEF && static_cast<u8>(m_data[1]) == 0xBB &&
        static_cast<u8>(m_data[2]) == 0xBF)
        start = 3;
    // ParseVariables must run first: it builds the list that the other passes split, and it alone
    // moves bytes within m_data.
    if (!ParseVariables(start)) return false;
    if (!bodyOnly && !ParseHeader()) return false;
    return ParseConditionals();
}

bool FResponseFile::ParseVariables(u32 start) {
    item** tail = &m_items;
    auto add = [&](item* made) {
        if (!made) return false;
        *tail = made;
        tail = &made->next;
        return true;
    };
    u32 textStart = start;
    u32 scan = start;
    for (;;) {
        char* pct = static_cast<char*>(std::memchr(m_data + scan, '%', m_length - scan));
        if (!pct) break;
        u32 p = static_cast<u32>(pct - m_data);
        // Items made so far end before p, so moving the later bytes leaves their pointers right.
        // textStart stays put and the kept "%" joins the running text: "50%% off" becomes "50%
        // off".
        if (p + 1 < m_length && m_data[p + 1] == '%') {
            // "%%" is one literal "%": close the gap and go on behind it.
            std::memmove(m_data + p + 1, m_data + p + 2, m_length - p - 2);
            --m_length;
            m_data[m_length] = 0;
            scan = p + 1;
            continue;
        }
        // The next "%" closes the name whatever lies between: in "5% of %X%" the name is " of ". A
        // literal percent sign ahead of a variable must therefore be doubled.
        char* close = p + 1 < m_length ? static_cast<char*>(std::memchr(m_data + p + 1, '%', m_length - p - 1)) : nullptr;
        if (!close) break;  // a lone "%" is text
        u32 q = static_cast<u32>(close - m_data);
        if (p > textStart && !add(new (std::nothrow) text(m_data + textStart, p - textStart))) return false;
        if (!add(new (std::nothrow) var(m_data + p + 1, q - p - 1))) return false;
        textStart = q + 1;
        scan = q + 1;
    }
    if (textStart < m_length && !add(new (std::nothrow) text(m_data + textStart, m_length - textStart))) return false;
    return true;
}

bool FResponseFile::ParseHeader() {
    // Set for the fallback too, since its items also form a header.
    m_hasHeader = true;
    // "HTTP/x.y NNN " and a blank line behind the status line.
    item* first = m_items;
    // The whole "HTTP/1.1 404 " must lie in the first text item; a variable inside those 13 bytes
    // makes the check fail.
    bool statusLine = first && dynamic_cast<text*>(first) && first->length >= 13 &&
                      std::memcmp(first->data, "HTTP/", 5) == 0 && first->data[6] == '.' && first->data[8] == ' ';
    item** endLink = nullptr;
    u32 endOffset = 0;
    u32 endLength = 0;
    if (statusLine) {
        for (item** link = &m_items; *link && !endLink; link = &(*link)->next) {
            item* it = *link;
            if (!dynamic_cast<text*>(it)) continue;
            u32 from = it == first ? 13 : 0;
            for (u32 i = from; i + 1 < it->length; ++i) {
                if (it->data[i] != '\n') continue;
                if (it->data[i + 1] == '\n') {
                    // The break that ends the last header line stays in the text; only the empty
                    // line itself, "\n" or "\r\n", is handed to headerEnd.
                    endLink = link, endOffset = i + 1, endLength = 1;
                    break;
                }
                if (it->data[i + 1] == '\r' && i + 2 < it->length && it->data[i + 2] == '\n') {
                    endLink = link, endOffset = i + 1, endLength = 2;
                    break;
                }
            }
        }
    }
    // Without a usable header the parsed items stay as they are and become the body behind three
    // new items.
    if (!endLink) {
        item* status = new (std::nothrow) headerStatus(m_data, 0, 503);
        item* reason = new (std::nothrow) text(kFallbackHeader, sizeof kFallbackHeader - 1);
        item* end = new (std::nothrow) headerEnd(m_data, 0);
        if (!status || !reason || !end) {
            delete status;
            delete reason;
            delete end;
            return false;
        }
        status->next = reason;
        reason->next = end;
        end->next = m_items;
        m_items = status;
        return true;
    }
    // The end is split off before the status line, because splitting at offset 0 deletes the first
    // item and would leave endLink and endOffset stale. endOffset is at least 1, so this split
    // only shortens its item and first stays readable.
    if (!Split(endLink, endOffset, endLength, new (std::nothrow) headerEnd(nullptr, 0))) return false;
    i32 code = 0;
    // Builds the code digit by digit: "404" runs 4, 40, 404.
    for (u32 i = 9; i < 12 && first->data[i] >= '0' && first->data[i] <= '9'; ++i) code = code * 10 + (first->data[i] - '0');
    return Split(&m_items, 0, 13, new (std::nothrow) headerStatus(nullptr, 0, code)) != nullptr;
}

bool FResponseFile::ParseConditionals() {
    bool inside = false;
    for (item** link = &m_items; *link;) {
        item* it = *link;
        if (!dynamic_cast<text*>(it)) {
            link = &it->next;
            continue;
        }
        i64 at = -1;
        const Marker* found = nullptr;
        for (const Marker& m : kMarkers) {
            // Outside a section only openers are looked for, inside only "-->", so the end of an
            // ordinary HTML comment stays text. The state carries over from item to item, which
            // lets a section contain variables.
            if ((m.kind == kCloses) != inside) continue;
            at = FindNoCase(it->data, it->length, m.text, m.length);
            if (at >= 0) {
                found = &m;
                break;
            }
        }
        if (!found) {
            link = &it->next;
            continue;
        }
        item* made = new (std::nothrow) conditional(nullptr, 0, found->kind);
        if (!made) return false;
        // The search goes on in the text behind the marker.
        if (!Split(link, static_cast<u32>(at), found->length, made)) return false;
        inside = !inside;
        link = &made->next;
    }
    return true;
}

// Takes ownership of made and accepts null, so callers can pass a failed allocation straight in.
// With offset 20 and length 2 in a 30-byte item, it keeps 20 bytes, made covers 2 and the rest 8.
FResponseFile::item* FResponseFile::Split(item** link, u32 offset, u32 length, item* made) {
    if (!made) return nullptr;
    item* it = *link;
    made->data = it->data + offset;
    made->length = length;
    u32 restStart = offset + length;
    if (restStart < it->length) {
        // Allocated before any link changes, so a failure leaves the list intact.
        item* rest = new (std::nothrow) text(it->data + restStart, it->length - restStart);
        if (!rest) {
            delete made;
            return nullptr;
        }
        rest->next = it->next;
        made->next = rest;
    } else {
        made->next = it->next;
    }
    // With nothing in front, made replaces the item, and pointers to the old one are dead
    // afterwards.
    if (offset == 0) {
        *link = made;
        delete it;
    } else {
        it->length = offset;
        it->next = made;
    }
    return made;
}
