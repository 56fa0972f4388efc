#pragma once
// Reads one mail from a stream into a CMimeMail: the optional mail header
// block of a spooled mail, the mail-level headers, and the MIME part tree
// (or, for a mail without MIME, a text part and one attachment for each
// uuencoded, yEnc or BinHex block of its body). Bodies are decoded while
// they are read, into streams the mail supplies.
//
// Reads mails from the network and the spool: untrusted input. Lines are
// cut at 131071 characters, multiparts nest at most kMaxNesting deep, and
// content the parser cannot take apart (deeper nesting, a multipart without
// a usable boundary) becomes a raw leaf so that it is still scanned. The
// parser never rejects a mail for bad MIME. It reads the input in large
// pieces into a window of its own and takes lines out of that window;
// bodies are decoded straight from it.

#include "codecs/mime/CMimeMail.h"
#include "core/text/Base64.h"
#include "core/winport/WinTypes.h"

class CMyStream;

class CMailParserEx {
public:
    // Bits of resultFlags.
    static constexpr u32 MIME_LONG_QP_LINE =
        0x01; // a quoted-printable line longer than 76 characters
    static constexpr u32 MIME_DUPLICATE_HEADER = 0x02; // a part carried a header name twice
    static constexpr u32 MIME_VERSION_ADDED =
        0x08; // "Content" headers without "MIME-Version"; "1.0" added
    static constexpr u32 MIME_LONG_LINE = 0x10; // a line longer than 1000 characters
    // Constructs that readers take in more than one way; each has a parse
    // option for its other reading.
    static constexpr u32 MIME_LONE_CR = 0x20;           // a CR not followed by LF
    static constexpr u32 MIME_DUPLICATE_CONTENT = 0x40; // a part carried a Content header twice
    static constexpr u32 MIME_BASE64_PAST_PAD = 0x80;   // Base64 characters after a body's padding
    static constexpr u32 MIME_DUPLICATE_PARAM = 0x100;  // a parameter named twice, or plain and extended
    static constexpr u32 MIME_BOUNDARY_PREFIX = 0x200;  // a delimiter line with more after the boundary
    static constexpr u32 MIME_NON_HEADER_LINE = 0x400;  // a line that is no header where one was due
    static constexpr u32 MIME_ENCLOSING_DELIMITER = 0x800; // a nested part met a delimiter of an enclosing multipart
    static constexpr u32 MIME_TYPE_COMMENT = 0x1000;       // a comment in a Content-Type value
    static constexpr u32 MIME_BOUNDARY_BLANK = 0x2000;     // a boundary parameter that ends in blanks
    static constexpr u32 MIME_LOOSE_BOUNDARY = 0x4000;     // a bare boundary in single quotes or with a blank
    static constexpr u32 MIME_LOOSE_MULTIPART = 0x8000;    // a type that begins with "multipart" but not "multipart/"
    static constexpr u32 MIME_QP_BLANK_BREAK = 0x10000;    // a quoted-printable line that ends in "=" and blanks
    static constexpr u32 MIME_ENCODED_RAW_LEAF = 0x20000;  // a multipart without parts in a decoding encoding
    // Options of Parse.
    static constexpr u32 PARSE_NO_HEADER_BLOCK =
        1; // no mail header block: mails straight from a client
    static constexpr u32 PARSE_LEADING_BLOCK =
        2; // without an end marker, lines before the first header form the block
    // The other readings: a lone CR (and a zero byte) ends a line (else the
    // CR is dropped, the zero byte a character), the last of duplicate
    // Content headers counts (else the first), Base64 padding ends a group
    // and decoding goes on (else it ends the data), the first of duplicate
    // parameters and a plain parameter beside its extended form count
    // (else the last and the extended one), a delimiter line is matched by
    // its start (else whole), a line that is no header is passed over and
    // the headers go on (else they end there), a nested multipart reads up
    // to its own closing delimiter (else a delimiter of any enclosing
    // multipart ends it and its open part too), a comment in a
    // Content-Type value is text of the value (else it is dropped), the
    // blanks that end a boundary parameter are part of it (else dropped),
    // a bare boundary is a token (its single quotes kept, up to its first
    // blank; else the quotes are dropped and the blanks kept), a type that
    // only begins with "multipart" is a leaf (else a multipart), a
    // quoted-printable "=" followed by blanks only is a soft line break
    // (else text), the body of a multipart without parts is decoded by its
    // transfer encoding (else kept as it is).
    static constexpr u32 PARSE_LONE_CR_ENDS_LINE = 4;
    static constexpr u32 PARSE_LAST_CONTENT_HEADER = 8;
    static constexpr u32 PARSE_BASE64_PAST_PAD = 16;
    static constexpr u32 PARSE_FIRST_PARAM = 32;
    static constexpr u32 PARSE_BOUNDARY_PREFIX = 64;
    static constexpr u32 PARSE_SKIP_NON_HEADER = 128;
    static constexpr u32 PARSE_OWN_DELIMITER_ONLY = 256;
    static constexpr u32 PARSE_DROP_TYPE_COMMENTS = 512;
    static constexpr u32 PARSE_KEEP_BOUNDARY_BLANKS = 1024;
    static constexpr u32 PARSE_TOKEN_BOUNDARY = 2048;
    static constexpr u32 PARSE_STRICT_MULTIPART = 4096;
    static constexpr u32 PARSE_QP_BLANK_SOFT_BREAK = 8192;
    static constexpr u32 PARSE_DECODE_RAW_LEAF = 16384;

