#pragma once
// Detached Ed25519 signatures of downloaded update files (packages,
// databases, incremental files). Nothing downloaded is installed or run
// before its signature has been checked against the public key installed
// with the program; a checksum alone never admits a file.
//
// Formats, the ones of `openssl pkeyutl -rawin`:
//   - signature file: the 64 raw signature bytes, beside the signed file
//     under its name with ".sig" appended;
//   - keys: PEM, "-----BEGIN PUBLIC KEY-----" (SubjectPublicKeyInfo) and
//     "-----BEGIN PRIVATE KEY-----" (PKCS#8), as `openssl genpkey -algorithm
//     ed25519` and `openssl pkey -pubout` write them.
// The signature covers every byte of the signed file.

#include "core/winport/WinTypes.h"

class CMyStream;

constexpr u32 kUpdateSignatureSize = 64;
// Appended to a file's name to name its signature file.
constexpr const char* kUpdateSignatureSuffix = ".sig";
// The public key below the installation directory.
constexpr const char* kUpdatePublicKeyFile = "conf/update-key.pem";
// Largest file read whole for signing or checking (1 GiB).
constexpr u64 kUpdateSignedFileLimit = 1ull << 30;

// Results of the signature operations.
constexpr i32 kUpdateSigOk = 0;
constexpr i32 kUpdateSigNoData = -1;       // the signed file cannot be read (or is too large)
constexpr i32 kUpdateSigBadKey = -2;       // the key file cannot be read or holds no Ed25519 key
constexpr i32 kUpdateSigNoSignature = -3;  // the signature is missing or not 64 bytes
constexpr i32 kUpdateSigMismatch = -4;     // the signature does not match the data and key
constexpr i32 kUpdateSigWriteError = -5;   // the signature file cannot be written

// Checks signature (signatureSize bytes) over size bytes of data against the
// public key in publicKeyPath. kUpdateSigOk only for a valid signature.
i32 VerifyUpdateSignature(const void* data, u64 size, const void* signature, u32 signatureSize,
                          const char* publicKeyPath);

// Checks the whole content of a stream (read from its start, at most
// kUpdateSignedFileLimit bytes) against signature and the public key.
i32 VerifyUpdateSignatureStream(CMyStream* data, const void* signature, u32 signatureSize,
                                const char* publicKeyPath);

// Checks the file at dataPath against its signature file (signaturePath, or
// dataPath + ".sig" when null) and the public key.
i32 VerifyUpdateSignatureFile(const char* dataPath, const char* signaturePath, const char* publicKeyPath);

// Signs size bytes of data with the private key in privateKeyPath into
// signature (kUpdateSignatureSize bytes).
i32 SignUpdateData(const void* data, u64 size, const char* privateKeyPath, u8* signature);

// Signs the file at dataPath and writes the signature file (signaturePath,
// or dataPath + ".sig" when null) through a temporary file and a rename.
i32 SignUpdateFile(const char* dataPath, const char* privateKeyPath, const char* signaturePath);

// Reads the whole file into a malloc block (*data, freed by the caller with
// free; non-null also for an empty file). False when the file cannot be
// opened or read, or is larger than limit.
bool ReadUpdateFile(const char* path, u64 limit, u8** data, u64* size);
