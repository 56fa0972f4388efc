#include "mailproxy/imap/ImapText.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when text (length bytes) starts with word, ignoring ASCII case.
bool StartsNoCase(const char* text, u32 length, const char* word) {
    const u32 n = static_cast<u32>(strlen(word));
    if (length < n) return false;
    for (u32 i = 0; i < n; i++) {
        if (Upper(text[i]) != word[i]) return false;
    }
    return true;
}

// Appends section to the list when it is not in it yet.
void AddSection(ImapFetchItems& out, const char* section, u32 length) {
    const char* list = out.sections.IsEmpty() ? "" : out.sections.CStr();
    const char* pos = list;
    while (*pos != '\0') {
        const char* end = strchr(pos, ' ');
        const u32 n = end != nullptr ? static_cast<u32>(end - pos) : static_cast<u32>(strlen(pos));
        if (n == length && memcmp(pos, section, length) == 0) return;
        pos += n;
        if (*pos == ' ') pos++;
    }
    if (!out.sections.IsEmpty()) out.sections.AppendChar(' ');
    out.sections.Append(section, length);
    out.sectionCount++;
}

}  // namespace

void ImapSplitCommand(const char* line, ImapCommand& out) {
    out.tag.Empty();
    out.command.Empty();
    out.arguments.Empty();
    const char* blank = strchr(line, ' ');
    if (blank == nullptr) {
        out.tag.AssignCStr(line);
        return;
    }
    out.tag.Assign(line, static_cast<u32>(blank - line));
    const char* rest = blank + 1;
    const char* second = strchr(rest, ' ');
    if (second == nullptr) {
        out.command.AssignCStr(rest);
    } else {
        out.command.Assign(rest, static_cast<u32>(second - rest));
        out.arguments.AssignCStr(second + 1);
    }
    for (u32 i = 0; i < out.command.Length(); i++) out.command.Data()[i] = static_cast<u8>(Upper(out.command.Data()[i]));
}

FString_G ImapGetWord(const char* text, u32 n) {
    FString_G word;
    const char* pos = text;
    for (u32 i = 0; i < n; i++) {
        pos = strchr(pos, ' ');
        if (pos == nullptr) return word;
        pos++;
    }
    const char* end = strchr(pos, ' ');
    u32 length = end != nullptr ? static_cast<u32>(end - pos) : static_cast<u32>(strlen(pos));
    if (length >= 2 && pos[0] == '"' && pos[length - 1] == '"') {
        pos++;
        length -= 2;
    }
    word.Assign(pos, length);
    return word;
}

bool ImapIsNumericSection(const char* section, u32 length) {
    if (length == 0) return false;
    for (u32 i = 0; i < length; i++) {
        if (!IsDigit(section[i]) && section[i] != '.') return false;
    }
    return true;
}

namespace {

// The FETCH items (and modifiers) whose answers a scanning proxy knows:
// message data it scans or that holds no content. Any other item (PREVIEW,
// SNIPPET, extensions it does not know) may give content past the scan.
bool KnownFetchItem(const char* word, u32 length) {
    static const char* const kKnown[] = {
        "ALL", "FAST", "FULL", "FLAGS", "INTERNALDATE", "RFC822", "RFC822.HEADER", "RFC822.SIZE", "RFC822.TEXT",
        "ENVELOPE", "BODY", "BODY.PEEK", "BODYSTRUCTURE", "UID", "BINARY", "BINARY.PEEK", "BINARY.SIZE", "MODSEQ",
        "EMAILID", "THREADID", "SAVEDATE", "X-GM-MSGID", "X-GM-THRID", "X-GM-LABELS", "CHANGEDSINCE", "VANISHED"};
    for (const char* known : kKnown)
        if (strlen(known) == length && strncasecmp(word, known, length) == 0) return true;
    return false;
}

bool IsItemChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// Whether the items after the message set name only known items: words
// outside sections ("[...]"), ranges ("<...>") and quoted strings; numbers
// are values. Items after a literal are not in the line: a line that ends
// in one names items the proxy cannot see.
bool OnlyKnownItems(const char* arguments, u32 length) {
    u64 literal;
    u32 literalStart;
    if (ImapTrailingLiteral(arguments, length, &literal, &literalStart)) return false;
    u32 i = 0;
    while (i < length && arguments[i] != ' ') i++;  // the message set
    int bracket = 0;
    for (; i < length;) {
        const char c = arguments[i];
        if (c == '"') {
            // A header field name in quotes: its brackets are text.
            for (i++; i < length && arguments[i] != '"'; i++)
                if (arguments[i] == '\\') i++;
        } else if (c == '[' || c == '<') {
            bracket++;
        } else if ((c == ']' || c == '>') && bracket > 0) {
            bracket--;
        } else if (bracket == 0 && IsItemChar(c) && (c < '0' || c > '9')) {
            const u32 start = i;
            while (i < length && IsItemChar(arguments[i])) i++;
            if (!KnownFetchItem(arguments + start, i - start)) return false;
            continue;
        } else if (bracket == 0 && IsItemChar(c)) {
            while (i < length && IsItemChar(arguments[i])) i++;
            continue;
        }
        i++;
    }
    return true;
}

}  // namespace

