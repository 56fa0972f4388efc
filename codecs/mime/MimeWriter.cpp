// Turns a mail back into text: header folding, part headers with quoted
// parameters, and every body re-encoded from its decoded form. Only the
// first child of a multipart/signed part is copied byte for byte.

#include <cstring>
#include <strings.h>

#include "codecs/mime/CMimeMail.h"
#include "codecs/mime/MimeOutput.h"
#include "core/text/Base64.h"
#include "core/text/CodecChars.h"

namespace {

constexpr u32 kBase64LineBytes = 57;
constexpr u32 kReadPiece = kBase64LineBytes * 64;

// Reads up to count bytes, calling Read until the body ends.
u32 ReadPiece(CMyStream* body, u8* dst, u32 count) {
    u32 total = 0;
    while (total < count) {
        u32 n = body->Read(dst + total, count - total);
        if (n == 0) break;
        total += n;
    }
    return total;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

void WriteBase64Body(CMyStream* body, MimeOutput& out) {
    u8 piece[kReadPiece];
    char line[kBase64LineBytes / 3 * 4 + 1];
    for (;;) {
        u32 n = ReadPiece(body, piece, sizeof piece);
        for (u32 at = 0; at < n; at += kBase64LineBytes) {
            u32 len = n - at < kBase64LineBytes ? n - at : kBase64LineBytes;
            EncodeBase64(piece + at, len, line);
            out.Put(line);
            out.Put("\r\n", 2);
        }
        if (n < sizeof piece) return;
    }
}

void CopyBody(CMyStream* body, MimeOutput& out) {
    u8 piece[1024];
    for (;;) {
        u32 n = ReadPiece(body, piece, sizeof piece);
        out.Put(piece, n);
        if (n < sizeof piece) return;
    }
}

bool QpMustEncode(u8 c) {
    if (c > 127) return true;
    if (c < 32) return c != '\t';
    return (c >= 33 && c <= 36) || c == 41 || c == 61 || c == 64 || (c >= 91 && c <= 94) ||
           c == 96 || c >= 123;
}

void WriteQuotedPrintableBody(CMyStream* body, MimeOutput& out) {
    u8 piece[4096];
    u32 n = ReadPiece(body, piece, sizeof piece);
    u32 at = 0;
    u32 count = 0;
    // Next byte of the body after the current one, -1 at its end.
    auto peek = [&]() -> int {
        if (at + 1 < n) return piece[at + 1];
        if (n < sizeof piece) return -1;
        // Refill, keeping the current byte at the front.
        piece[0] = piece[at];
        n = 1 + ReadPiece(body, piece + 1, sizeof piece - 1);
        at = 0;
        return n > 1 ? piece[1] : -1;
    };
    while (at < n) {
        u8 c = piece[at];
        int next = peek();
        if (c == '\r' && next == '\n') {
            out.Put("\r\n", 2);
            count = 0;
            at += 2;
            if (at >= n && n == sizeof piece) {
                n = ReadPiece(body, piece, sizeof piece);
                at = 0;
            }
            continue;
        }
        // White space before a line break or at the very end of the body is
        // encoded too: decoders drop trailing white space of a line.
        bool encode = QpMustEncode(c) ||
                      ((c == ' ' || c == '\t') && (next == '\r' || next == '\n' || next < 0));
        // So is the first character of a line that would read as a boundary
        // ("--") or as the end of a spooled mail (a lone "."): the decoded
        // body may hold such lines, the encoded one must not.
        bool lineStart = count == 0 || (!encode && count > 74);
        if (lineStart && (c == '.' || (c == '-' && next == '-'))) encode = true;
        if (encode) {
            if (count > 72) {
                out.Put("=\r\n", 3);
                count = 3;
            } else {
                count += 3;
            }
            char triple[3] = {'=', HexDigitUpper(c >> 4), HexDigitUpper(c)};
            out.Put(triple, 3);
        } else {
            if (count > 74) {
                out.Put("=\r\n", 3);
                count = 1;
            } else {
                count += 1;
            }
            out.PutChar(static_cast<char>(c));
        }
        at++;
        if (at >= n && n == sizeof piece) {
            n = ReadPiece(body, piece, sizeof piece);
            at = 0;
        }
    }
}

// Whether a header value opens a double quote that it never closes.
bool LeavesQuoteOpen(const char* value) {
    bool quoted = false;
    for (const char* p = value; *p; p++) {
        if (quoted && *p == '\\' && p[1] != 0)
            p++;
        else if (*p == '"')
            quoted = !quoted;
    }
    return quoted;
}

// Writes "; name=value" for one parameter: the value in double quotes with
// quote and backslash escaped, or as an RFC 2231 extended value when it
// holds control characters that no quoted string can carry or when no
// quote may follow (behind a value with an open quote, whose quote the
// parser reads as a plain character only while no other quote follows).
// Returns the number of characters written.
u64 WriteParam(MimeOutput& out, const char* name, const char* value, bool newLine,
               bool noQuotes) {
    bool extended = noQuotes;
    for (const u8* p = reinterpret_cast<const u8*>(value); *p && !extended; p++)
        extended = (*p < 32 && *p != '\t') || *p == 127;
    u64 written = 0;
    auto put = [&](const char* s, u64 len) {
        out.Put(s, len);
        written += len;
    };
    put(newLine ? ";\r\n\t" : "; ", newLine ? 4 : 2);
    put(name, strlen(name));
    if (extended) {
        put("*=utf-8''", 9);
        for (const u8* p = reinterpret_cast<const u8*>(value); *p; p++) {
            bool plain = (*p >= '0' && *p <= '9') || ((*p | 32) >= 'a' && (*p | 32) <= 'z') ||
                         (*p && strchr("!#$&+-.^_`|~", *p) != nullptr);
            if (plain) {
                put(reinterpret_cast<const char*>(p), 1);
            } else {
                char hex[3] = {'%', HexDigitUpper(*p >> 4), HexDigitUpper(*p)};
                put(hex, 3);
            }
        }
        return written;
    }
    put("=\"", 2);
    for (const char* p = value; *p; p++) {
        if (*p == '"' || *p == '\\') put("\\", 1);
        put(p, 1);
    }
    put("\"", 1);
    return written;
}

// Makes sure a multipart has a boundary to write; returns it.
const char* BoundaryOf(CMimePart* part) {
    const char* boundary = part->GetHeaderParam("Content-Type", "boundary", nullptr);
    if (boundary != nullptr && *boundary != 0) return boundary;
    char fresh[kMimeBoundarySize];
    if (part->GetHeaderParam("Content-Type", nullptr, nullptr) == nullptr)
        part->SetHeaderParam("Content-Type", nullptr, "multipart/mixed");
    part->SetHeaderParam("Content-Type", "boundary", MakeMimeBoundary(fresh));
    return part->GetHeaderParam("Content-Type", "boundary", nullptr);
}

// Writes a short text; false when the stream took less.
bool PutText(CMyStream* stream, const char* text) {
    u32 n = static_cast<u32>(strlen(text));
    return n == 0 || stream->Write(text, n) == n;
}

// Multiparts nest: no large buffer lives on the stack across the children.
bool WriteMultipart(CMimePartMulti* part, CMyStream* stream, const char* preamble,
                    CMyStream* firstChildBytes) {
    const char* boundary = BoundaryOf(part);
    if (boundary == nullptr) return false;
    bool ok = WritePartHeaders(part->headerTable, stream, part->parent == nullptr) &&
              PutText(stream, "\r\n");
    if (preamble != nullptr) ok = PutText(stream, preamble) && ok;
    bool first = true;
    for (CMyList::Node* n = part->children.head; n != nullptr; n = n->next) {
        ok =
            PutText(stream, "\r\n--") && PutText(stream, boundary) && PutText(stream, "\r\n") && ok;
        if (first && firstChildBytes != nullptr) {
            firstChildBytes->Seek(0, 0);
            u64 size = firstChildBytes->GetSize();
            ok = firstChildBytes->CopyTo(stream, ~0ull) == size && ok;
        } else {
            ok = static_cast<CMimePart*>(n->data)->Write(stream) && ok;
        }
        first = false;
    }
    return PutText(stream, "\r\n--") && PutText(stream, boundary) && PutText(stream, "--\r\n") &&
           ok;
}

} // namespace

bool WriteFoldedHeader(CMyStream* stream, const char* name, const char* value) {
    MimeOutput out(stream);
    out.Put(name);
    if (value == nullptr || *value == 0) {
        out.Put(":\r\n", 3);
        return out.Flush();
    }
    out.Put(": ", 2);
    u64 count = strlen(name) + 2;
    char quote = 0;
    for (const char* p = value; *p; p++) {
        char c = *p;
        bool more = p[1] != 0;
        if (count > 800) {
            out.Put("\r\n\t", 3);
            count = 0;
        }
        if (quote == 0 && more) {
            if (c == ';' && count > 40) {
                out.Put(";\r\n\t", 4);
                count = 0;
                if (p[1] == ' ' || p[1] == '\t') p++;
                continue;
            }
            if ((c == ' ' || c == '\t') && count > 81) {
                out.Put("\r\n\t", 3);
                count = 0;
                continue;
            }
        }
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"') {
            quote = '"';
        } else if (c == '\'' && (p == value || p[-1] == ' ' || p[-1] == '\t')) {
            quote = '\'';
        }
        out.PutChar(c);
        count = c == '\n' ? 0 : count + 1;
    }
    out.Put("\r\n", 2);
    return out.Flush();
}

