#pragma once
// The lines that open an encoded block in a plain text (uuencode "begin",
// yEnc "=ybegin", the BinHex comment line), and a quick look whether a
// decoded text may hold one at all.

#include "core/winport/WinTypes.h"

class CMyStream;

// "begin", blanks, three or more octal digits, then a blank or the end of
// the line (letters in any case): the form mail readers take as the start
// of a uuencoded file. *name (when name is not null) is set to the text
// after the mode and its blanks.
bool IsUuBeginLine(const char* line, const char** name);
// "begin-base64", blanks, three or more octal digits, then a blank or the
// end of the line (letters in any case): the start of a file in uuencode's
// Base64 form, whose data lines are Base64 up to a line "====". *name as
// for IsUuBeginLine.
bool IsUuBase64BeginLine(const char* line, const char** name);
// "====" alone on the line, blanks and tabs around it allowed: the end of a
// block in uuencode's Base64 form.
bool IsUuBase64EndLine(const char* line);
// "BEGIN 6" or "BEGIN 7" at the start, letters in any case (mails without
// MIME). *name is set to the text from the 11th character on, or to the
// end of a shorter line.
bool IsLooseUuBeginLine(const char* line, const char** name);
// "end" alone on the line, blanks and tabs around it allowed: the line that
// ends a uuencoded block for mail readers. A data line may begin with
// "END" (the length character of a 37-byte line is "E"), so a block that
// ended at such a prefix would leave the rest of its file unread.
bool IsUuEndLine(const char* line);
// The older rule of mails without MIME and x-uuencode bodies: a line that
// begins with "END" in any case ends the block, unless the line is a whole
// uuencoded data line (a 37-byte line begins with "E"), which a reader
// decodes as data.
bool IsLooseUuEndLine(const char* line);
// Copies the text from start to end, trimmed of blanks, tabs, CR and LF,
// into out (size bytes, cut to fit); "" when nothing is left.
void CopyBlockName(const char* start, const char* end, char* out, u32 size);
// True when a line of body (read from its start) begins with "begin" and a
// blank, with "begin-base64" and a blank, with "=ybegin" or with the BinHex
// comment line, in any letter
// case; false otherwise and when the body cannot be read.
bool MayHoldEncodedBlocks(CMyStream* body);

// What the "=ybegin" and "=ypart" lines of a yEnc block say about the piece
// of the file that it holds.
struct YencPiece {
    bool multipart = false;  // "=ybegin" named a part
    u64 total = 0;           // its "total=", 0 when absent
    u64 size = 0;            // "size=" of the whole file
    u64 begin = 0;           // "=ypart" "begin=" and "end=", 0 when absent
    u64 end = 0;

    // Reads the keys of a "=ybegin" or "=ypart" line (letters in any case).
    void ReadLine(const char* line);
    // True when the block is a piece of a larger file: a part of a
    // multi-part post that is not the whole file from its first byte to its
    // last.
    bool IsFragment() const;
};
