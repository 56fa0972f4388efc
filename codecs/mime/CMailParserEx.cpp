// Header block, headers, parts and multiparts of the mail parser. Bodies
// are decoded in MailParserBody.cpp.

#include "codecs/mime/CMailParserEx.h"
#include "codecs/mime/MimeExtendedParams.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "core/text/MailHeaderLine.h"
#include "core/text/TextMatch.h"
#include "streams/stream/CMyStream.h"

namespace {

const char* const kHeaderBlockEndMarkers[] = {"END POSTVELD HEADER", "ENDE KOVHEADER",
                                              "END-POSTVELD-HEADER", "END-HEADER:", nullptr};

constexpr u32 kMarkerLineSize = 8192;
constexpr u64 kJoinLimit = 131070;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool StartsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// [*start, *end) without blanks, tabs, CR and LF at both ends.
void TrimRange(const char** start, const char** end) {
    while (*start < *end && IsSpace(**start))
        ++*start;
    while (*end > *start && IsSpace((*end)[-1]))
        --*end;
}

// The next piece of a header text: up to a semicolon outside double quotes.
// When a second "=" comes outside quotes, the piece ends at the first white
// space outside quotes after the first "=" (or right after the closing quote
// of a quoted first value), so parameters separated only by white space
// still split.
// A double quote at literalQuote is an ordinary character. *openQuote is
// the quote still open at the end of the text, if any.
// Returns false at the end; *cursor becomes null after the last piece.
bool NextHeaderParam(const char** cursor, const char** start, const char** end,
                     const char* literalQuote, const char** openQuote) {
    const char* p = *cursor;
    *openQuote = nullptr;
    if (p == nullptr) return false;
    const char* firstEq = nullptr;
    const char* afterQuote = nullptr;
    bool quotedValue = false;
    bool inQuote = false;
    const char* next = nullptr;
    for (;; p++) {
        char c = *p;
        if (c == 0) break;
        if (inQuote) {
            if (c == '\\' && p[1] != 0) {
                p++;
            } else if (c == '"') {
                inQuote = false;
                if (quotedValue && afterQuote == nullptr) afterQuote = p + 1;
            }
            continue;
        }
        if (c == '"' && p != literalQuote) {
            inQuote = true;
            *openQuote = p;
            if (firstEq != nullptr && afterQuote == nullptr) {
                const char* q = firstEq + 1;
                while (IsBlank(*q))
                    q++;
                quotedValue = q == p;
            }
            continue;
        }
        if (c == ';') {
            next = p + 1;
            break;
        }
        if (c != '=') continue;
        if (firstEq == nullptr) {
            firstEq = p;
            continue;
        }
        const char* cut = nullptr;
        if (quotedValue && afterQuote != nullptr) {
            cut = afterQuote;
        } else {
            // The white space must be outside quotes too: a cut inside a
            // quoted text would leave its quote open in the piece, and once
            // written back that quote would swallow what follows it.
            const char* q = firstEq + 1;
            while (q < p && IsBlank(*q))
                q++;
            for (bool quoted = false; q < p; q++) {
                if (quoted) {
                    if (*q == '\\' && q + 1 < p)
                        q++;
                    else if (*q == '"')
                        quoted = false;
                } else if (*q == '"' && q != literalQuote) {
                    quoted = true;
                } else if (IsSpace(*q)) {
                    break;
                }
            }
            if (q < p) cut = q;
        }
        if (cut != nullptr) {
            p = cut;
            next = cut;
            break;
        }
    }
    if (!inQuote) *openQuote = nullptr;
    *start = *cursor;
    *end = p;
    TrimRange(start, end);
    *cursor = next;
    return true;
}

// Drops the quotes around a parameter text in place: double quotes (with
// quoted pairs unescaped) or single quotes. A text that opens a double
// quote without closing it stays as it is.
void Unquote(char* text) {
    u64 n = strlen(text);
    if (n < 2) return;
    if (text[0] == '"' && text[n - 1] == '"') {
        char* out = text;
        for (const char* in = text + 1; in < text + n - 1; in++) {
            if (*in == '\\' && in + 1 < text + n - 1) in++;
            *out++ = *in;
        }
        *out = 0;
    } else if (text[0] == '\'' && text[n - 1] == '\'') {
        memmove(text, text + 1, n - 2);
        text[n - 2] = 0;
    }
}

// The header block keeps its lines as text: a zero byte in one becomes a
// blank, so that the line is written back whole and reads the same again.
// In header lines a zero byte is a character to readers, not the end.
void BlankZeroBytes(char* line, int length) {
    for (int i = 0; i < length; i++)
        if (line[i] == 0) line[i] = ' ';
}

} // namespace