void ImapParseFetchItems(const char* arguments, ImapFetchItems& out) {
    out = ImapFetchItems();
    const u32 length = static_cast<u32>(strlen(arguments));
    out.unscannable = !OnlyKnownItems(arguments, length);
    out.partial = strstr(arguments, "]<") != nullptr;
    for (u32 i = 0; i < length; i++) {
        // Items start after a blank or a '('.
        if (i > 0 && arguments[i - 1] != ' ' && arguments[i - 1] != '(') continue;
        const char* item = arguments + i;
        const u32 left = length - i;
        if (StartsNoCase(item, left, "BINARY") || StartsNoCase(item, left, "RFC822.TEXT")) {
            // Decoded or header-less content: no mail and no part the
            // scanner can be given as it is.
            out.unscannable = true;
            continue;
        }
        u32 open;
        if (StartsNoCase(item, left, "BODY[")) {
            open = 5;
        } else if (StartsNoCase(item, left, "BODY.PEEK[")) {
            open = 10;
        } else {
            continue;
        }
        const char* section = item + open;
        const char* close = static_cast<const char*>(memchr(section, ']', left - open));
        if (close == nullptr) continue;
        const u32 n = static_cast<u32>(close - section);
        if (n == 0) continue;  // the whole message
        if (ImapIsNumericSection(section, n)) {
            AddSection(out, section, n);
            continue;
        }
        // HEADER, HEADER.FIELDS and MIME (also of a part) carry only
        // header lines; TEXT carries a body without the header that says
        // how to read it.
        const char* last = section + n;
        const char* dot = section;
        for (const char* p = section; p < last; p++) {
            if (*p == '.' && !IsDigit(p[1])) {
                dot = p + 1;
                break;
            }
        }
        if (StartsNoCase(dot, static_cast<u32>(last - dot), "TEXT")) out.unscannable = true;
    }
}

bool ImapTrailingLiteral(const char* line, u32 length, u64* size, u32* tokenStart) {
    if (length < 3 || line[length - 1] != '}') return false;
    u32 end = length - 1;
    if (line[end - 1] == '+') end--;
    u32 start = end;
    while (start > 0 && IsDigit(line[start - 1])) start--;
    if (start == end || start == 0 || line[start - 1] != '{' || end - start > 19) return false;
    u64 value = 0;
    for (u32 i = start; i < end; i++) value = value * 10 + static_cast<u64>(line[i] - '0');
    if (value > (1ull << 63)) return false;
    *size = value;
    *tokenStart = start - 1;
    return true;
}

