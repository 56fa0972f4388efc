#pragma once
// The header table of one MIME part: one entry per header name (names
// compared without regard to case), each holding the header value without
// its parameters and a table of the parameters. Iteration, and so writing,
// follows the hash table's bucket order.
//
// The tables start small and grow with their content, so a mail of many
// thousand parts does not hold thousands of large bucket arrays.

#include "core/containers/CMyHashTable.h"
#include "core/winport/WinTypes.h"

class CMyStream;

// One header of a part. The table's owner frees it with FreeHeaderTable.
struct MimeHeaderEntry {
    char* name;  // the name as first stored: the table's key text
    char* value; // heap C string: the value without parameters ("" while only parameters were set)
    CMyHashTable* params; // parameter name -> zero-terminated text; null until the first parameter
};

// A new empty header table (text keys without regard to case, no limit);
// null when the heap fails.
CMyHashTable* NewHeaderTable();

// Frees every entry (its parameter table, value and name), then the table.
// A null table is ignored.
void FreeHeaderTable(CMyHashTable* table);

// The entry of name, or null.
MimeHeaderEntry* FindHeaderEntry(const CMyHashTable* table, const char* name);

// The entry of name, created with an empty value and no parameters when
// missing; null when the heap fails.
MimeHeaderEntry* GetOrAddHeaderEntry(CMyHashTable* table, const char* name);

// Removes and frees the entry of name; false when there is none.
bool RemoveHeaderEntry(CMyHashTable* table, const char* name);

// The text of parameter param of entry, or null.
const char* FindHeaderEntryParam(const MimeHeaderEntry* entry, const char* param);

// Value (param null or empty) or parameter text of header name, or def when
// either is missing.
const char* GetTableParam(const CMyHashTable* table, const char* name, const char* param,
                          const char* def);

// Creates the entry when missing; with param null or empty replaces the
// value, else sets the parameter (replacing an older text). Setting a
// parameter never changes the value, and the reverse. False when the heap
// fails.
bool SetTableParam(CMyHashTable* table, const char* name, const char* param, const char* text);

// Transfer-encoding codes of "Content-Transfer-Encoding".
constexpr int kMimeEncBase64 = 0;
constexpr int kMimeEncQuotedPrintable = 1;
constexpr int kMimeEnc8Bit = 2;
constexpr int kMimeEnc7Bit = 3;
constexpr int kMimeEncBinary = 4;
constexpr int kMimeEncUuencode = 5;
constexpr int kMimeEncYenc = 6;
constexpr int kMimeEncGzip64 = 7;  // Base64 of a gzip stream
constexpr int kMimeEncBinHex = 8;
constexpr int kMimeEncUnknown = -1;

// The code of a "Content-Transfer-Encoding" value (null counts as "7BIT"):
// the first keyword of BASE64, QUOTED-PRINTABLE, 8BIT, 7BIT, BINARY,
// X-UUENCODE, UUENCODE, X-UUE, UUE (all uuencode), X-YENCODE, X-YENC (yEnc),
// X-GZIP64, X-BINHEX with which the value begins after blanks, comments and
// an opening quote,
// case ignored.
int TransferEncodingCode(const char* value);
// True when value (not null) names a transfer encoding by a word that is
// none of those above: readers may decode what the gateway cannot.
bool IsUnknownTransferEncoding(const char* value);

// Takes the comments ("(...)", nested, a backslash quoting the next
// character; an unclosed one runs to the end) out of a header value in
// place, those inside double quotes left; the blanks around a "/" next to
// a comment go with it ("multipart (x) / mixed" reads "multipart/mixed").
// True when there was one.
bool DropHeaderComments(char* value);
// True when value holds a comment outside double quotes.
bool HasHeaderComment(const char* value);

// Copies at most size - 1 bytes of value into buffer (size > 0) and decodes
// its encoded words and "=XX" escapes in place; charset (may be null)
// receives the charset of the first encoded word.
void CopyDecodedHeaderText(char* buffer, u32 size, const char* value, char* charset);

// Debugging aid: every entry to standard output as "name:value\r\n" and one
// "  param=text\r\n" line per parameter.
void DumpHeaders(const CMyHashTable* table);
