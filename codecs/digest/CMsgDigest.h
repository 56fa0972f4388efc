#pragma once
// Message digests: MD5 (RFC 1321) and SHA-1, SHA-256, SHA-384, SHA-512
// (FIPS 180-2), picked by number, fed in any number of pieces, read as raw
// bytes or lower-case hex. A context is a plain value (no heap memory, no
// virtual operations) that its owner keeps on the stack or embeds; one
// caller uses it at a time.
//
// Calling order: Init, any number of Update calls, Final once, then ToHex
// or the digest bytes as often as wanted. Init may start over at any time.

#include <cstddef>

#include "core/winport/WinTypes.h"

class CMsgDigest {
public:
    static constexpr u32 kMd5 = 0;     // 16 bytes, 32 hex characters
    static constexpr u32 kSha1 = 1;    // 20 bytes, 40
    static constexpr u32 kSha256 = 2;  // 32 bytes, 64
    static constexpr u32 kSha384 = 3;  // 48 bytes, 96
    static constexpr u32 kSha512 = 4;  // 64 bytes, 128
    // Room for the longest hex text and its zero.
    static constexpr u32 kMaxHexSize = 129;

    // Resets the counter and loads the initial chaining values. A number
    // outside 1 to 4 (negative ones too) selects MD5 and is stored as 0.
    void Init(i32 algorithm);
    // Feeds length bytes (0 is allowed).
    void Update(const void* data, size_t length);
    // Pads, processes the last block(s) and writes m_digest.
    void Final();
    // Two lower-case hex digits per digest byte and a zero into out, which
    // has room for at least 2 * digest bytes + 1. Returns out.
    char* ToHex(char* out) const;
    // "md5", "sha1", "sha256", "sha384" or "sha512".
    const char* GetName() const;

    u32 m_algorithm;
    // Bytes fed so far: m_count[0] low, m_count[1] high (SHA-384/512 use 128
    // bits; the others 64).
    u64 m_count[2];
    // Chaining state: eight 32-bit words (MD5, SHA-1, SHA-256) or eight 64-bit
    // words (SHA-384/512).
    union {
        u32 w32[16];
        u64 w64[8];
    } m_state;
    u8 m_block[128];  // input not yet compressed
    u8 m_digest[64];  // valid after Final: as many bytes as the algorithm has
};

// Init, Update over the text up to its zero, Final, ToHex into out.
char* DigestStringToHex(const char* text, char* out, i32 algorithm);
// Digest of the file at path as lower-case hex into out; out becomes the
// empty text when the file cannot be opened. Returns out.
char* DigestFileToHex(const char* path, char* out, i32 algorithm);
