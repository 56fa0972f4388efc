#pragma once
// Dotted IPv4 addresses and network masks as text, and the sending host's
// address in a "Received:" header.
//
// Reads configuration values, SMTP and spool data and mail headers:
// untrusted input. Numbers are read strictly: decimal digits only, no sign,
// no blanks inside, never wrapped around.
//
// Addresses and masks are u32 in network byte order: the first number of
// the text is the lowest-addressed byte.

#include "core/winport/WinTypes.h"

// At a digit: takes the first digit, a second one, and a third only while
// the value stays at most 255 ("256" gives 25 and leaves "6"). Always TRUE;
// *end (when not null) behind the digits taken.
BOOL ParseIpv4Octet(const char* text, const char** end);
// FALSE when the text does not start with a digit, else ParseIpv4Octet.
BOOL ParseIpv4OctetAt(const char* text, const char** end);
// Four octets separated by "."; no digit may follow an octet, so
// "1.2.3.256" is not a dotted quad. *end behind the fourth octet.
BOOL ParseDottedQuad(const char* text, const char** end);

// Reads four numbers of 1-3 digits, each at most 255, separated by "."; no
// digit may follow the fourth. Leading zeros are allowed. The cursor moves
// over everything read, also on failure; the address is stored (when addr
// is not null) only on success.
BOOL ReadIpv4Address(const char** cursor, u32* addr);
// As ReadIpv4Address, but the address must be the whole text:
// "1.2.3.4x" and "1.2.3.4.5" are not addresses.
BOOL ParseIpv4Address(const char* text, u32* addr);

// The last IPv4 address that stands in the header text before the word
// "by" (between blanks or tabs); an address glued to a letter, digit, "-"
// or "." in front is not taken. FALSE when none was found or it is 0.0.0.0.
BOOL FindReceivedFromIp(const char* header, u32* addr);

// An address of 1-4 numbers (missing ones 0), optionally "/" and a mask:
// nothing gives the mask of the count of numbers (1: 255.0.0.0 ...
// 4: 255.255.255.255), one number of at most 32 is a prefix length, else a
// dotted mask of up to four numbers. Blanks and tabs may stand around the
// parts; nothing else may follow. Every number is at most 255.
BOOL ParseNetworkMask(const char* text, u32* addr, u32* mask);

// Number of leading one bits of the mask, 0-32.
u32 MaskPrefixLength(u32 mask);
// The mask of a prefix length; lengths above 32 give 32.
u32 PrefixLengthToMask(u32 prefixLength);
// TRUE when the one bits form an unbroken run from the top; FALSE for 0.
BOOL IsContiguousMask(u32 mask);

// The dotted quad of an address as inet_ntop writes it ("192.0.2.1"),
// without a formatted print: it is written for every access-log line and
// every request to an address literal.
constexpr u32 kDottedQuadSize = 16;  // "255.255.255.255" and its zero
// Writes the four bytes (network order) into out (kDottedQuadSize bytes),
// zero-terminated; returns the characters written.
u32 FormatDottedQuad(const u8* bytes, char* out);
