#pragma once
// The state of a body decoder that the mail parser keeps per part and hands
// to the quoted-printable and Base64 body decoders.

#include "core/winport/WinTypes.h"

class CMyStream;

// Quoted-printable flags of BodyDecodeState::state.
constexpr u32 kQpHardBreak = 1;  // the line just decoded ends with a hard line break
constexpr u32 kQpZeroByte = 2;   // the line held "=00"
constexpr u32 kQpBlankBreak = 4; // the line ends in "=" and blanks, copied as text

struct BodyDecodeState {
    // Quoted-printable: the kQp flags. Base64: the number of 6-bit values
    // of the current group taken so far (0-3).
    u32 state;
    // Base64 bit accumulator.
    u32 bits;
    // Decoded bytes waiting in buffer.
    u32 length;
    u8 buffer[1024];
    // Where decoded Base64 bytes go; not owned. Null discards them.
    CMyStream* stream;
};