namespace {

// The two line buffers are large for the longest line, the input window
// larger still, and most threads parse one mail after another: a parser
// leaves its buffers to the next parser of its thread instead of freeing
// them.
struct SpareLineBuffers {
    char* line = nullptr;
    char* join = nullptr;
    char* window = nullptr;
    ~SpareLineBuffers() {
        free(line);
        free(join);
        free(window);
    }
};
thread_local SpareLineBuffers t_spare;

char* TakeSpareOrAllocate(char** spare, u32 size = CMailParserEx::kLineSize) {
    char* buffer = *spare ? *spare : static_cast<char*>(malloc(size));
    *spare = nullptr;
    return buffer;
}

// Keeps buffer as the thread's spare when there is none, else frees it.
void LeaveOrFree(char** spare, char* buffer) {
    if (*spare == nullptr)
        *spare = buffer;
    else
        free(buffer);
}

} // namespace

CMailParserEx::CMailParserEx() {
    lineBuf = TakeSpareOrAllocate(&t_spare.line);
    joinBuf = TakeSpareOrAllocate(&t_spare.join);
    m_window = reinterpret_cast<u8*>(TakeSpareOrAllocate(&t_spare.window, kWindowSize));
    if (lineBuf) lineBuf[0] = 0;
    if (joinBuf) joinBuf[0] = 0;
}

CMailParserEx::~CMailParserEx() {
    LeaveOrFree(&t_spare.line, lineBuf);
    LeaveOrFree(&t_spare.join, joinBuf);
    LeaveOrFree(&t_spare.window, reinterpret_cast<char*>(m_window));
}

bool CMailParserEx::IsHeaderBlockEndMarker(const char* line) {
    return IndexOfKeywordPrefix(line, kHeaderBlockEndMarkers) >= 0;
}

bool CMailParserEx::HasHeaderBlockMarker(CMyStream* stream) {
    char* line = static_cast<char*>(malloc(kMarkerLineSize));
    if (line == nullptr) return false;
    u64 start = stream->Seek(0, 1);
    bool found = false;
    for (;;) {
        i32 n = stream->ReadLine(line, true, false, kMarkerLineSize);
        if (n == CMyStream::kLineNone) break;
        if (IsHeaderBlockEndMarker(line)) {
            found = true;
            break;
        }
        if (!IsHeaderLine(line)) break;
        if (n == CMyStream::kLineTooLong) {
            // Pass over the rest of the long line.
            while (stream->ReadLine(line, true, false, kMarkerLineSize) ==
                   CMyStream::kLineTooLong) {
            }
        }
    }
    if (!found) stream->Seek(static_cast<i64>(start), 0);
    free(line);
    return found;
}

bool CMailParserEx::NextLine() {
    m_lineStart = m_lineEnd;
    i32 n = ReadInputLine();
    // The piece after a cut is no line start: it never closes a part.
    m_lineIsTail = m_lineCut;
    m_lineCut = n == CMyStream::kLineTooLong;
    if (n == CMyStream::kLineTooLong) n = static_cast<i32>(kLineSize - 1);
    if (n < 0) {
        lineBuf[0] = 0;
        lineLength = -1;
        return false;
    }
    m_lineEnd = InputPosition();
    // In the reading where a lone CR ends a line a zero byte does too; no
    // CR was dropped from the line, so its bytes stand where they came.
    if ((m_options & PARSE_LONE_CR_ENDS_LINE) && !m_lineCut) {
        if (const void* zero = memchr(lineBuf, 0, static_cast<u64>(n))) {
            n = static_cast<i32>(static_cast<const char*>(zero) - lineBuf);
            m_lineEnd = m_lineStart + static_cast<u64>(n) + 1;
            InputSeek(m_lineEnd);
        }
    }
    if (n > 1000) resultFlags |= MIME_LONG_LINE;
    // The SMTP end-of-data line at the very end of a spool file.
    if (n == 1 && lineBuf[0] == '.' && m_lineEnd == m_streamSize && !m_bodyInput) {
        lineBuf[0] = 0;
        lineLength = -1;
        return false;
    }
    lineLength = n;
    return true;
}