bool WritePartHeaders(const CMyHashTable* table, CMyStream* stream, bool topLevel) {
    if (table == nullptr) return true;
    bool ok = true;
    for (int pass = 0; pass < 2; pass++) {
        for (CMyHashTable::Entry* e = table->GetFirst(); e != nullptr; table->GetNext(e)) {
            const MimeHeaderEntry* entry = static_cast<const MimeHeaderEntry*>(e->value);
            bool content = strncasecmp(entry->name, "Content", 7) == 0;
            if (!content) {
                if (pass == 1 && !topLevel)
                    ok = WriteFoldedHeader(stream, entry->name, entry->value) && ok;
                continue;
            }
            if (pass == 1) continue;
            MimeOutput out(stream);
            out.Put(entry->name);
            out.Put(": ", 2);
            out.Put(entry->value);
            u64 count = strlen(entry->name) + 2 + strlen(entry->value);
            const bool noQuotes = LeavesQuoteOpen(entry->value);
            if (entry->params != nullptr) {
                for (CMyHashTable::Entry* p = entry->params->GetFirst(); p != nullptr;
                     entry->params->GetNext(p)) {
                    // A name with a double quote (only a malformed header
                    // gives one) cannot be written: its quote would take the
                    // parameters behind it, the boundary too, along.
                    if (strchr(p->Key(), '"') != nullptr) continue;
                    bool newLine = count > 75;
                    u64 written =
                        WriteParam(out, p->Key(), static_cast<const char*>(p->value), newLine, noQuotes);
                    count = newLine ? written - 3 : count + written;
                }
            }
            out.Put("\r\n", 2);
            ok = out.Flush() && ok;
        }
    }
    return ok;
}

