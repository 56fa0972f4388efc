#pragma once
// Message digests: MD5 (RFC 1321) and SHA-1, SHA-256, SHA-384, SHA-512
// (FIPS 180-2), picked by number, fed in any number of pieces, read as raw
// bytes or lower-case hex. A context is a plain value (no heap memory, no
// virtual operations) that its owner keeps on the stack or embeds; one
// caller uses it at a time. The block functions are OpenSSL's libcrypto
// (its assembly, with SHA and AVX instructions where the CPU has them).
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
    // The library's context for the algorithm (MD5_CTX, SHA_CTX, SHA256_CTX
    // or SHA512_CTX), held by value so that a copy of the object forks the
    // running digest. Its size is checked where the library's headers are seen.
    alignas(8) u8 m_context[216];
    u8 m_digest[64];  // valid after Final: as many bytes as the algorithm has
};

// Init, Update over the text up to its zero, Final, ToHex into out.
char* DigestStringToHex(const char* text, char* out, i32 algorithm);
// Digest of the file at path as lower-case hex into out; out becomes the
// empty text when the file cannot be opened. Returns out.
char* DigestFileToHex(const char* path, char* out, i32 algorithm);
