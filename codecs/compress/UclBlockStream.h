#pragma once
// UCL block streams: data compressed in independent 32768-byte pieces with
// NRV2E (32-bit bit buffer, level 9), every word XOR-masked before
// compression. Layout, all u32 little-endian: total plain length, then
// (packed length, packed block) pairs to the end. A packed block is at most
// kUclMaxPackedBlock bytes.
//
// The unpackers read packed sections from database files that arrive with
// updates: untrusted input. They stop at the caller's output limit, refuse
// blocks over kUclMaxPackedBlock bytes, and report any UCL error or a stream
// that does not produce exactly its total length as a failure.

#include "core/winport/WinTypes.h"

class CMyStream;

constexpr u32 kUclPieceSize = 32768;
constexpr u32 kUclMaxPackedBlock = 65536;
// XOR mask of every 32-bit word of plain data (little-endian); every program
// of the system must use the same value.
constexpr u32 kUclBlockMask = 0x5A3C96E1u;

// UCL method numbers of the dispatch.
constexpr i32 kUclNrv2b = 0;
constexpr i32 kUclNrv2d = 1;
constexpr i32 kUclNrv2e = 2;

// Runs the UCL safe decompressor of method (0 NRV2B, 1 NRV2D, 2 NRV2E) with a
// bit buffer of width 8, 16 or 32 bits. *outputLength is the room at output on
// entry and the bytes produced on return. Returns -2 for any other method or
// width, else the UCL result (0, or -201 input overrun, -202 output overrun,
// -203 look-behind overrun, -205 input not used up ...).
i32 UclDecompress(i32 method, i32 width, const u8* packed, u32 packedLength, u8* output,
                  u32* outputLength);

// In-place decompression check: the packed data lies at buffer + sourceOffset
// (sourceLength bytes) and would be decompressed to buffer, *outputLength
// bytes. Returns -2 for an unknown method or width, else the UCL result
// (0, or -206 overlap overrun ...).
i32 UclTestOverlap(i32 method, i32 width, const u8* buffer, u32 sourceOffset, u32 sourceLength,
                   u32* outputLength);

// Writes the block stream of the whole source (sought to 0) at the target's
// current position; returns the bytes written, 0 for an empty source (nothing
// is written), and 0 as a failure when the source or the stream would not fit
// a u32 count, the source cannot be read whole, or a write fails.
// reference (may be null) is an earlier block stream: its blocks are copied
// unchanged while they unpack to the same pieces as the source. With throttle
// the packer sleeps 9 ms after each block it compresses.
u32 UclPackStream(CMyStream* source, CMyStream* target, bool throttle, CMyStream* reference);

// The total-length word at the start of a block stream, read from position 0
// (the position is restored); 0 when it cannot be read.
u32 UclGetTotalLength(CMyStream* stream);

// The buffer's first word (a block stream's total length) when at least 5
// bytes were read into it, else 0.
u32 GetLeadWordIfComplete(const u8* buffer, u32 bytesRead);

// Unpacks the whole block stream image (imageLength bytes) into destination,
// which has room for capacity bytes. Returns the bytes produced (the total
// length), or 0 when the image is malformed or truncated, a block fails, or
// the total length exceeds capacity.
u32 UclUnpackBuffer(const u8* image, u32 imageLength, u8* destination, u32 capacity);
// The same into destination + offset of a buffer of size bytes (the room is
// size - offset; 0 when offset is past size).
u32 UclUnpackBufferAt(const u8* image, u32 imageLength, u8* destination, u32 offset, u32 size);
