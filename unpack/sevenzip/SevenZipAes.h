#pragma once
// SevenZipAes: the decryption state of the 7zAES coder of 7z archives:
// AES-256 in CBC mode, its key SHA-256-derived from the password (UTF-16LE),
// a salt and a power-of-two cycle count. The 7z reader sets it up per coder;
// the decrypting decoder stream feeds it consecutive pieces of one stream.
// The password copies and the key schedule are wiped when it is destroyed.

#include "codecs/zip/Aes.h"
#include "core/winport/WinTypes.h"

class SevenZipAes {
public:
    static constexpr u32 kMaxCyclesPower = 24;  // higher counts are refused
    static constexpr u32 kMaxPasswordChars = 64;

    SevenZipAes();
    ~SevenZipAes();
    SevenZipAes(const SevenZipAes&) = delete;
    SevenZipAes& operator=(const SevenZipAes&) = delete;

    // Clears cycles power, salt, vector, password and key, then stores the
    // UTF-16LE bytes of the first 64 characters of the multibyte password
    // (null: none).
    void SetPassword(const char* password);
    // Stores a new password the same way, keeping the rest, and derives the
    // key.
    void SetPasswordAndDerive(const char* password);
    // Takes the coder's property bytes (cycles power, salt, vector). False,
    // state unchanged, for properties that are short or ask for more than
    // 2^24 cycles.
    bool SetProperties(const u8* props, u32 count);
    // Computes the key from salt, password and cycles power and keys the AES
    // context for decryption with it and the vector. A key already derived
    // from the same inputs is reused.
    void DeriveKey();
    // Takes a key derived elsewhere (32 bytes) and keys the AES context for
    // decryption with it and this state's vector.
    void UseKey(const u8* key);
    // Hands the stored key or vector to the AES context again.
    void SetKey();
    void SetIv();
    // Decrypts every whole 16-byte block of buffer in place, chaining on from
    // the previous call; a shorter tail stays as it is. Returns the bytes
    // decrypted.
    u32 Decrypt(u8* buffer, u32 count);

    u32 CyclesPower() const { return m_cyclesPower; }
    const u8* Key() const { return m_key; }
    const wchar_t* WidePassword() const { return m_widePassword; }

private:
    void Wipe();
    void StorePassword(const char* password);

    CAesContext m_aes;
    u32 m_cyclesPower = 0;
    u8 m_salt[16] = {};
    u32 m_saltLength = 0;
    u8 m_iv[16] = {};
    u32 m_ivLength = 0;
    u8 m_password[2 * kMaxPasswordChars] = {};
    u32 m_passwordLength = 0;
    u8 m_key[32] = {};
    wchar_t* m_widePassword = nullptr;
    // The inputs the current key was derived from; a repeat skips the hashing.
    bool m_keyValid = false;
    u8 m_keySource[16 + 2 * kMaxPasswordChars + 2] = {};
    u32 m_keySourceLength = 0;
};