bool CMailParserEx::SeekLine(u64 position) {
    InputSeek(position);
    m_lineEnd = position;
    m_lineCut = false;
    return NextLine();
}

u32 CMailParserEx::TouchedSwitches(u32 resultFlags) {
    static constexpr u32 kPairs[][2] = {{MIME_LONE_CR, PARSE_LONE_CR_ENDS_LINE},
                                        {MIME_DUPLICATE_CONTENT, PARSE_LAST_CONTENT_HEADER},
                                        {MIME_BASE64_PAST_PAD, PARSE_BASE64_PAST_PAD},
                                        {MIME_DUPLICATE_PARAM, PARSE_FIRST_PARAM},
                                        {MIME_BOUNDARY_PREFIX, PARSE_BOUNDARY_PREFIX},
                                        {MIME_NON_HEADER_LINE, PARSE_SKIP_NON_HEADER},
                                        {MIME_ENCLOSING_DELIMITER, PARSE_OWN_DELIMITER_ONLY},
                                        {MIME_TYPE_COMMENT, PARSE_DROP_TYPE_COMMENTS},
                                        {MIME_BOUNDARY_BLANK, PARSE_KEEP_BOUNDARY_BLANKS},
                                        {MIME_LOOSE_BOUNDARY, PARSE_TOKEN_BOUNDARY},
                                        {MIME_LOOSE_MULTIPART, PARSE_STRICT_MULTIPART},
                                        {MIME_QP_BLANK_BREAK, PARSE_QP_BLANK_SOFT_BREAK},
                                        {MIME_ENCODED_RAW_LEAF, PARSE_DECODE_RAW_LEAF}};
    u32 found = 0;
    for (const auto& pair : kPairs)
        if (resultFlags & pair[0]) found |= pair[1];
    return found;
}

bool CMailParserEx::Parse(CMyStream* input, CMimeMail* target, u32 options) {
    stream = input;
    mail = target;
    m_options = options;
    headerStart = 0;
    resultFlags = 0;
    m_depth = 0;
    m_openCount = 0;
    m_writeFailed = false;
    mail->Clear();
    if (lineBuf == nullptr || joinBuf == nullptr || m_window == nullptr) return false;
    m_streamSize = stream->GetSize();
    ResetInput();
    if (!SeekLine(0)) return false;
    if (!(options & PARSE_NO_HEADER_BLOCK)) {
        bool found = ReadSpoolHeaderBlock();
        if (!found && (options & PARSE_LEADING_BLOCK)) {
            if (!NextLine()) return false;
            ReadLeadingLines();
        }
        if (!NextLine()) return false;
    }
    ParseHeaders();
    if (mail->headers.FindPair("MIME-Version", nullptr) != nullptr) {
        SeekLine(headerStart);
        mail->topPart = ParsePart(nullptr, nullptr);
        if (mail->topPart == nullptr) return false;
    } else {
        // The empty line that ends the headers is passed over; a body line
        // that follows the headers directly is kept.
        if (lineLength == 0) NextLine();
        if (!ParseNonMimeBody()) return false;
    }
    if (m_writeFailed) return false;
    mail->modified = false;
    return true;
}

bool CMailParserEx::ParseEntity(CMyStream* input, CMimeMail* target) {
    stream = input;
    mail = target;
    delete mail->topPart;
    mail->topPart = nullptr;
    resultFlags = 0;
    headerStart = 0;
    m_depth = 0;
    m_openCount = 0;
    m_writeFailed = false;
    if (lineBuf == nullptr || joinBuf == nullptr || m_window == nullptr) return false;
    m_streamSize = stream->GetSize();
    ResetInput();
    SeekLine(0);
    mail->topPart = ParsePart(nullptr, nullptr);
    return mail->topPart != nullptr && !m_writeFailed;
}

