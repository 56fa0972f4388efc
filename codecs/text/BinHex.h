#pragma once
// BinHex 4.0 (RFC 1741) files found in mail bodies (untrusted input): the
// plain 6-bit line decoder and the decoder of a whole file, which keeps its
// data fork.

#include "core/winport/WinTypes.h"

class CMyStream;

// Room the file-name buffer of DecodeBinHex needs.
constexpr u32 kBinHexNameSize = 65;

// What every BinHex comment line begins with; tools differ in the rest
// ("with BinHex 4.0)" and others).
constexpr char kBinHexHeaderPrefix[] = "(This file must be converted";

// True when line begins with kBinHexHeaderPrefix (case ignored).
bool IsBinHexHeaderLine(const char* line);

// Decodes BinHex 6-bit characters of text up to ":" or its end (nothing for
// a text that starts with ":"), without run-length expansion; CR, LF, blanks
// and tabs are skipped, any other character outside the alphabet ends the
// text. Stops after maxBytes bytes. Returns the number of bytes written.
u32 DecodeBinHexLine(const char* text, u8* out, u32 maxBytes);

// Decodes a BinHex 4.0 file held in source, read from its start: the first
// non-empty line must begin with kBinHexHeaderPrefix (case ignored; at
// most 127 characters), the encoded text runs from the next ":" to the closing ":"
// (or the end). The decoded bytes, run-length coding expanded, go to output
// from its start (cut at their end), or to a temporary memory stream when
// output is null. On success the data fork replaces the content of source
// (written from its start, the stream cut behind it), fileName (null or
// kBinHexNameSize bytes) receives the file name ended by 0, and the result is
// TRUE. A malformed or truncated file gives FALSE and leaves source as it
// was; the resource fork and both CRCs are not checked or used.
BOOL DecodeBinHex(CMyStream* source, CMyStream* output, char* fileName);
