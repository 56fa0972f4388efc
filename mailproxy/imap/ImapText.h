#pragma once
// The IMAP text the proxy looks at: commands and responses split into tag,
// command and arguments, the words of a line, the body sections a FETCH
// names, the literal announced at the end of a line and the FETCH item it
// belongs to. Lines come from clients and servers on the network: untrusted
// input; nothing here reads past the given length.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// A line split at its first blank into tag and rest, the rest at its first
// blank into command (upper-cased, ASCII) and arguments. A line without
// blank is all tag.
struct ImapCommand {
    FString_G tag;
    FString_G command;
    FString_G arguments;
};
void ImapSplitCommand(const char* line, ImapCommand& out);

// The n-th word (from 0) of text split at single blanks; a word of at least
// two characters that starts and ends with a double quote loses both.
// Empty when text has fewer words.
FString_G ImapGetWord(const char* text, u32 n);

// What a FETCH asks for, from its arguments (the message set first, then
// the items).
struct ImapFetchItems {
    bool partial = false;       // a byte range ("]<" or BINARY.PARTIAL)
    bool unscannable = false;   // content the proxy cannot scan (TEXT, BINARY, an item it does not know)
    // Numeric sections (such as "1.2") named by BODY[...] or BODY.PEEK[...],
    // each once, separated by blanks.
    FString_G sections;
    u32 sectionCount = 0;
};
void ImapParseFetchItems(const char* arguments, ImapFetchItems& out);

// True when section is made only of digits and dots and is not empty.
bool ImapIsNumericSection(const char* section, u32 length);

// A literal "{n}" or "{n+}" that ends the line (length bytes, without
// CR LF): true with its size and the offset of its "{". A size above
// 2^63 is no literal.
bool ImapTrailingLiteral(const char* line, u32 length, u64* size, u32* tokenStart);

// The FETCH item whose value starts at tokenStart (the "{" of a literal,
// also of a literal8 "~{n}", or the quote of a quoted string): the word
// before it, its section in brackets and an origin "<n>" read as servers
// write them. kImapItemMessage for a whole message (BODY[], RFC822),
// kImapItemSection for a numeric section, whose text then goes to section,
// kImapItemUnscannable for content the proxy cannot scan (TEXT, RFC822.TEXT,
// BINARY, PREVIEW, SNIPPET, a byte range, an unknown section), kImapItemOther for header
// lines and every other item.
constexpr u32 kImapItemOther = 0;
constexpr u32 kImapItemMessage = 1;
constexpr u32 kImapItemSection = 2;
constexpr u32 kImapItemUnscannable = 3;
u32 ImapLiteralItem(const char* line, u32 tokenStart, FString& section);

// A FETCH response line (length bytes) with every non-empty quoted string
// that is the value of a message, part or other content item (see
// ImapLiteralItem) replaced by NIL, into out: such content would reach the
// client without a scan. True when one was replaced; out is then the line.
bool ImapWithholdQuotedBodies(const char* line, u32 length, FString& out);

// True when command (upper-cased, with its arguments) is one whose
// answers the proxy knows: the commands of IMAP4rev1 and rev2 and of the
// extensions a scanning proxy offers, UID with one of its sub-commands.
bool ImapCommandKnown(const ImapCommand& command);

// A capability list without the capabilities that would make the relay
// opaque to the proxy (STARTTLS, COMPRESS=...): from an untagged
// "* CAPABILITY ..." response or a "[CAPABILITY ...]" response code of a
// status response (OK, NO, BAD, PREAUTH, BYE, tagged or not). True, with
// the line in out, when a capability was removed; false leaves out as it was.
bool ImapHideCapabilities(const char* line, u32 length, FString& out);
// The list as a scanning proxy offers it: only the capabilities whose
// commands and answers it knows (an allow-list); BINARY, PREVIEW, SNIPPET
// and every extension it does not know are removed.
bool ImapScanningCapabilities(const char* line, u32 length, FString& out);

// True when line (length bytes) starts a response whose grammar has no
// literal: a continuation request ("+"), a tagged response (any first word
// but "*"), or an untagged status response (OK, NO, BAD, BYE, PREAUTH, in
// any letter case).
bool ImapStatusResponse(const char* line, u32 length);

// The message sequence number of an untagged FETCH response
// ("* 12 FETCH ..."); 0 when the line is no such response.
u32 ImapFetchSequence(const char* line, u32 length);

// The header lines that say how a body part is read (Content-Type,
// Content-Transfer-Encoding, Content-Disposition, folded or not) of the
// MIME header of a part (header lines up to the first empty line), each
// ended by CR LF, into out. True when a Content-Type line is among them.
bool ImapContentHeaders(const char* header, u32 length, FString& out);
