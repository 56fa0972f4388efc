#pragma once
// The password encryption of ACE archives: a key made from the password by
// ACE's shortened SHA-1-style hash, and Blowfish in CBC mode over blocks of
// two little-endian 32-bit words. Blowfish itself is OpenSSL's.

#include "core/winport/WinTypes.h"

class AceCipher {
public:
    AceCipher();
    // Wipes the key schedule and the chaining value.
    ~AceCipher();
    AceCipher(const AceCipher&) = delete;
    AceCipher& operator=(const AceCipher&) = delete;

    // Builds the key from a password of at most 56 bytes (longer ones are
    // cut) and zeroes the chaining value.
    void SetPassword(const char* password);
    // Zeroes the chaining value (at each item start).
    void ResetChain();
    // Decrypts count bytes (a multiple of 8) in place, chaining across
    // calls.
    void Decrypt(u8* data, u32 count);

    // The five hash words of a password, for tests.
    static void HashPassword(const char* password, u32 out[5]);

private:
    struct Key;
    Key* m_key;
};
