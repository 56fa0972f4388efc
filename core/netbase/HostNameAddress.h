#pragma once
// Whether a host name carries an IPv4 address in its text, as the names of
// dial-up and cable pools do ("dsl-1-2-3-4.example", "c0000201.pool...").

#include "core/winport/WinTypes.h"

// addr in network byte order. True when any of these finds it:
//  1. decimal groups: runs of digits read as numbers of up to three digits
//     (a three-digit group above 255 counts as its first two digits, the
//     third starting the next group); the third and fourth octet both occur;
//  2. eight hexadecimal digits in a row equal to the address in either
//     byte order ("c0000201" or "010200c0" for 192.0.2.1);
//  3. the decimal number octet3 * 256 + octet4 or octet4 * 256 + octet3
//     occurs, an octet already found in 1 counting as -1.
// A null text gives false.
bool HostNameContainsAddress(const char* text, u32 addr);
