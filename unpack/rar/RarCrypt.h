#pragma once
// CRAR_Crypt: decryption of RAR item data and headers. Four ciphers: the
// RAR 1.3 and 1.5 stream ciphers, the RAR 2.0 block cipher (16-byte blocks,
// 32 rounds) and AES-128-CBC with a key and IV derived from the password
// and an 8-byte salt by 262,144 SHA-1 rounds. Only decryption exists.
//
// The AES keys of the last four (password, salt, hashing variant) triples
// are cached, so a run of items with one salt derives the key once. Every
// cached password and key is wiped when the object dies.

#include "codecs/zip/Aes.h"
#include "core/winport/WinTypes.h"

constexpr u32 kRarMaxPassword = 127;  // characters of a password that count
constexpr u32 kRarSaltSize = 8;

class CRAR_Crypt {
public:
    CRAR_Crypt();
    ~CRAR_Crypt();
    CRAR_Crypt(const CRAR_Crypt&) = delete;
    CRAR_Crypt& operator=(const CRAR_Crypt&) = delete;

    // Sets up the keys for password (zero-terminated, at most 127 bytes
    // count); nothing for an empty one. olderCiphers: the RAR 1.3, 1.5 and
    // 2.0 ciphers; otherwise AES (salt may be null), with plain SHA-1 when
    // inputPreserving and the RAR 2.9 variant otherwise. Every call starts
    // a new AES chain.
    void SetKeys(const char* password, const u8* salt, bool inputPreserving, bool olderCiphers);

    // mode 2: RAR 1.5 cipher; mode 0: RAR 1.3 cipher; byte by byte.
    void DecryptOld(u8* data, u32 count, u32 mode);
    // One 16-byte block in place with the RAR 2.0 cipher.
    void DecipherBlock20(u8* block);
    // count rounded down to whole blocks, in place; the chain carries over.
    void DecryptCbc(u8* data, u32 count);

    // How many AES keys were derived (not taken from the cache).
    u32 DerivationCount() const { return m_derivations; }

private:
    struct CacheEntry {
        char password[kRarMaxPassword + 1];
        bool used;
        bool hasSalt;
        u8 salt[kRarSaltSize];
        bool inputPreserving;
        u8 key[16];
        u8 iv[16];
    };

    void SetOldKeys(const char* password);
    void SetKey20(const char* password);
    void EncryptBlock20(u8* block);
    // The 32 rounds in either direction, without the key update.
    void Rounds20(u8* block, bool decrypt);
    void UpdateKeys20(const u8* block);
    void DeriveAes(const char* password, const u8* salt, bool inputPreserving, u8 key[16], u8 iv[16]);

    u32 m_crc[256];
    u8 m_key13[3] = {};
    u16 m_key15[4] = {};
    u32 m_key20[4] = {};
    u8 m_subst[256];
    CAesContext m_aes;
    CacheEntry m_cache[4];
    u32 m_cacheNext = 0;
    u32 m_derivations = 0;
};

// The AES key and IV for a password, salt (null: none) and hashing variant,
// without any cache; for tests and tools.
void RarDeriveAesKey(const char* password, const u8* salt, bool inputPreserving, u8 key[16], u8 iv[16]);
