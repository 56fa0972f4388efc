#pragma once
// CRAR_Sha1: the SHA-1 of RAR 2.9 key derivation. With inputPreserving the
// caller's data is never changed (plain SHA-1). Without it, every whole
// 64-byte block that Update compresses straight from the caller's buffer is
// overwritten afterwards with the last sixteen schedule words W[64..79]
// (little-endian), as the RAR 2.9 archiver did; key derivation for archive
// versions 29 to 35 depends on that.

#include "core/winport/WinTypes.h"

struct CRAR_Sha1 {
    u32 state[5];
    u64 bitCount;
    u8 buffer[64];

    void Init();
    // data may be changed (see above) unless inputPreserving.
    void Update(u8* data, u32 length, bool inputPreserving);
    // The five state words of the digest; the context is spent.
    void Final(u32 digest[5], bool inputPreserving);
};