    static constexpr u32 kLineSize = 131072;
    static constexpr u32 kWindowSize = 262144; // bytes of input read at a time
    static constexpr u32 kMaxNesting = 50;

    CMailParserEx();
    virtual ~CMailParserEx();
    CMailParserEx(const CMailParserEx&) = delete;
    CMailParserEx& operator=(const CMailParserEx&) = delete;

    // Clears mail and reads the whole mail from the start of stream. True
    // when a mail was parsed (modified is then false); false for an empty
    // stream, input that ends in the header block or before the first
    // header line, a MIME mail whose top part has nothing to read, or a body
    // that could not be stored. A failed parse leaves in the mail what it
    // had read. The stream position afterwards is unspecified.
    bool Parse(CMyStream* stream, CMimeMail* mail, u32 options);
    // True when the last Parse stopped because a body could not be stored
    // (no memory or no room on disk): the mail holds only part of the input.
    bool WriteFailed() const { return m_writeFailed; }
    // Parses a stream holding one MIME entity (headers and body) into a new
    // part tree of mail; the mail's headers stay. True when a part resulted.
    bool ParseEntity(CMyStream* stream, CMimeMail* mail);
    // Reads lines (up to 8191 characters) from the current position: true
    // at the first end-marker line (the stream stays after it); false, with
    // the position restored, at the first line that is no header line or
    // at the end of input.
    static bool HasHeaderBlockMarker(CMyStream* stream);
    // True when line begins with an end marker of the mail header block
    // (letters a-z compared as upper case).
    static bool IsHeaderBlockEndMarker(const char* line);
    // The parse options of the other readings of the constructs a parse
    // found (its resultFlags): the switches a mail touched.
    static u32 TouchedSwitches(u32 resultFlags);

