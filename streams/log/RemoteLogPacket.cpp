/*
 * Builds a packet in place in the caller's buffer, byte by byte, so neither the host's byte order
 * nor alignment matters. Init has to run first: AddItem finds the end of the packet in its length
 * field and raises length and item count afterwards, so the buffer holds all the state.
 */
#include "streams/log/RemoteLogPacket.h"

#include <cstring>

namespace {

void PutU16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}

void PutU32(u8* p, u32 v) {
    PutU16(p, static_cast<u16>(v));
    PutU16(p + 2, static_cast<u16>(v >> 16));
}

u32 GetU32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

} // namespace

void RemoteLogPacket::Init(u8* packet, const SYSTEMTIME* time, u32 type) {
    PutU32(packet, kHeaderSize);
    PutU32(packet + 4, kMagic);
    const u16 fields[8] = {time->wYear,   time->wMonth,  time->wDayOfWeek, time->wDay,
                           time->wHour,   time->wMinute, time->wSecond,    time->wMilliseconds};
    for (u32 i = 0; i < 8; ++i)
        PutU16(packet + 8 + 2 * i, fields[i]);
    PutU32(packet + 24, type);
    PutU32(packet + 28, 0);
    PutU32(packet + 32, 0);
}

u32 RemoteLogPacket::Length(const u8* packet) {
    return GetU32(packet);
}

bool RemoteLogPacket::AddItem(u8* packet, const char* name, const char* text, u32 capacity) {
    if (name == nullptr)
        name = "";
    if (text == nullptr)
        text = "";
    const u64 start = GetU32(packet);
    const u64 nameLength = strlen(name);
    // An item that passes has room for at least 4 bytes of text. A name of 254 bytes gives N =
    // 255, the most its single byte can hold.
    if (capacity == 0 || start + nameLength + 9 > static_cast<u64>(capacity) - 1 || nameLength > 254)
        return false;
    u8* item = packet + start;
    u64 pos = start + 4;
    memcpy(packet + pos, name, nameLength);
    pos += nameLength;
    packet[pos++] = 0;
    // The text stops so that its zero lands on byte capacity - 1 at the latest.
    const u64 room = static_cast<u64>(capacity) - 1 - pos;
    u64 textLength = strnlen(text, room);
    memcpy(packet + pos, text, textLength);
    pos += textLength;
    packet[pos++] = 0;
    const u64 n = nameLength + 1;
    // Name "pid" with text "42" gives n = 4 and l = 7, and the packet grows by 11 bytes with the
    // item head.
    const u64 l = n + textLength + 1;
    PutU16(item, static_cast<u16>(l));
    item[2] = static_cast<u8>(n);
    item[3] = 0;
    PutU32(packet + 32, GetU32(packet + 32) + 1);
    PutU32(packet, static_cast<u32>(start + 4 + l));
    return true;
}