namespace {

constexpr u32 kNoOpen = 0xFFFFFFFFu;
// The longest item name that is looked at: "BINARY.PEEK", "RFC822.TEXT".
constexpr u32 kLongestItemName = 11;
// The longest section of a quoted string's item that is read; a longer one
// is no section a server writes, and its string is withheld.
constexpr u32 kMaxQuotedSection = 1024;

// ImapLiteralItem, given lastOpen, the place of the last '[' before
// tokenStart (kNoOpen: none), so that a caller that walks a line needs no
// search back per item. A body section longer than sectionLimit bytes is
// unscannable. Each call reads at most sectionLimit and a few more bytes
// before tokenStart.
u32 LiteralItem(const char* line, u32 tokenStart, u32 lastOpen, u32 sectionLimit, FString& section) {
    section.Empty();
    // A literal8 ("~{n}") is read as the literal it announces.
    u32 at = tokenStart;
    if (line[at] == '{' && at > 0 && line[at - 1] == '~') at--;
    if (at < 2 || line[at - 1] != ' ') return kImapItemOther;
    u32 end = at - 1;
    // A partial answer ends in "<origin>".
    bool partial = false;
    if (line[end - 1] == '>') {
        u32 open = end - 1;
        while (open > 0 && IsDigit(line[open - 1])) open--;
        if (open > 0 && line[open - 1] == '<') {
            partial = true;
            end = open - 1;
        }
    }
    // "name[section]": the section may hold blanks and parentheses
    // (HEADER.FIELDS (...)), so the name starts before its '['.
    u32 nameEnd = end;
    u32 sectionStart = end;
    const bool bracket = end > 0 && line[end - 1] == ']';
    if (bracket) {
        if (lastOpen == kNoOpen || lastOpen >= end - 1) return kImapItemOther;
        nameEnd = lastOpen;
        sectionStart = nameEnd + 1;
    }
    // A longer word is no name looked at: it is read no further.
    u32 start = nameEnd;
    while (start > 0 && nameEnd - start <= kLongestItemName && line[start - 1] != ' ' && line[start - 1] != '(') start--;
    const char* name = line + start;
    const u32 n = nameEnd - start;
    if (!bracket) {
        if (n == 6 && StartsNoCase(name, n, "RFC822")) return partial ? kImapItemUnscannable : kImapItemMessage;
        if (n == 11 && StartsNoCase(name, n, "RFC822.TEXT")) return kImapItemUnscannable;
        // Text of the content made by the server: PREVIEW "..." and
        // SNIPPET (FUZZY "...").
        if ((n == 7 && StartsNoCase(name, n, "PREVIEW")) || (n == 5 && StartsNoCase(name, n, "FUZZY")))
            return kImapItemUnscannable;
        return kImapItemOther;
    }
    const bool body = (n == 4 && StartsNoCase(name, n, "BODY")) || (n == 9 && StartsNoCase(name, n, "BODY.PEEK"));
    if (!body) {
        // BINARY and BINARY.PEEK: content decoded by the server, no mail
        // the scanner can be given.
        const bool binary = (n == 6 && StartsNoCase(name, n, "BINARY")) || (n == 11 && StartsNoCase(name, n, "BINARY.PEEK"));
        return binary ? kImapItemUnscannable : kImapItemOther;
    }
    const char* text = line + sectionStart;
    const u32 length = end - 1 - sectionStart;
    if (length > sectionLimit) return kImapItemUnscannable;
    // Only header lines (HEADER, HEADER.FIELDS, MIME, of the mail or of a
    // part) pass unscanned.
    const char* dot = text;
    while (dot < text + length && (IsDigit(*dot) || *dot == '.')) dot++;
    const u32 left = static_cast<u32>(text + length - dot);
    const bool header = left > 0 && (StartsNoCase(dot, left, "HEADER") || (left == 4 && StartsNoCase(dot, left, "MIME")));
    if (header) return partial ? kImapItemUnscannable : kImapItemOther;
    if (partial) return kImapItemUnscannable;
    if (length == 0) return kImapItemMessage;
    if (ImapIsNumericSection(text, length)) {
        section.Assign(text, length);
        return kImapItemSection;
    }
    return kImapItemUnscannable;
}

}  // namespace

u32 ImapLiteralItem(const char* line, u32 tokenStart, FString& section) {
    const void* open = memrchr(line, '[', tokenStart);
    const u32 lastOpen = open != nullptr ? static_cast<u32>(static_cast<const char*>(open) - line) : kNoOpen;
    return LiteralItem(line, tokenStart, lastOpen, 0xFFFFFFFFu, section);
}

bool ImapWithholdQuotedBodies(const char* line, u32 length, FString& out) {
    out.Empty();
    bool changed = false;
    u32 copied = 0;
    // One pass: the last '[' so far is kept, not searched for per string.
    u32 lastOpen = kNoOpen;
    for (u32 i = 0; i < length; i++) {
        if (line[i] == '[') lastOpen = i;
        if (line[i] != '"') continue;
        // The string's item is read by what stands before the string.
        const u32 openBefore = lastOpen;
        u32 close = i + 1;
        while (close < length && line[close] != '"') {
            const u32 step = line[close] == '\\' && close + 1 < length ? 2 : 1;
            for (u32 k = close; k < close + step; k++)
                if (line[k] == '[') lastOpen = k;
            close += step;
        }
        FString_G section;
        if (close > i + 1 && LiteralItem(line, i, openBefore, kMaxQuotedSection, section) != kImapItemOther) {
            out.Append(line + copied, i - copied);
            out.AppendCString("NIL");
            copied = close < length ? close + 1 : length;
            changed = true;
        }
        i = close;
    }
    if (changed) out.Append(line + copied, length - copied);
    return changed;
}

u32 ImapFetchSequence(const char* line, u32 length) {
    if (length < 4 || line[0] != '*' || line[1] != ' ') return 0;
    u32 i = 2;
    u64 value = 0;
    while (i < length && IsDigit(line[i]) && value <= 0xFFFFFFFFull) value = value * 10 + static_cast<u64>(line[i++] - '0');
    if (i == 2 || value == 0 || value > 0xFFFFFFFFull) return 0;
    if (i + 6 > length || line[i] != ' ' || !StartsNoCase(line + i + 1, length - i - 1, "FETCH")) return 0;
    return static_cast<u32>(value);
}