    char* lineBuf = nullptr; // the current line, without CR and LF
    char* joinBuf = nullptr; // a header with its continuation lines
    int lineLength = -1;     // length of the current line, -1 at the end of input
    CMimeMail* mail = nullptr;
    CMyStream* stream = nullptr;
    u64 headerStart = 0; // where the mail's own headers begin
    u32 resultFlags = 0;

private:
    bool NextLine();
    bool SeekLine(u64 position);
    // Input window (MailParserInput.cpp).
    void ResetInput();
    void InputSeek(u64 position);
    bool FillInput();
    u64 InputPosition() const { return m_windowPos + m_cursor; }
    i32 ReadInputLine();
    // Decoded body bytes gather in joinBuf and go to the body in large writes.
    u8* OutputRoom(u32 need);
    void Output(const void* data, u32 length);
    void FlushOutput();
    // Take the lines after the current one straight from the window while
    // none of them can end the body (MailParserBody.cpp).
    void DecodeBase64Run(Base64ChunkState* state);
    // What Base64 padding does in this reading.
    Base64Padding Base64PaddingRead() const {
        return (m_options & PARSE_BASE64_PAST_PAD) ? Base64Padding::kEndsGroup : Base64Padding::kEndsData;
    }
    // Copies the lines after the current one as they are, a CR LF owed
    // before each (*owed), up to the first line that begins with one of the
    // bytes of stops, holds a CR, is longer than 1000 characters or ends
    // the input; those are left for NextLine.
    void CopyTextRun(bool* owed, const char* stops);
    bool ReadSpoolHeaderBlock();
    bool ReadLeadingLines();
    void ParseHeaders();
    // A line met where a header line was due, and not one: readers either
    // end the headers there or pass over it. Such a line is any line that
    // is not empty after a header line (afterHeader), one that begins with
    // a blank before the first, or an mbox "From " line at the top of the
    // mail (top). Notes the switch; true when this reading passes over it.
    bool PassOverNonHeader(bool afterHeader, bool top);
    // A zero byte in a header line: blanked, and the switch of the lone CR
    // noted (readers that take it for a line end read two lines).
    void BlankHeaderZeroBytes(char* line, int length);
    CMimePart* ParsePart(CMimePartMulti* parent, const char* boundary);
    CMimePartFile* NewBodyLeaf(CMyHashTable* table, CMimePartMulti* parent);
    CMimePart* MakeRawLeaf(CMyHashTable* table, CMimePartMulti* parent, const char* boundary,
                           u64 bodyStart);
    bool ParseMultipart(CMimePartMulti* part);
    // The parts of part up to its closing delimiter, the end of input or a
    // delimiter of an enclosing multipart (left as the current line).
    bool ParseDelimitedParts(CMimePartMulti* part, const char* boundary, u64 length);
    bool ParseSignedMultipart(CMimePartSMime* part);
    bool CaptureBytes(CMyStream* target, u64 from, u64 to);
    void DecodeBody(CMimePartFile* part, const char* boundary, bool raw);
    // A gzip64 body, Base64-decoded: the file inside its gzip stream takes
    // its place (the part is then "base64"); else it stays the stream.
    void UnpackGzip64(CMimePartFile* part);
    static constexpr u64 kGzip64MaxSize = 256ull << 20;
    void StoreHeader(CMyHashTable* table, char* text);
    void StoreParam(CMyHashTable* table, const char* name, const char* param, const char* text);
    // A bare boundary parameter (not in double quotes) as this reading
    // takes it, in place; other texts are unquoted.
    void ReadParamText(const char* param, char* text);
    // Whether a part of type is a multipart in this reading.
    bool IsMultipartType(const char* type);
    int BoundaryKind(const char* boundary, u64 length);
    // BoundaryKind of the current line for the innermost open multipart,
    // whose boundary is boundary; a line that delimits an enclosing one
    // instead ends the innermost one as well (kEnclosingDelimiter), as
    // mail readers read it, unless this reading takes only its own.
    static constexpr int kEnclosingDelimiter = 3;
    int DelimiterKind(const char* boundary, u64 length);
    bool WriteBody(CMyStream* body, const void* data, u32 length);
    // A body that runs to the end of the input and will not fit in memory
    // moves to its file before the first write instead of being copied
    // there from memory later. eighths: the decoded size per eight input
    // bytes at most (6 for base64 and uuencode, else 8).
    void SpillIfLarge(CMyStream* body, u32 eighths) const;
    bool ParseNonMimeBody();
    // Reads the rest of the input as plain text into text's body and takes
    // each encoded block out of it into an attachment part; the text, or a
    // new multipart/mixed of the text and the attachments. strict: only
    // the uuencode begin lines that mail readers take (MIME text parts).
    CMimePart* SplitBlocks(CMimePartFile* text, bool strict);
    // SplitBlocks on the decoded body of a leaf that readers show as text
    // and that may hold a block, nested depth multiparts deep; the leaf
    // itself when it holds none. The files taken out are split in turn. A
    // leaf whose multipart would nest too deep is marked tooDeep instead.
    CMimePart* SplitTextLeaf(CMimePartFile* leaf, u32 depth);
    // SplitTextLeaf on each file of a multipart that SplitBlocks made at
    // depth (nothing for other parts).
    void SplitBlockFiles(CMimePart* top, u32 depth);

    u64 m_lineStart = 0; // stream position where the current line begins
    u64 m_lineEnd = 0;   // stream position after the current line
    u64 m_streamSize = 0;
    u32 m_depth = 0;
    bool m_writeFailed = false;
    bool m_lineCut = false;    // the current line went on past kLineSize - 1 characters
    bool m_lineIsTail = false; // the current line is the rest of a cut line
    bool m_bodyInput = false;  // the input is a decoded body, not a spool file
    u32 m_options = 0;         // of the current Parse
    // Boundaries of the multiparts being parsed, outermost first.
    const char* m_openBoundaries[kMaxNesting + 1] = {};
    u32 m_openCount = 0;

    u8* m_window = nullptr; // kWindowSize bytes of input from m_windowPos on
    u64 m_windowPos = 0;
    u32 m_windowFill = 0;    // valid bytes in the window
    u32 m_cursor = 0;        // next unread byte of the window
    CMyStream* m_output = nullptr; // the body the gathered bytes go to
    u32 m_outputFill = 0;          // bytes gathered in joinBuf
};
