#pragma once
// Base64 (RFC 4648 alphabet, "=" padding) for mail bodies, encoded header
// words and credentials: whole texts and piece by piece (the streamed body
// decoder is in codecs/text/Base64Stream.h). The decoders read mail and
// network text: untrusted input; they skip every byte outside the alphabet
// and never write past their maximum.

#include "core/text/BodyDecodeState.h"

// Bit accumulator and number of 6-bit values of the current group (0-3) of
// the piecewise decoder; (0, 0) before the first piece.
struct Base64ChunkState {
    u32 bits;
    u32 count;
};

// Encodes length bytes into out ((length + 2) / 3 * 4 + 1 bytes): "=" padding,
// no line breaks, ended by 0. Returns out.
char* EncodeBase64(const void* data, u32 length, char* out);

// Decodes text up to its first "=" or its end, skipping bytes outside the
// alphabet (line breaks, blanks); stops after maxBytes bytes. Bits that do not
// fill a byte are dropped. Returns the number of bytes written.
u32 DecodeBase64(const char* text, u8* out, u32 maxBytes);

// Decodes one piece of a longer text: a byte is written after the 2nd, 3rd
// and 4th value of each group, "=" and bytes outside the alphabet are skipped
// (decoding goes on behind "="). Stops when maxBytes bytes are written and
// returns maxBytes; the state is then not meant for a further piece.
// Returns the number of bytes written.
u32 DecodeBase64Chunk(Base64ChunkState* state, const char* text, u8* out, u32 maxBytes);
// The same over length bytes of text (zero bytes included, and skipped).
// out may lie at or before text in the same buffer: each byte written needs
// two characters read.
u32 DecodeBase64ChunkN(Base64ChunkState* state, const char* text, u64 length, u8* out, u32 maxBytes);

// Count of a Base64ChunkState whose data ended at "=" padding, and of one
// that ended there although more Base64 characters followed in the body.
constexpr u32 kBase64Ended = 4;
constexpr u32 kBase64EndedBeforeMore = 5;

// What "=" padding does in a Base64 body.
enum class Base64Padding {
    kEndsData,        // the data ends (RFC 2045 6.8)
    kEndsGroup,       // a group ends; the data goes on (as "base64 -d -i" reads it)
};

// Piecewise decoder of a Base64 mail body: as DecodeBase64ChunkN, except that
// "=" after the 2nd or 3rd value of a group ends the data (kEndsData): the
// state's count becomes kBase64Ended and every later piece decodes to
// nothing; a later Base64 character makes it kBase64EndedBeforeMore. With
// kEndsGroup the group's bytes are written and decoding goes on with a new
// group. A "=" where no padding can stand is skipped like a line break.
u32 DecodeBase64BodyN(Base64ChunkState* state, const char* text, u64 length, u8* out, u32 maxBytes,
                      Base64Padding padding = Base64Padding::kEndsData);
