#pragma once
// The three iXhash message digests of a mail: MD5 values of texts derived
// from the body (its whitespace pattern, its punctuation, its condensed
// characters), looked up in the local digest set and in DNS lists.

#include "core/winport/WinTypes.h"

class CMyStream;

struct MessageDigest {
    bool present;
    char hex[33];  // lower-case
    u8 value[16];
};

constexpr u32 kDigestSlots = 3;
// A body of this many bytes or more gets no digests.
constexpr u32 kDigestBodyLimit = 1048576;

// Reads the mail from the stream's current position (header block and
// headers are skipped up to the first empty line) and fills the three
// slots; a slot whose text does not qualify stays empty.
void ComputeMessageDigests(CMyStream* stream, MessageDigest digests[kDigestSlots]);

// The same over a body text already without its headers (CR LF or LF).
void ComputeBodyDigests(const u8* body, u32 length, MessageDigest digests[kDigestSlots]);
