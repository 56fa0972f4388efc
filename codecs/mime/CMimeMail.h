#pragma once
// The in-memory model of one mail: the mail header block (the lines a
// spooled mail carries in front of its own headers), the mail-level headers
// and the tree of MIME parts, whose leaves keep their decoded bodies in
// streams. CMailParserEx fills it; the operations below read it, change it
// and write it back. One thread uses a mail at a time.

#include "codecs/mime/CMimePart.h"
#include "core/containers/CMyList.h"
#include "core/containers/CMyStringListT.h"
#include "core/text/MimeWords.h"
#include "core/winport/WinTypes.h"

class CMyStream;

// Room MakeMimeBoundary needs.
constexpr u32 kMimeBoundarySize = 42;

// Writes "----=_NextPart_%X_%X_%X" (seconds since 1970, millisecond tick,
// a process-wide counter that counts from 1) into buffer and returns it.
char* MakeMimeBoundary(char* buffer);

// Process-wide header converter of GetHeaderConverted: gets the header
// value, the heap string to fill and a size limit. Nothing in this program
// installs one.
using MimeHeaderConverter = void (*)(const char* value, char** out, u32 limit);
extern MimeHeaderConverter g_MimeHeaderConverter;

// S/MIME type codes of GetSMimeType.
constexpr int kSMimeNone = 0;
constexpr int kSMimeSigned = 1;     // multipart/signed with a detached PKCS #7 signature
constexpr int kSMimeSignedData = 2; // signed data or a signed receipt
constexpr int kSMimeEnveloped = 3;  // enveloped or encrypted data

// Kind bits of GetPartStats.
constexpr u32 kMimeKindMultipart = 0x01;
constexpr u32 kMimeKindPlain = 0x02;
constexpr u32 kMimeKindHtml = 0x04;
constexpr u32 kMimeKindMessage = 0x08;
constexpr u32 kMimeKindAlternative = 0x10;

class CMimeMail {
public:
    using Cursor = CMyList::Node*;

    CMimeMail();
    virtual ~CMimeMail();
    CMimeMail(const CMimeMail&) = delete;
    CMimeMail& operator=(const CMimeMail&) = delete;

    // A new stream for one part body; the caller owns it. A CMyStreamMixed
    // over spillDir (512 KiB in memory) when spillDir names a directory,
    // else a CMyStreamBuf of 32 KiB blocks. Null when the heap fails.
    virtual CMyStream* CreatePartStream();

    // Deletes the part tree, empties headerBlock and headers, clears
    // modified; spillDir stays.
    void Clear();
    // Sets spillDir (copied); an empty text or ":mem" keeps bodies in
    // memory, one leading ':' is dropped from any other value.
    void SetSpillDir(const char* dir);

    // ---- Mail-level headers (names compared without regard to case) ----
    // The first record named name after cursor (from the start when null);
    // *value (may be null) receives its value or "". Returns the record as
    // the next cursor, or null.
    Cursor FindHeader(const char* name, const char** value, Cursor after) const;
    // The first value of name, or def.
    const char* GetHeader(const char* name, const char* def) const;
    // As FindHeader; the buffer (size bytes, may be null: then only finds)
    // receives at most size - 1 bytes of the value with encoded words and
    // "=XX" escapes decoded; charset (kMimeCharsetSize bytes, may be null)
    // the charset of the first encoded word.
    Cursor GetHeaderDecoded(const char* name, char* buffer, u32 size, Cursor after,
                            char* charset) const;
    // The same into the heap string *out, which is replaced; "" and null
    // when the header is absent.
    Cursor GetHeaderDecodedAlloc(const char* name, char** out, Cursor after, char* charset) const;
    // Hands the value to g_MimeHeaderConverter when one is installed;
    // otherwise, and when the header is absent, *out becomes "" and the
    // result is null.
    Cursor GetHeaderConverted(const char* name, char** out, Cursor after) const;
    // Adds a record at the tail (or the head); false when the heap fails.
    bool AddHeader(const char* name, const char* value, bool atHead);
    // Replaces the value of the first record of name and removes the later
    // ones, or appends a record; false when the heap fails.
    bool SetHeader(const char* name, const char* value);
    // Encodes text as MIME encoded words (at most 16383 characters), then
    // SetHeader.
    bool SetHeaderEncoded(const char* name, const char* text, const char* charset);
    // Removes every record of name after cursor (all when null); the count.
    i32 RemoveHeader(const char* name, Cursor after);
    // Appends a line to headerBlock, or inserts it before the first line.
    bool AddHeaderBlockLine(const char* line, bool atHead);
    // The sending hosts' IPv4 addresses (network order) of the "Received"
    // headers in order, the first skip headers passed over, each address
    // once, at most maximum of them. Returns the count.
    u32 CollectReceivedIps(u32* addresses, u32 maximum, u32 skip) const;

