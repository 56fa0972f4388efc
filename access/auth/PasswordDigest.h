#pragma once
// The digests of the internal user store, as text. Two forms:
//   - the old one: 40 hex digits, SHA-1 of the password without salt (read
//     and checked, never written any more);
//   - "$pbkdf2-sha256$<iterations>$<salt>$<digest>": PBKDF2-HMAC-SHA-256
//     (libcrypto) with a random 16-byte salt and a 32-byte digest, both as
//     lower-case hex. It starts with "$", which no hex digit does, and holds
//     no ":" (the separator of the user file).

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

namespace PasswordDigest {

constexpr u32 kIterations = 100000;
// Bounds of the iteration count read from a file: a hostile or damaged
// entry must not stall a login. An entry above the upper bound costs more
// than a login may (some 0.4 CPU seconds a check at the bound).
constexpr u32 kMinIterations = 1000;
constexpr u32 kMaxIterations = 1000000;

// kTooCostly: a salted entry whose iteration count is above the upper
// bound in force; it matches no password.
enum Kind { kInvalid, kSha1, kPbkdf2, kTooCostly };

// The form of a stored text (kInvalid for none of them).
Kind KindOf(const char* stored);

// For the fuzz harness and tests: the iteration count of new digests and
// the upper bound of counts read (each at least kMinIterations). The
// defaults are kIterations and kMaxIterations. Set it before other threads
// use the digests.
void SetIterations(u32 forNewDigests, u32 maxStored);
u32 MaxStoredIterations();

// A new salted digest of password into out; false when no random salt
// could be had (out is then empty).
bool Make(const char* password, FString& out);

// True when password gives the stored digest (either form); digests are
// compared in constant time. False for an invalid stored text.
bool Matches(const char* password, const char* stored);

// The old form's text of password (40 lower-case hex digits).
void MakeSha1(const char* password, FString& out);

}  // namespace PasswordDigest
