#pragma once
// MIME encoded words (RFC 2047) in mail headers: encoding of header texts
// and in-place decoding of header lines read from mails (untrusted input).

#include "core/winport/WinTypes.h"

// Room the charset output of DecodeMimeWords needs; longer charsets are not
// copied.
constexpr u32 kMimeCharsetSize = 32;

// Encodes text (null counts as empty) into out (outSize bytes, counting the
// terminating 0).
// Without a charset, a text free of apostrophes, double quotes, bytes below
// 31 and bytes 0x80-0xFF is copied unchanged (cut to outSize - 1 bytes);
// any other text is encoded with the charset "iso-8859-1".
// Encoding cuts the text into pieces of 75 bytes and writes each as one
// word, "=?charset?B?...?=" or "=?charset?Q?...?=", whichever is shorter
// (Q on a tie), with nothing between the words. A word that does not fit
// ends the output after the words written so far.
// Returns out.
char* EncodeMimeWord(char* out, const char* text, u32 outSize, const char* charset);

// Decodes the encoded words of a header text in place and returns text.
// "=?" charset "?" B|b|Q|q "?" starts a word, whose text runs to the next
// "?=" (or to the end of the header, which then ends there). B text is
// Base64; Q text turns "_" into a blank and "=XX" into that byte. Text
// outside the words, white space between words included, stays as it is;
// CR, LF and 0 bytes inside a word are dropped, so a decoded word never
// breaks the header line. The bytes keep the charset of their word.
// charset (kMimeCharsetSize bytes, may be null) is set empty and receives
// the charset of the first word when it is shorter than 32 characters.
char* DecodeMimeWords(char* text, char* charset);