bool CMailParserEx::ReadSpoolHeaderBlock() {
    for (;;) {
        BlankZeroBytes(lineBuf, lineLength);
        mail->headerBlock.AddTail(lineBuf);
        if (IsHeaderBlockEndMarker(lineBuf)) {
            headerStart = m_lineEnd;
            return true;
        }
        if (lineLength == 0 || !NextLine()) {
            mail->headerBlock.RemoveAll();
            InputSeek(0);
            m_lineEnd = 0;
            m_lineCut = false;
            headerStart = 0;
            return false;
        }
    }
}

bool CMailParserEx::ReadLeadingLines() {
    for (;;) {
        BlankZeroBytes(lineBuf, lineLength);
        if (IsHeaderLine(lineBuf)) break;
        mail->headerBlock.AddTail(lineBuf);
        if (!NextLine()) {
            mail->headerBlock.RemoveAll();
            InputSeek(0);
            m_lineEnd = 0;
            m_lineCut = false;
            headerStart = 0;
            return false;
        }
    }
    headerStart = m_lineStart;
    InputSeek(headerStart);
    m_lineEnd = headerStart;
    m_lineCut = false;
    return headerStart > 0;
}

bool CMailParserEx::PassOverNonHeader(bool afterHeader, bool top) {
    if (lineLength <= 0) return false;
    if (!afterHeader && !IsBlank(lineBuf[0]) && !(top && strncmp(lineBuf, "From ", 5) == 0)) return false;
    resultFlags |= MIME_NON_HEADER_LINE;
    return (m_options & PARSE_SKIP_NON_HEADER) != 0;
}

void CMailParserEx::BlankHeaderZeroBytes(char* line, int length) {
    if (memchr(line, 0, static_cast<u64>(length)) == nullptr) return;
    resultFlags |= MIME_LONE_CR;
    BlankZeroBytes(line, length);
}

void CMailParserEx::ParseHeaders() {
    bool contentSeen = false;
    bool afterHeader = false;
    while (lineLength >= 0) {
        if (!IsHeaderLine(lineBuf)) {
            if (!PassOverNonHeader(afterHeader, true)) break;
            NextLine();
            continue;
        }
        afterHeader = true;
        const char* start = lineBuf;
        const char* end = lineBuf + lineLength;
        TrimRange(&start, &end);
        u64 length = static_cast<u64>(end - start);
        memcpy(joinBuf, start, length);
        bool atEnd = false;
        for (;;) {
            if (!NextLine()) {
                atEnd = true;
                break;
            }
            // The rest of a line cut at the line size is still this
            // header's text to readers, never a header of its own.
            if (m_lineIsTail) continue;
            if (!IsBlank(lineBuf[0])) break;
            start = lineBuf;
            end = lineBuf + lineLength;
            TrimRange(&start, &end);
            u64 more = static_cast<u64>(end - start);
            if (more == 0 || length + 1 + more > kJoinLimit) continue;
            joinBuf[length++] = ' ';
            memcpy(joinBuf + length, start, more);
            length += more;
        }
        joinBuf[length] = 0;
        BlankHeaderZeroBytes(joinBuf, static_cast<int>(length));
        if (StartsWithNoCase(joinBuf, "Content")) {
            contentSeen = true;
        } else {
            char* colon = strchr(joinBuf, ':');
            if (colon != nullptr) {
                *colon = 0;
                const char* value = colon + 1;
                while (IsBlank(*value))
                    value++;
                mail->headers.AddTailPair(joinBuf, value);
            }
        }
        if (atEnd) break;
    }
    if (contentSeen && mail->headers.FindPair("MIME-Version", nullptr) == nullptr) {
        mail->headers.AddTailPair("MIME-Version", "1.0");
        resultFlags |= MIME_VERSION_ADDED;
    }
}

