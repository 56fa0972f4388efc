/*
 * Turns passwords into stored digest texts and checks passwords against such texts. A stored text
 * is first parsed as the salted form; only if that fails is it considered for the old one, which
 * is told by its length of 40 and a first character other than "$". Both checks end in the same
 * byte comparison. The iteration count for new digests and the highest count accepted are
 * process-wide and accessed atomically, each independently of the other.
 */
#include "access/auth/PasswordDigest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdlib.h>
#include <string.h>

#include "codecs/digest/CMsgDigest.h"

namespace PasswordDigest {

namespace {

constexpr char kPrefix[] = "$pbkdf2-sha256$";
constexpr u32 kSaltSize = 16;
constexpr u32 kDigestSize = 32;
constexpr u32 kSha1Size = 20;

u32 g_newIterations = kIterations;
u32 g_maxIterations = kMaxIterations;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void AppendHex(FString& out, const u8* bytes, u32 count) {
    for (u32 i = 0; i < count; ++i) out.AppendFormat("%02x", bytes[i]);
}

// Exactly 2 * count hex digits from text up to stop ('\0' or '$').
bool ReadHex(const char*& text, u8* bytes, u32 count, char stop) {
    for (u32 i = 0; i < count; ++i) {
        const int high = HexValue(text[2 * i]);
        // The second digit is read only after a valid first one. The terminator counts as invalid,
        // so a text that ends early is not read past its end.
        const int low = high < 0 ? -1 : HexValue(text[2 * i + 1]);
        if (low < 0) return false;
        bytes[i] = static_cast<u8>(high * 16 + low);
    }
    // The position is left on the stop character, not behind it; the caller steps over it.
    text += 2 * count;
    return *text == stop;
}

// The old form's digest: a pair with a non-hex character counts only the
// digits before it, as the user file has always been read.
void DecodeSha1(const char* hex, u8* digest) {
    // The text must have 40 characters, which Matches ensures through KindOf. Pair by pair, "1f"
    // gives 31, "4x" gives 4 and "x4" gives 0.
    for (u32 i = 0; i < kSha1Size; ++i) {
        const int high = HexValue(hex[2 * i]);
        const int low = high < 0 ? -1 : HexValue(hex[2 * i + 1]);
        digest[i] = static_cast<u8>(high < 0 ? 0 : low < 0 ? high : high * 16 + low);
    }
}

void Sha1(const char* password, u8* digest) {
    CMsgDigest md;
    md.Init(CMsgDigest::kSha1);
    md.Update(password, strlen(password));
    md.Final();
    memcpy(digest, md.m_digest, kSha1Size);
}

// Salt and digest start uninitialised and mean something only after ParsePbkdf2 has returned true.
struct Pbkdf2Entry {
    u32 iterations = 0;
    u8 salt[kSaltSize];
    u8 digest[kDigestSize];
};

bool ParsePbkdf2(const char* stored, Pbkdf2Entry& entry) {
    if (strncmp(stored, kPrefix, sizeof(kPrefix) - 1) != 0) return false;
    const char* p = stored + sizeof(kPrefix) - 1;
    // strtoull would also take leading blanks, a sign or zeros. Demanding a digit from 1 to 9
    // first leaves one spelling for each count.
    if (*p < '1' || *p > '9') return false;
    char* end = nullptr;
    const unsigned long long iterations = strtoull(p, &end, 10);
    // A count too large for strtoull comes back as its maximum and fails the last test. The
    // configurable upper bound is not applied here, so that KindOf can tell a too costly entry
    // from an invalid one.
    if (end == nullptr || *end != '$' || iterations < kMinIterations || iterations > 0xFFFFFFFFull) return false;
    entry.iterations = static_cast<u32>(iterations);
    p = end + 1;
    if (!ReadHex(p, entry.salt, kSaltSize, '$')) return false;
    ++p;
    return ReadHex(p, entry.digest, kDigestSize, '\0');
}

bool Derive(const char* password, const u8* salt, u32 iterations, u8* digest) {
    return PKCS5_PBKDF2_HMAC(password, static_cast<int>(strlen(password)), salt, kSaltSize,
                             static_cast<int>(iterations), EVP_sha256(), kDigestSize, digest) == 1;
}

// Every byte compared whatever the first difference: the time taken tells
// nothing about how much of a guess was right.
bool SameBytes(const u8* a, const u8* b, u32 count) {
    u8 difference = 0;
    for (u32 i = 0; i < count; ++i) difference |= static_cast<u8>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

void SetIterations(u32 forNewDigests, u32 maxStored) {
    // ParsePbkdf2 refuses counts below kMinIterations, so a request for 10 is raised to 1000;
    // otherwise new digests could not be read back. Callers keep forNewDigests within maxStored,
    // or Matches refuses what Make writes.
    __atomic_store_n(&g_newIterations, forNewDigests < kMinIterations ? kMinIterations : forNewDigests,
                     __ATOMIC_RELAXED);
    __atomic_store_n(&g_maxIterations, maxStored < kMinIterations ? kMinIterations : maxStored, __ATOMIC_RELAXED);
}

u32 MaxStoredIterations() { return __atomic_load_n(&g_maxIterations, __ATOMIC_RELAXED); }

Kind KindOf(const char* stored) {
    if (stored == nullptr) return kInvalid;
    Pbkdf2Entry entry;
    if (ParsePbkdf2(stored, entry)) return entry.iterations > MaxStoredIterations() ? kTooCostly : kPbkdf2;
    return strlen(stored) == 2 * kSha1Size && stored[0] != '$' ? kSha1 : kInvalid;
}

bool Make(const char* password, FString& out) {
    out.Empty();
    u8 salt[kSaltSize];
    u8 digest[kDigestSize];
    const u32 iterations = __atomic_load_n(&g_newIterations, __ATOMIC_RELAXED);
    // Text is written only after both steps have succeeded, which keeps out empty on failure.
    if (RAND_bytes(salt, kSaltSize) != 1 || !Derive(password, salt, iterations, digest)) return false;
    out.Format("%s%u$", kPrefix, iterations);
    AppendHex(out, salt, kSaltSize);
    out.AppendChar('$');
    AppendHex(out, digest, kDigestSize);
    return true;
}

bool Matches(const char* password, const char* stored) {
    if (password == nullptr || stored == nullptr) return false;
    Pbkdf2Entry entry;
    if (ParsePbkdf2(stored, entry)) {
        // Tested before the derivation, because the derivation is the expensive part.
        if (entry.iterations > MaxStoredIterations()) return false;
        u8 digest[kDigestSize];
        return Derive(password, entry.salt, entry.iterations, digest) &&
               SameBytes(digest, entry.digest, kDigestSize);
    }
    // This also guarantees the 40 characters that DecodeSha1 reads without checking.
    if (KindOf(stored) != kSha1) return false;
    u8 expected[kSha1Size];
    u8 digest[kSha1Size];
    DecodeSha1(stored, expected);
    Sha1(password, digest);
    return SameBytes(digest, expected, kSha1Size);
}

void MakeSha1(const char* password, FString& out) {
    u8 digest[kSha1Size];
    Sha1(password, digest);
    out.Empty();
    AppendHex(out, digest, kSha1Size);
}

}  // namespace PasswordDigest