bool CMimePartFile::Write(CMyStream* stream) {
    int code = GetTransferEncoding();
    const char* type = GetHeaderParam("Content-Type", nullptr, nullptr);
    bool message = type != nullptr &&
                   (StartsWithNoCase(type, "message") || StartsWithNoCase(type, "text/rfc822"));
    enum { kCopy, kBase64, kQuoted } how = kCopy;
    if (code == kMimeEncUuencode || code == kMimeEncYenc) {
        // The body was decoded when it was read: writing it unchanged under
        // the old header would corrupt it, so it goes out as base64.
        SetHeaderParam("Content-Transfer-Encoding", nullptr, "base64");
        how = kBase64;
    } else if (code == kMimeEncGzip64) {
        // The body holds the gzip stream: Base64 again under its header.
        how = kBase64;
    } else if (!message) {
        if (code == kMimeEncQuotedPrintable || code == kMimeEnc8Bit || code == kMimeEnc7Bit) {
            SetHeaderParam("Content-Transfer-Encoding", nullptr, "quoted-printable");
            how = kQuoted;
        } else if (code == kMimeEncBase64 || code == kMimeEncBinary) {
            SetHeaderParam("Content-Transfer-Encoding", nullptr, "base64");
            how = kBase64;
        }
    } else if (code == kMimeEncBase64) {
        how = kBase64;
    } else if (code == kMimeEncQuotedPrintable) {
        how = kQuoted;
    }
    bool ok = WritePartHeaders(headerTable, stream, parent == nullptr);
    MimeOutput out(stream);
    out.Put("\r\n", 2);
    if (body != nullptr && body->Seek(0, 0) == 0) {
        if (how == kBase64)
            WriteBase64Body(body, out);
        else if (how == kQuoted)
            WriteQuotedPrintableBody(body, out);
        else
            CopyBody(body, out);
    }
    return out.Flush() && ok;
}

bool CMimePartMulti::Write(CMyStream* stream) {
    return WriteMultipart(
        this, stream,
        parent == nullptr ? "This is a multi-part message in MIME format.\r\n" : nullptr, nullptr);
}

bool CMimePartSMime::Write(CMyStream* stream) {
    return WriteMultipart(this, stream, "This is an S/MIME signed message.\r\n", signedContent);
}

bool CMimeMail::WriteHeaders(CMyStream* stream) {
    MimeOutput out(stream);
    for (CMyStringListT::Node* n = headerBlock.head; n != nullptr; n = n->next) {
        out.Put(n->Text());
        out.Put("\r\n", 2);
    }
    bool ok = out.Flush();
    for (CMyList::Node* n = headers.head; n != nullptr; n = n->next) {
        const CMyPair* pair = static_cast<const CMyPair*>(n->data);
        ok = WriteFoldedHeader(stream, pair->name, pair->value) && ok;
    }
    return ok;
}

bool CMimeMail::Write(CMyStream* stream) {
    bool ok = WriteHeaders(stream);
    if (topPart != nullptr) ok = topPart->Write(stream) && ok;
    return ok;
}
