#pragma once
// The archive signatures the object scan looks for behind leading bytes:
// ZIP's local header (where unzip and bsdtar find a ZIP) and the archives
// 7z finds there. One automaton holds them all, so that the object's first
// bytes are searched in one pass, in place, instead of once per signature.

#include "core/winport/WinTypes.h"

// A walk over bytes[0, length) that yields every signature found, in the
// order of their ends.
struct Q7LeadWalk {
    const u8* bytes;
    u64 length;
    u64 done = 0;    // bytes the automaton has consumed
    u32 state = 0;   // the automaton's state after them
};

// The signature index of ZIP's local header "PK\3\4"; every other index is
// an archive behind leading bytes.
constexpr u32 kQ7LeadZip = 0;

// Builds the automaton (a few KiB); false when memory ran out. The engine
// does not start without it: a walk would then find nothing, and archives
// behind leading bytes would pass for other data.
bool Q7LeadSignaturesReady();

// The next signature of the walk: true with *at its first byte and *which
// its index; false when the bytes hold no more.
bool Q7NextLeadSignature(Q7LeadWalk* walk, u64* at, u32* which);

// What a walk found behind the first byte (the head's own magic is checked
// apart): a ZIP local header as unzip and bsdtar take one there, another
// archive's signature. complete: the walk reached the end of its bytes.
struct Q7Behind {
    bool zip = false;
    bool other = false;
    bool complete = false;
};

// Notes the signature which that a walk over bytes[0, length) found at at.
void Q7NoteBehind(const u8* bytes, u64 length, u64 at, u32 which, Q7Behind* behind);