bool ImapStatusResponse(const char* line, u32 length) {
    u32 end = 0;
    while (end < length && line[end] != ' ') end++;
    if (end != 1 || line[0] != '*') return true;  // "+", or a tag
    u32 start = end + 1;
    end = start;
    while (end < length && line[end] != ' ') end++;
    const u32 n = end > start ? end - start : 0;
    for (const char* word : {"OK", "NO", "BAD", "BYE", "PREAUTH"})
        if (strlen(word) == n && strncasecmp(line + start, word, n) == 0) return true;
    return false;
}

namespace {

// The name of a header line (before its colon, blanks before the colon
// left out) when it is one of the part's reading headers: 1 Content-Type,
// 2 another of them, 0 any other line.
int ReadingHeader(const char* line, u32 length) {
    const char* colon = static_cast<const char*>(memchr(line, ':', length));
    if (colon == nullptr) return 0;
    u32 n = static_cast<u32>(colon - line);
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) n--;
    if (n == 12 && strncasecmp(line, "Content-Type", n) == 0) return 1;
    if ((n == 25 && strncasecmp(line, "Content-Transfer-Encoding", n) == 0) ||
        (n == 19 && strncasecmp(line, "Content-Disposition", n) == 0)) {
        return 2;
    }
    return 0;
}

}  // namespace

bool ImapContentHeaders(const char* header, u32 length, FString& out) {
    out.Empty();
    bool type = false;
    bool keep = false;  // the header line under way is kept
    u32 pos = 0;
    while (pos < length) {
        const char* end = static_cast<const char*>(memchr(header + pos, '\n', length - pos));
        u32 lineEnd = end != nullptr ? static_cast<u32>(end - header) : length;
        const u32 next = end != nullptr ? lineEnd + 1 : length;
        if (lineEnd > pos && header[lineEnd - 1] == '\r') lineEnd--;
        const char* line = header + pos;
        const u32 n = lineEnd - pos;
        pos = next;
        if (n == 0) break;  // the end of the header
        // A folded line continues the header before it.
        if (line[0] != ' ' && line[0] != '\t') {
            const int kind = ReadingHeader(line, n);
            keep = kind != 0;
            if (kind == 1) type = true;
        }
        if (!keep) continue;
        // Stored as text by the caller: a NUL would cut what follows.
        for (u32 i = 0; i < n; i++) out.AppendChar(line[i] != 0 ? static_cast<u8>(line[i]) : ' ');
        out.AppendCString("\r\n");
    }
    return type;
}

namespace {

bool WordIsNoCase(const char* text, u32 length, const char* word) {
    return strlen(word) == length && strncasecmp(text, word, length) == 0;
}

bool InList(const FString& word, const char* const* list) {
    const char* text = reinterpret_cast<const char*>(word.Data());
    for (const char* const* entry = list; *entry != nullptr; entry++)
        if (word.Length() > 0 && WordIsNoCase(text, word.Length(), *entry)) return true;
    return false;
}

}  // namespace

bool ImapCommandKnown(const ImapCommand& command) {
    static const char* const kCommands[] = {
        "CAPABILITY", "NOOP",     "LOGOUT",    "STARTTLS", "COMPRESS",    "AUTHENTICATE", "LOGIN",     "ENABLE",
        "SELECT",     "EXAMINE",  "CREATE",    "DELETE",   "RENAME",      "SUBSCRIBE",    "UNSUBSCRIBE", "LIST",
        "LSUB",       "XLIST",    "NAMESPACE", "STATUS",   "APPEND",      "IDLE",         "CHECK",     "CLOSE",
        "UNSELECT",   "EXPUNGE",  "SEARCH",    "FETCH",    "STORE",       "COPY",         "MOVE",      "ID",
        "SORT",       "THREAD",   "GETQUOTA",  "GETQUOTAROOT", "SETQUOTA", "GETACL",      "SETACL",    "DELETEACL",
        "LISTRIGHTS", "MYRIGHTS", "GETMETADATA", "SETMETADATA", "LANGUAGE", "REPLACE",    nullptr};
    static const char* const kUidCommands[] = {"FETCH", "SEARCH", "STORE", "COPY", "MOVE", "EXPUNGE", "SORT", "THREAD",
                                               nullptr};
    if (!command.command.Equals("UID")) return InList(command.command, kCommands);
    FString_G arguments;
    arguments.AssignFString(command.arguments);
    return InList(ImapGetWord(arguments.CStr(), 0), kUidCommands);
}