void CMailParserEx::StoreHeader(CMyHashTable* table, char* text) {
    char* colon = strchr(text, ':');
    if (colon == nullptr) return;
    *colon = 0;
    const char* name = text;
    char* rest = colon + 1;
    bool content = StartsWithNoCase(name, "Content");
    if (FindHeaderEntry(table, name) != nullptr) {
        resultFlags |= MIME_DUPLICATE_HEADER;
        // Of duplicate Content headers the first one counts, as most mail
        // readers do; the readers that take the last one are the other
        // reading.
        if (content) resultFlags |= MIME_DUPLICATE_CONTENT;
        if (content && !(m_options & PARSE_LAST_CONTENT_HEADER)) return;
        RemoveHeaderEntry(table, name);
    }
    if (!content) {
        while (IsBlank(*rest))
            rest++;
        SetTableParam(table, name, nullptr, rest);
        return;
    }
    // Readers that parse the value by its grammar drop comments, so that
    // "(x) multipart/mixed" or boundary=(x)"B" name a multipart and its
    // boundary to them; others keep the comment as text.
    if (strcasecmp(name, "Content-Type") == 0 && HasHeaderComment(rest)) {
        resultFlags |= MIME_TYPE_COMMENT;
        if (m_options & PARSE_DROP_TYPE_COMMENTS) DropHeaderComments(rest);
    }
    const char* cursor = rest;
    const char* start;
    const char* end;
    const char* openQuote;
    // A quote that the header value opens and never closes is read as an
    // ordinary character, so the parameters behind the value still count
    // (the writer writes them without quotes behind such a value). In a
    // parameter an unclosed quote runs to the end, as mail clients read it.
    bool more = NextHeaderParam(&cursor, &start, &end, nullptr, &openQuote);
    if (more && openQuote != nullptr) {
        cursor = rest;
        NextHeaderParam(&cursor, &start, &end, openQuote, &openQuote);
    }
    bool first = true;
    for (; more; more = NextHeaderParam(&cursor, &start, &end, nullptr, &openQuote)) {
        char* piece = const_cast<char*>(start);
        char saved = *end;
        *const_cast<char*>(end) = 0;
        if (first) {
            SetTableParam(table, name, nullptr, piece);
            first = false;
        } else if (char* eq = strchr(piece, '='); eq != nullptr) {
            *eq = 0;
            const char* ps = piece;
            const char* pe = eq;
            TrimRange(&ps, &pe);
            char* ts = eq + 1;
            const char* te = ts + strlen(ts);
            const char* tsc = ts;
            TrimRange(&tsc, &te);
            *const_cast<char*>(pe) = 0;
            *const_cast<char*>(te) = 0;
            char* paramText = const_cast<char*>(tsc);
            ReadParamText(ps, paramText);
            if (*ps != 0) StoreParam(table, name, ps, paramText);
        }
        *const_cast<char*>(end) = saved;
    }
    // Extended values ("filename*=utf-8''...") are what most mail clients
    // show; others keep a plain value beside them.
    bool conflict = false;
    MergeExtendedParams(FindHeaderEntry(table, name), (m_options & PARSE_FIRST_PARAM) != 0, &conflict);
    if (conflict) resultFlags |= MIME_DUPLICATE_PARAM;
}

void CMailParserEx::ReadParamText(const char* param, char* text) {
    const u64 n = strlen(text);
    // Readers that read a bare value by the grammar take a token: single
    // quotes are characters of it and a blank ends it (dovecot reads
    // boundary='B1' as "'B1'" and boundary=B1 x as "B1"); others drop the
    // quotes and keep the blanks. For the boundary that decides which
    // lines delimit parts.
    if (strcasecmp(param, "boundary") == 0 && n > 0 && text[0] != '"') {
        const bool singleQuoted = n >= 2 && text[0] == '\'' && text[n - 1] == '\'';
        char* blank = strpbrk(text, " \t");
        if (singleQuoted || blank != nullptr) {
            resultFlags |= MIME_LOOSE_BOUNDARY;
            if (m_options & PARSE_TOKEN_BOUNDARY) {
                if (blank != nullptr) *blank = 0;
                return;
            }
        }
    }
    Unquote(text);
}

bool CMailParserEx::IsMultipartType(const char* type) {
    if (StartsWithNoCase(type, "multipart/")) return true;
    if (!StartsWithNoCase(type, "multipart")) return false;
    // "multipart" alone, "multipart /mixed" or "multipartx/mixed": a
    // multipart to readers that look at the start, a leaf decoded by its
    // transfer encoding to those that want the type and its slash.
    resultFlags |= MIME_LOOSE_MULTIPART;
    return (m_options & PARSE_STRICT_MULTIPART) == 0;
}