    // ---- Part tree ----
    // Depth-first pre-order successor of part; with descend a multipart's
    // first child comes next. Null at the end.
    static CMimePart* GetNextPart(CMimePart* part, bool descend);
    // The first leaf in walk order that is no attachment and whose type is
    // "text/html" (html) or "text/plain" or absent (!html); null when none.
    CMimePartFile* FindTextBody(bool html) const;
    // Counts parts and attachments and sets the kMimeKind bits; each output
    // may be null.
    void GetPartStats(u32* partCount, u32* attachmentCount, u32* kinds) const;
    // kSMime... code of the mail.
    int GetSMimeType() const;
    // Adds to the head of list every part whose type matches typePattern and,
    // when namePattern is given, that is a leaf whose file name matches it
    // ("*" and "?", case ignored; null matches everything). The list does
    // not own the parts. Returns the number added.
    u32 CollectParts(CMyList* list, const char* typePattern, const char* namePattern) const;
    // The first leaf whose file name matches pattern, or null.
    CMimePartFile* FindPartByFileName(const char* pattern) const;

    // ---- Writing and changing (MimeWriter.cpp, CMimeMailEdit.cpp) ----
    // Headers, then the top part. False when a write to stream failed.
    bool Write(CMyStream* stream);
    // headerBlock lines with CR LF, then every header folded.
    bool WriteHeaders(CMyStream* stream);
    // Gives every multipart in walk order the boundary
    // "----=_NextPart_%X_%X" of number and a count from 1.
    void RenumberBoundaries(u32 number);
    // Makes part the top part of an empty mail, else adds it to the top
    // multipart's children (wrapping a leaf top part into a new
    // multipart/mixed first). False when the heap fails.
    bool AddPart(CMimePart* part, bool atHead);
    // Unlinks part from this mail's tree (emptying parents go with it) and
    // deletes it when del is set. False, with nothing changed, for a part of
    // another tree or one its parent does not list.
    bool RemovePart(CMimePart* part, bool del);
    // A part of the tree was changed (its body replaced, or it is about to
    // be removed): marks the mail modified and drops the kept signed bytes
    // of every multipart/signed above it, which no longer match.
    void PartChanged(CMimePart* part);
    // A new text/plain quoted-printable leaf with parent set but not linked.
    CMimePartFile* CreateTextPart(CMimePartMulti* parent);
    // New detached leaves for S/MIME signatures and envelopes.
    CMimePartFile* CreateSMimeSignaturePart();
    CMimePartFile* CreateSMimeEnvelopePart(const char* smimeType);
    // The plain and HTML bodies (outputs may be null); creates a plain body
    // at the head when the mail has neither.
    void FindTextBodies(CMimePartFile** plain, CMimePartFile** html);
    // Replaces every multipart/alternative by one of its children; true
    // when at least one was replaced.
    bool FlattenAlternatives();
    // Puts text (HTML) into both text bodies, at their start or end.
    bool InsertBodyText(const char* text, bool atStart);
    // The same from a stream of plain text (bytes, or 32-bit characters
    // when wide), with prefix and suffix around it in the HTML body.
    bool InsertBodyTextFromStream(CMyStream* text, bool atStart, const char* htmlPrefix,
                                  const char* htmlSuffix, bool wide);
    // A short plain-text digest of the mail: main headers, condensed body
    // text, attachment list. False when a write failed.
    bool WriteSummary(CMyStream* stream);

    CMyStringListT headerBlock;
    CMyList headers; // CMyPair records
    CMimePart* topPart = nullptr;
    bool modified = false;
    char* spillDir; // heap C string
};

// Header writing shared by the mail and its parts; false when a write failed.
bool WriteFoldedHeader(CMyStream* stream, const char* name, const char* value);
// The top part (topLevel) writes only its "Content" headers: its other
// headers would join the mail's own, as a part that an edit moved to the
// top brings them from inside the mail.
bool WritePartHeaders(const CMyHashTable* table, CMyStream* stream, bool topLevel = false);

// Builders. Each attaches a new header table to the part; false when the
// heap fails.
// "multipart/mixed" with a fresh boundary; sets parent; appends child.
bool InitMultipart(CMimePartMulti* part, CMimePartMulti* parent, CMimePart* child);
// "multipart/signed" (protocol application/x-pkcs7-signature, micalg sha1)
// with a fresh boundary, no parent; appends child.
bool InitSignedMultipart(CMimePartSMime* part, CMimePart* child);
// An attachment leaf over body (kept by the caller: ownsBody false), named
// name ("unnamed" when null) of type type (by the name's extension when null
// or empty), base64, disposition attachment.
bool InitAttachmentPart(CMimePartFile* part, CMimePartMulti* parent, CMyStream* body,
                        const char* name, const char* type);
