#pragma once
// One entry of an address list ("To", "Cc", a rule's address text) split
// into address, display name, local part and domain. Reads header text from
// mails: untrusted input; outputs are bounded.

#include "core/winport/WinTypes.h"

// Room every output of ParseAddressListEntry needs.
constexpr u32 kAddressPartSize = 256;

// Splits the first entry of text (entries end at a ";" outside quotes, else
// at the first "," outside quotes). *next (may be null) receives the
// position after the separator, or null after the last entry. The outputs
// (each may be null, each kAddressPartSize bytes) receive the address, the
// display name, the domain and the local part. True when the entry holds an
// address with an at sign; without one the display name output receives
// "name address" when the entry had a name, else the local part output
// receives the address. Entries longer than 254 characters give false.
bool ParseAddressListEntry(const char* text, const char** next, char* address, char* displayName,
                           char* domain, char* localPart);
