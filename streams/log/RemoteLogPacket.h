#pragma once
// The packet that carries one log entry to a remote log receiver over UDP or
// TCP. Little-endian: u32 total length, u32 magic, the entry's local time as
// eight u16, u32 type mask, u32 0, u32 item count, then the items. An item is
// u16 L, u8 N (name length + 1), u8 0, the name and a zero, the text and a
// zero; L = N + text length + 1 counts what follows the 4-byte item head.

#include "core/winport/WinTypes.h"

struct RemoteLogPacket {
    static constexpr u32 kMagic = 0x0073E1C2;
    static constexpr u32 kHeaderSize = 36;
    static constexpr u32 kBufferSize = 4096;

    // Writes the header for an entry of the given type and time into packet
    // (at least kHeaderSize bytes): total length 36, no items.
    static void Init(u8* packet, const SYSTEMTIME* time, u32 type);
    // Appends one item to the packet in a buffer of capacity bytes. Refuses
    // (false, packet unchanged) when the item's start plus the name's length
    // plus 9 lies beyond byte capacity - 1; otherwise the text is cut so that
    // nothing is written beyond byte capacity - 1, and the item is counted.
    static bool AddItem(u8* packet, const char* name, const char* text, u32 capacity);
    // The packet's total length in bytes.
    static u32 Length(const u8* packet);
};
