#pragma once
// The decoding engine of the ACE reader: bit buffer, code tables, stored
// copy, LZ77, the blocked coder of ACE 2.0 with its filters, and the sound
// and picture modes. Every function works on the reader's state; damage
// never fails a call, it surfaces as a CRC mismatch.

#include "unpack/ace/AceState.h"

// Builds the tables made once per reader.
void AceInitTables(AceState* s);
// Frees the window, the bit buffer and the picture lines.
void AceFreeState(AceState* s);
// Makes sure the window holds at least 2^bits bytes: allocates it at the
// first extraction, grows it for a later item that needs more (a solid item
// cannot continue in a new window: -2). 108 when memory runs out.
i32 AceAllocState(AceState* s, u32 bits);
// Fills the bit buffer with the item's first packed bytes and clears the
// block, batch and mode state.
void AceStartDecoder(AceState* s);
// Frees what an item's picture mode allocated.
void AceEndItem(AceState* s);

// Producers: at most room bytes into dest; their count (0 ends the item).
u32 AceCopyStored(AceState* s, u8* dest, u32 room);
u32 AceDecodeLz77(AceState* s, u8* dest, u32 room);
u32 AceDecodeBlocked(AceState* s, u8* dest, u32 room);

// Bit reader and code tables shared with the sound and picture modes.
u32 AcePeekBits(const AceState* s, u32 n);
void AceAddBits(AceState* s, u32 n);
u32 AceGetBits(AceState* s, u32 n);
// Reads a width set for symbols codes of at most maxWidth bits into widths
// (symbols + 1 entries) and builds table (2^maxWidth entries). False when
// the set does not fit the table.
bool AceReadCodeLengths(AceState* s, u32 symbols, u32 maxWidth, u8* widths, u16* table);
// Builds the lookup table of a width set; false for a set that needs more
// entries than the table has.
bool AceMakeCodeTable(u32 maxWidth, u32 size, u8* widths, u16* table);
// Reads the mode and its arguments after a mode switch symbol into the
// next mode (delta distance and length for 1, the call flag for 2).
void AceReadModeSwitch(AceState* s);
// Writes one byte into the LZ77 window (sound and picture output).
void AceWindowPut(AceState* s, u8 b);

// Sound modes 3 to 6 and picture mode 7 of the blocked coder.
void AceStartSound(AceState* s, u32 index);
u32 AceDecodeSound(AceState* s, u8* dest, u32 room);
void AceStartPicture(AceState* s);
u32 AceDecodePicture(AceState* s, u8* dest, u32 room);
