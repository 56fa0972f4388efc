#pragma once
// The check that admits a downloaded file: a detached Ed25519 signature
// (64 bytes, in the file "<name>.sig" beside it) over the whole file,
// verified with libcrypto against the public key installed with the
// product (a PEM "PUBLIC KEY" file). Nothing downloaded is installed or run
// before this check passed; a checksum alone never admits a file.

#include "core/winport/WinTypes.h"

// The key file, relative to the installation directory.
constexpr const char* kUpdatePublicKeyPath = "conf/update_key.pem";
constexpr u32 kUpdateSignatureSize = 64;

// Results of VerifyUpdateSignature.
constexpr i32 kSignatureOk = 0;
constexpr i32 kSignatureNoKey = -1;        // key file missing or not an Ed25519 public key
constexpr i32 kSignatureNoSignature = -2;  // signature file missing or not 64 bytes
constexpr i32 kSignatureNoData = -3;       // the signed file cannot be read
constexpr i32 kSignatureBad = -4;          // the signature does not match

// Verifies the signature in sigPath over the whole file at dataPath with the
// key in keyPath.
i32 VerifyUpdateSignature(const char* dataPath, const char* sigPath, const char* keyPath);
// The same over bytes in memory.
i32 VerifyUpdateSignatureData(const void* data, u64 length, const u8* signature, const char* keyPath);