namespace {

// A capability a client could use to take the session out of the proxy's
// sight: TLS started with the server, or compression.
bool OpaqueCapability(const char* word, u32 length) {
    return WordIsNoCase(word, length, "STARTTLS") || (length >= 9 && strncasecmp(word, "COMPRESS=", 9) == 0);
}

// The capabilities a scanning proxy passes on: those whose commands and
// answers it knows to carry no content past its scan. Any other one (BINARY
// and CONVERT, which give content decoded by the server, PREVIEW and
// SNIPPET, which give its text, URLAUTH, NOTIFY, extensions it does not
// know) is removed. A name ending in "=" stands for any value after it.
bool KnownWhileScanning(const char* word, u32 length) {
    static const char* const kKnown[] = {
        "IMAP4rev1", "IMAP4rev2", "AUTH=", "SASL-IR", "LOGINDISABLED", "LOGIN-REFERRALS", "MAILBOX-REFERRALS", "ID",
        "ENABLE", "IDLE", "NAMESPACE", "LITERAL+", "LITERAL-", "UIDPLUS", "CHILDREN", "LIST-EXTENDED", "LIST-STATUS",
        "LIST-MYRIGHTS", "SPECIAL-USE", "CREATE-SPECIAL-USE", "UNSELECT", "SORT", "SORT=", "THREAD=", "ESEARCH",
        "ESORT", "SEARCHRES", "SEARCH=", "WITHIN", "CONTEXT=", "I18NLEVEL=", "MULTIAPPEND", "CONDSTORE", "QRESYNC",
        "MOVE", "QUOTA", "QUOTA=", "ACL", "RIGHTS=", "METADATA", "METADATA-SERVER", "STATUS=", "SAVEDATE", "OBJECTID",
        "APPENDLIMIT", "APPENDLIMIT=", "XLIST", "UTF8=", "LANGUAGE", "REPLACE"};
    for (const char* known : kKnown) {
        const u32 n = static_cast<u32>(strlen(known));
        if (known[n - 1] == '=' ? length > n && strncasecmp(word, known, n) == 0 : WordIsNoCase(word, length, known))
            return true;
    }
    return false;
}

bool HideCapabilities(const char* line, u32 length, bool scanning, FString& out) {
    // The tag (or "*"), then the response word.
    u32 pos = 0;
    while (pos < length && line[pos] != ' ') pos++;
    if (pos == length) return false;
    const u32 wordStart = ++pos;
    while (pos < length && line[pos] != ' ') pos++;
    const char* word = line + wordStart;
    const u32 wordLength = pos - wordStart;
    u32 listStart;
    u32 listEnd;
    if (line[0] == '*' && WordIsNoCase(word, wordLength, "CAPABILITY")) {
        listStart = pos;
        listEnd = length;
    } else if (WordIsNoCase(word, wordLength, "OK") || WordIsNoCase(word, wordLength, "NO") ||
               WordIsNoCase(word, wordLength, "BAD") || WordIsNoCase(word, wordLength, "PREAUTH") ||
               WordIsNoCase(word, wordLength, "BYE")) {
        const char kCode[] = " [CAPABILITY";
        const u32 codeLength = sizeof kCode - 1;
        if (length - pos < codeLength || strncasecmp(line + pos, kCode, codeLength) != 0) return false;
        listStart = pos + codeLength;
        if (listStart < length && line[listStart] != ' ' && line[listStart] != ']') return false;
        listEnd = listStart;
        while (listEnd < length && line[listEnd] != ']') listEnd++;
    } else {
        return false;
    }
    FString_G kept;
    kept.Assign(line, listStart);
    bool removed = false;
    for (u32 i = listStart; i < listEnd;) {
        while (i < listEnd && line[i] == ' ') i++;
        const u32 start = i;
        while (i < listEnd && line[i] != ' ') i++;
        if (i == start) break;
        if (OpaqueCapability(line + start, i - start) || (scanning && !KnownWhileScanning(line + start, i - start))) {
            removed = true;
            continue;
        }
        kept.AppendChar(' ');
        kept.Append(line + start, i - start);
    }
    if (!removed) return false;
    kept.Append(line + listEnd, length - listEnd);
    out.AssignFString(kept);
    return true;
}

}  // namespace

bool ImapHideCapabilities(const char* line, u32 length, FString& out) {
    return HideCapabilities(line, length, false, out);
}

bool ImapScanningCapabilities(const char* line, u32 length, FString& out) {
    return HideCapabilities(line, length, true, out);
}