void CMailParserEx::StoreParam(CMyHashTable* table, const char* name, const char* param, const char* text) {
    // Of a parameter named twice (in any case) with two values the last
    // counts, and the first in the other reading.
    const char* earlier = GetTableParam(table, name, param, nullptr);
    if (earlier != nullptr && strcmp(earlier, text) != 0) {
        resultFlags |= MIME_DUPLICATE_PARAM;
        if (m_options & PARSE_FIRST_PARAM) return;
    }
    SetTableParam(table, name, param, text);
}

CMimePart* CMailParserEx::ParsePart(CMimePartMulti* parent, const char* boundary) {
    CMyHashTable* table = NewHeaderTable();
    if (table == nullptr) return nullptr;
    u64 pendingLength = 0;
    u32 headerLines = 0;
    // Where the body begins when the headers end here; a first line that is
    // no header belongs to the body.
    u64 resume = m_lineStart;
    joinBuf[0] = 0;
    const u64 boundaryLength = boundary ? strlen(boundary) : 0;
    bool ended = false;
    while (!ended) {
        if (lineLength < 0) break;
        if (boundary != nullptr && DelimiterKind(boundary, boundaryLength) != 0) {
            ended = true;
            break;
        }
        // The rest of a header line cut at the line size belongs to that
        // header (readers read it whole), never a header of its own.
        if (m_lineIsTail && resume == m_lineStart && headerLines > 0) {
            resume = m_lineEnd;
            NextLine();
            continue;
        }
        // A zero byte in a header line is a character to readers, not its
        // end; the body is read again from the stream.
        BlankHeaderZeroBytes(lineBuf, lineLength);
        if (lineLength > 0 && NormalizeHeaderColon(lineBuf)) {
            lineLength = static_cast<int>(strlen(lineBuf));
            resume = m_lineEnd;
            if (pendingLength > 0) StoreHeader(table, joinBuf);
            pendingLength = 0;
            joinBuf[0] = 0;
            headerLines++;
            if (boundary != nullptr || StartsWithNoCase(lineBuf, "Content")) {
                memcpy(joinBuf, lineBuf, static_cast<u64>(lineLength) + 1);
                pendingLength = static_cast<u64>(lineLength);
            }
        } else if (lineLength == 0 && headerLines == 0) {
            resume = m_lineEnd;
        } else if (headerLines > 0 && IsBlank(lineBuf[0])) {
            resume = m_lineEnd;
            u64 more = static_cast<u64>(lineLength);
            if (pendingLength > 0 && pendingLength + more <= kJoinLimit) {
                memcpy(joinBuf + pendingLength, lineBuf, more + 1);
                pendingLength += more;
            }
        } else if (PassOverNonHeader(headerLines > 0, parent == nullptr)) {
            resume = m_lineEnd;
        } else {
            ended = true;
            break;
        }
        NextLine();
    }
    if (pendingLength > 0) StoreHeader(table, joinBuf);
    if (!ended && headerLines == 0) {
        // Nothing but empty lines up to the end of input.
        FreeHeaderTable(table);
        return nullptr;
    }
    u64 bodyStart = resume;
    if (SeekLine(resume) && lineLength == 0) {
        bodyStart = m_lineEnd;
        NextLine();
    }

    const char* type = GetTableParam(table, "Content-Type", nullptr, nullptr);
    if (type == nullptr) {
        const char* parentType =
            parent ? GetTableParam(parent->headerTable, "Content-Type", nullptr, "") : "";
        type = strcasecmp(parentType, "multipart/digest") == 0 ? "message/rfc822" : "text/plain";
        SetTableParam(table, "Content-Type", nullptr, type);
        type = GetTableParam(table, "Content-Type", nullptr, "");
    }

    if (IsMultipartType(type)) {
        if (m_depth >= kMaxNesting) {
            CMimePart* raw = MakeRawLeaf(table, parent, boundary, bodyStart);
            if (raw != nullptr && !raw->IsMultipart()) static_cast<CMimePartFile*>(raw)->tooDeep = true;
            return raw;
        }
        bool isSigned = StartsWithNoCase(type, "multipart/signed");
        CMimePartMulti* multi =
            isSigned ? new (std::nothrow) CMimePartSMime : new (std::nothrow) CMimePartMulti;
        if (multi == nullptr) {
            FreeHeaderTable(table);
            return nullptr;
        }
        multi->headerTable = table;
        multi->parent = parent;
        m_depth++;
        bool ok = isSigned ? ParseSignedMultipart(static_cast<CMimePartSMime*>(multi))
                           : ParseMultipart(multi);
        m_depth--;
        if (ok && multi->children.count > 0) return multi;
        // No boundary, or none of its boundaries came: keep the content as
        // one raw leaf so that it is still scanned.
        multi->headerTable = nullptr;
        delete multi;
        return MakeRawLeaf(table, parent, boundary, bodyStart);
    }

    CMimePartFile* leaf = NewBodyLeaf(table, parent);
    if (leaf == nullptr) return nullptr;
    DecodeBody(leaf, boundary, false);
    return SplitTextLeaf(leaf, m_depth);
}

