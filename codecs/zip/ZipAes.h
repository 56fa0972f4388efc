#pragma once
// WinZip AES encryption of ZIP entries (AE-1 and AE-2): AES in counter mode
// with keys derived from the password by PBKDF2-HMAC-SHA1 (1000 iterations),
// a 2-byte password verifier in front of the data and a 10-byte HMAC-SHA1
// authentication code behind it. Reading takes entries from archives of
// outside origin: the extra field and the salt are untrusted.

#include "codecs/digest/CMsgDigest.h"
#include "codecs/zip/Aes.h"
#include "core/text/SeqIo.h"
#include "core/winport/WinTypes.h"

constexpr u32 kZipAesExtraSize = 11;  // the 0x9901 extra field with its header
constexpr u32 kZipAesVerifierSize = 2;
constexpr u32 kZipAesCodeSize = 10;
constexpr u32 kZipAesWriteOverhead = 16 + kZipAesVerifierSize + kZipAesCodeSize;  // AES-256
constexpr u32 kZipAesIterations = 1000;

// The running state of one AES entry, embedded in its reader or encoder.
// AesInitTables must have been called on Aes once.
struct CZipAesState {
    CMsgDigest HmacInner;
    CMsgDigest HmacOuter;
    CAesContext Aes;
};

// Salt length for a strength of 1, 2 or 3 (8, 12, 16); 0 for any other.
u32 ZipAesSaltLength(u32 strength);

// Reads the salt and the verifier from input for the entry described by the
// 11-byte AES extra field (header included) and derives the keys from the
// zero-terminated password. Returns true when the password is accepted; false
// for a strength outside 1 to 3, a short salt or verifier, or a wrong
// password. On true, *remaining (the entry's compressed bytes left, or null)
// is lowered by the salt and verifier it read when it is larger.
bool ZipAesBeginRead(CZipAesState* state, CSeqRead* input, const u8* extraField,
                     const char* password, u64* remaining);

// Decrypts len bytes of entry data in place (they go into the HMAC first).
void ZipAesDecrypt(CZipAesState* state, u8* data, u64 len);

// Finishes the HMAC and compares its first 10 bytes with the stored code.
bool ZipAesCheckCode(CZipAesState* state, const u8* storedCode);

// Starts an AES-256, AE-2 entry with a salt from the system's random source:
// writes the 11-byte AES extra field (carrying realMethod), the 16-byte salt
// and the verifier to sink. With centralExtra, also appends a 36-byte NTFS
// extra field and the AES extra field there. Returns false when the random
// source or a write fails.
bool ZipAesBeginWrite(CZipAesState* state, CSeqWrite* sink, u16 realMethod,
                      const char* password, CSeqWrite* centralExtra);

// Encrypts len bytes of entry data in place, then puts them into the HMAC.
void ZipAesEncrypt(CZipAesState* state, u8* data, u64 len);

// Finishes the HMAC into the 10-byte authentication code.
void ZipAesFinishCode(CZipAesState* state, u8* code);
