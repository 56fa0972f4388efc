#pragma once
// The DNS wire format of the resolver: query datagrams out, answer
// datagrams in. Answers come from the network and are untrusted: every read
// stays inside the received message, names are capped at 255 characters,
// compression pointers are followed at most kDnsMaxPointerJumps times, and a
// message that breaks any bound decodes as undecodable (code 6).

#include "core/winport/WinTypes.h"
#include "net/dns/DnsAnswer.h"

constexpr u32 kDnsHeaderSize = 12;
constexpr u32 kDnsMaxDatagram = 8204;
constexpr u16 kDnsEdnsPayload = 8192;
constexpr u32 kDnsMaxPointerJumps = 32;
// Entry limits of one answer.
constexpr u32 kDnsEntryLimitA = 128;
constexpr u32 kDnsEntryLimitOther = 32;

// Resolver flag bits that change the decoding.
constexpr u32 kDnsKeepAllKinds = 2;    // keep records of every known kind
constexpr u32 kDnsDecodeAllParts = 4;  // decode authority and additional records too

// Writes the query datagram for name and type into out (capacity bytes):
// header with recursion desired, one question of class 1 and, with edns, an
// EDNS0 record with payload size 8192. Returns its length, or 0 when a label
// is longer than 63 bytes or empty (a trailing "." is allowed), the name longer than 255 characters, or out too
// small.
u32 EncodeDnsQuery(u16 id, u16 type, const char* name, bool edns, u8* out, u32 capacity);

// Decodes the name at pos of the message into out (outSize bytes, at least
// 256 for any name): labels joined by ".", compression pointers (14-bit
// offsets from the start of the message) followed. A byte 64..191 ends the
// name without being consumed. Returns the bytes consumed at pos, or -1
// when the name breaks a bound (past the message, over 255 characters or
// outSize, too many pointer jumps).
i32 DecodeDnsName(const u8* message, u32 length, u32 pos, char* out, u32 outSize);

// The first question of an answer, for matching it to its query.
struct DnsQuestion {
    char name[256];
    u16 type;
    u16 present;  // 0 when the answer carries no question
};

// Decodes an answer datagram for a query of type queryType. Keeps the
// records of the queried kind (with kDnsKeepAllKinds every known kind), at
// most 128 entries for A queries and 32 for others. question (may be null)
// receives the first question. A response code other than 0 gives a block
// with that code and no entries; a message that breaks a bound gives code 6.
// Returns a block of exactly its size (free with FreeDnsAnswer), null only
// when memory runs out.
DnsAnswer* DecodeDnsAnswer(const u8* message, u32 length, u16 queryType, u32 resolverFlags, DnsQuestion* question);