CMimePartFile* CMailParserEx::NewBodyLeaf(CMyHashTable* table, CMimePartMulti* parent) {
    CMimePartFile* leaf = new (std::nothrow) CMimePartFile;
    if (leaf == nullptr) {
        FreeHeaderTable(table);
        m_writeFailed = true;
        return nullptr;
    }
    leaf->headerTable = table;
    leaf->parent = parent;
    leaf->body = mail->CreatePartStream();
    if (leaf->body == nullptr) m_writeFailed = true;
    return leaf;
}

CMimePart* CMailParserEx::MakeRawLeaf(CMyHashTable* table, CMimePartMulti* parent,
                                      const char* boundary, u64 bodyStart) {
    // Readers that find no parts take the body for a leaf: some show it as
    // it is, others (python) decode it by its transfer encoding.
    const int code = TransferEncodingCode(GetTableParam(table, "Content-Transfer-Encoding", nullptr, nullptr));
    const bool encoded = code != kMimeEnc7Bit && code != kMimeEnc8Bit && code != kMimeEncBinary && code != kMimeEncUnknown;
    if (encoded) resultFlags |= MIME_ENCODED_RAW_LEAF;
    const bool decode = encoded && (m_options & PARSE_DECODE_RAW_LEAF) != 0;
    RemoveHeaderEntry(table, "Content-Type");
    SetTableParam(table, "Content-Type", nullptr, "application/octet-stream");
    if (!decode) {
        RemoveHeaderEntry(table, "Content-Transfer-Encoding");
        SetTableParam(table, "Content-Transfer-Encoding", nullptr, "8bit");
    }
    CMimePartFile* leaf = NewBodyLeaf(table, parent);
    if (leaf == nullptr) return nullptr;
    SeekLine(bodyStart);
    DecodeBody(leaf, boundary, !decode);
    // Readers show such content as text, and the leaf is written as an
    // octet-stream that reads so.
    return SplitTextLeaf(leaf, m_depth);
}

int CMailParserEx::BoundaryKind(const char* boundary, u64 length) {
    // Some mail readers drop blanks that end the boundary parameter (a
    // delimiter line may carry them as padding either way), others keep
    // them: a delimiter must then hold them.
    u64 trimmed = length;
    while (trimmed > 0 && IsSpace(boundary[trimmed - 1]))
        trimmed--;
    if (trimmed != length) {
        resultFlags |= MIME_BOUNDARY_BLANK;
        if (!(m_options & PARSE_KEEP_BOUNDARY_BLANKS)) length = trimmed;
    }
    if (m_lineIsTail || lineLength < 2 || static_cast<u64>(lineLength) < 2 + length) return 0;
    if (lineBuf[0] != '-' || lineBuf[1] != '-' || memcmp(lineBuf + 2, boundary, length) != 0)
        return 0;
    const char* rest = lineBuf + 2 + length;
    const char* end = lineBuf + lineLength;
    int kind = 1;
    if (end - rest >= 2 && rest[0] == '-' && rest[1] == '-') {
        kind = 2;
        rest += 2;
    }
    // Only transport padding may follow the delimiter (a zero byte is
    // none); readers that match a delimiter by its start take any line
    // that begins with it.
    while (rest < end && IsSpace(*rest))
        rest++;
    // A line cut at the line size goes on with text unseen here.
    if (rest == end && !m_lineCut) return kind;
    resultFlags |= MIME_BOUNDARY_PREFIX;
    return (m_options & PARSE_BOUNDARY_PREFIX) ? kind : 0;
}

