// The one-call-per-algorithm interface of libcrypto keeps the context a plain
// struct (the EVP interface would put it on the heap); OpenSSL 3 marks it
// deprecated but runs the same block code behind it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "codecs/digest/CMsgDigest.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>

namespace {

struct AlgorithmInfo {
    const char* name;
    u32 digestBytes;
};

// Indexed by m_algorithm, so the order must follow kMd5 to kSha512.
const AlgorithmInfo kAlgorithms[5] = {
    {"md5", 16}, {"sha1", 20}, {"sha256", 32}, {"sha384", 48}, {"sha512", 64},
};

// Plain-value contexts of the library: copyable, no allocation, no failure.
static_assert(sizeof(MD5_CTX) <= sizeof(CMsgDigest::m_context));
static_assert(sizeof(SHA_CTX) <= sizeof(CMsgDigest::m_context));
static_assert(sizeof(SHA256_CTX) <= sizeof(CMsgDigest::m_context));
static_assert(sizeof(SHA512_CTX) <= sizeof(CMsgDigest::m_context));
// m_context is aligned to 8 bytes, and Context casts it to this type.
static_assert(alignof(SHA512_CTX) <= 8);

template <class T>
T* Context(CMsgDigest* d) {
    return reinterpret_cast<T*>(d->m_context);
}

}  // namespace

void CMsgDigest::Init(i32 algorithm) {
    // ToHex and GetName index kAlgorithms without a check and rely on this range.
    m_algorithm = (algorithm >= 1 && algorithm <= 4) ? static_cast<u32>(algorithm) : kMd5;
    switch (m_algorithm) {
    case kMd5: MD5_Init(Context<MD5_CTX>(this)); break;
    case kSha1: SHA1_Init(Context<SHA_CTX>(this)); break;
    case kSha256: SHA256_Init(Context<SHA256_CTX>(this)); break;
    // SHA-384 is SHA-512 with other initial values and a shorter result, so it shares SHA512_CTX;
    // Init, Update and Final must agree on the context type for each number.
    case kSha384: SHA384_Init(Context<SHA512_CTX>(this)); break;
    default: SHA512_Init(Context<SHA512_CTX>(this)); break;
    }
}

void CMsgDigest::Update(const void* data, size_t length) {
    // Lets a caller pass a null pointer with length 0, as no library call sees it.
    if (length == 0) return;
    switch (m_algorithm) {
    case kMd5: MD5_Update(Context<MD5_CTX>(this), data, length); break;
    case kSha1: SHA1_Update(Context<SHA_CTX>(this), data, length); break;
    case kSha256: SHA256_Update(Context<SHA256_CTX>(this), data, length); break;
    case kSha384: SHA384_Update(Context<SHA512_CTX>(this), data, length); break;
    default: SHA512_Update(Context<SHA512_CTX>(this), data, length); break;
    }
}

// The library finishes inside the context itself, so to read a running digest and go on feeding
// it, copy the object and call Final on the copy.
void CMsgDigest::Final() {
    switch (m_algorithm) {
    case kMd5: MD5_Final(m_digest, Context<MD5_CTX>(this)); break;
    case kSha1: SHA1_Final(m_digest, Context<SHA_CTX>(this)); break;
    case kSha256: SHA256_Final(m_digest, Context<SHA256_CTX>(this)); break;
    case kSha384: SHA384_Final(m_digest, Context<SHA512_CTX>(this)); break;
    default: SHA512_Final(m_digest, Context<SHA512_CTX>(this)); break;
    }
}

char* CMsgDigest::ToHex(char* out) const {
    static const char kDigits[] = "0123456789abcdef";
    // Only m_algorithm and m_digest are read, which lets DigestToHex format a digest it has copied
    // in without Init or Final.
    u32 n = kAlgorithms[m_algorithm].digestBytes;
    for (u32 i = 0; i < n; i++) {
        // High half first: a byte 0xa7 at i = 3 puts 'a' at out[6] and '7' at out[7]. For SHA-512
        // the closing zero lands at out[128], the last place of kMaxHexSize.
        out[2 * i] = kDigits[m_digest[i] >> 4];
        out[2 * i + 1] = kDigits[m_digest[i] & 15];
    }
    out[2 * n] = 0;
    return out;
}

const char* CMsgDigest::GetName() const { return kAlgorithms[m_algorithm].name; }

char* DigestStringToHex(const char* text, char* out, i32 algorithm) {
    CMsgDigest d;
    d.Init(algorithm);
    // A null text gives the same digest as an empty one.
    if (text != nullptr) d.Update(text, strlen(text));
    d.Final();
    return d.ToHex(out);
}