int CMailParserEx::DelimiterKind(const char* boundary, u64 length) {
    const int kind = BoundaryKind(boundary, length);
    if (kind != 0 || m_openCount < 2 || lineLength < 2 || lineBuf[0] != '-' || lineBuf[1] != '-') return kind;
    // The innermost first: the nearest multipart that a line delimits
    // takes it.
    for (u32 i = m_openCount - 1; i-- > 0;) {
        if (BoundaryKind(m_openBoundaries[i], strlen(m_openBoundaries[i])) == 0) continue;
        resultFlags |= MIME_ENCLOSING_DELIMITER;
        return (m_options & PARSE_OWN_DELIMITER_ONLY) ? 0 : kEnclosingDelimiter;
    }
    return 0;
}

bool CMailParserEx::ParseMultipart(CMimePartMulti* part) {
    const char* boundary = GetTableParam(part->headerTable, "Content-Type", "boundary", nullptr);
    if (boundary == nullptr || *boundary == 0 || m_openCount > kMaxNesting) return false;
    u64 length = strlen(boundary);
    m_openBoundaries[m_openCount++] = boundary;
    const bool parsed = ParseDelimitedParts(part, boundary, length);
    m_openCount--;
    return parsed;
}

bool CMailParserEx::ParseDelimitedParts(CMimePartMulti* part, const char* boundary, u64 length) {
    while (lineLength >= 0) {
        int kind = DelimiterKind(boundary, length);
        // A delimiter of an enclosing multipart is left to it.
        if (kind == 2 || kind == kEnclosingDelimiter) return true;
        if (kind == 0) {
            NextLine();
            continue;
        }
        if (!NextLine()) return true;
        CMimePart* child = ParsePart(part, boundary);
        if (child == nullptr) continue;
        if (!LinkChild(part, child, false)) {
            delete child;
            m_writeFailed = true;
        }
    }
    return true;
}

bool CMailParserEx::CaptureBytes(CMyStream* target, u64 from, u64 to) {
    if (stream->Seek(static_cast<i64>(from), 0) != from) return false;
    if (stream->CopyTo(target, to - from) != to - from) return false;
    return target->Flush() >= 0;
}

bool CMailParserEx::ParseSignedMultipart(CMimePartSMime* part) {
    const char* boundary = GetTableParam(part->headerTable, "Content-Type", "boundary", nullptr);
    if (boundary == nullptr || *boundary == 0 || m_openCount > kMaxNesting) return false;
    u64 length = strlen(boundary);
    u64 firstLine = m_lineStart;
    // The first body part, byte for byte: from after its boundary line to
    // the line break in front of the next delimiter line (or the end), one
    // of an enclosing multipart too where this reading ends the part there,
    // so that the bytes kept are those of the part the parse reads.
    m_openBoundaries[m_openCount++] = boundary;
    while (lineLength >= 0) {
        int kind = DelimiterKind(boundary, length);
        if (kind == 2 || kind == kEnclosingDelimiter) break;
        if (kind == 0) {
            NextLine();
            continue;
        }
        u64 from = m_lineEnd;
        u64 to = from;
        while (NextLine()) {
            if (DelimiterKind(boundary, length) != 0) {
                to = m_lineStart;
                break;
            }
            to = m_lineEnd;
        }
        // The line break in front of the boundary belongs to the boundary.
        u8 tail[2] = {0, 0};
        u64 tailLength = to - from < 2 ? to - from : 2;
        if (tailLength > 0 &&
            stream->Seek(static_cast<i64>(to - tailLength), 0) != CMyStream::kSeekFailed &&
            stream->ReadExact(tail, static_cast<u32>(tailLength))) {
            if (tail[tailLength - 1] == '\n') {
                to--;
                if (tailLength == 2 && tail[0] == '\r') to--;
            }
        }
        part->signedContent = mail->CreatePartStream();
        if (part->signedContent == nullptr || !CaptureBytes(part->signedContent, from, to))
            m_writeFailed = true;
        break;
    }
    m_openCount--;
    SeekLine(firstLine);
    return ParseMultipart(part);
}
