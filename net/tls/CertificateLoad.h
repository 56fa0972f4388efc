#pragma once
// Loading certificates and keys in the encodings the system knows, from a
// BIO or from a CMyStream at its current position. Certificate and key files
// come from the administrator or a peer: parsed by the TLS library, which
// checks them; failures return null (0) with the cause in the library's
// error queue, and nothing is left allocated.

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "core/winport/WinTypes.h"

class CMyStream;

// Encoding codes of the loaders and writers.
constexpr int kCertDer = 1;       // binary ASN.1
constexpr int kCertPem = 3;       // Base64 text blocks; keys may carry a pass phrase
constexpr int kCertNetscape = 4;  // Netscape certificate sequence (certificates only)
constexpr int kCertPkcs12 = 5;    // PKCS#12 container with a pass phrase
constexpr int kCertSgcKey = 8;    // Netscape IIS SGC key: not readable with OpenSSL 3
constexpr int kCertPkcs7 = 9;     // PKCS#7 signed data (bundles only)

// The library's pass-phrase callback: userdata is the pass phrase (a C string
// or null). Copies at most size bytes into buffer and returns the count; 0
// without a pass phrase.
int PassphraseCallback(char* buffer, int size, int writing, void* userdata);

// Each returns a new object owned by the caller, or null. Codes per kind:
// certificate 1, 3 (trusted-certificate form accepted), 4, 5; private key 1,
// 3, 5; public key 1, 3, 5 (the key of the container's certificate). The
// Netscape RSA key forms (4 and 8 for keys) have no reader in OpenSSL 3 and
// load nothing.
X509* LoadCertificateFromBio(BIO* bio, int code, const char* passphrase);
EVP_PKEY* LoadPrivateKeyFromBio(BIO* bio, int code, const char* passphrase);
EVP_PKEY* LoadPublicKeyFromBio(BIO* bio, int code, const char* passphrase);
X509* LoadCertificateFromStream(CMyStream* stream, int code, const char* passphrase);
EVP_PKEY* LoadPrivateKeyFromStream(CMyStream* stream, int code, const char* passphrase);
EVP_PKEY* LoadPublicKeyFromStream(CMyStream* stream, int code, const char* passphrase);

// 0 when a private key loads from the stream's start, -2 otherwise.
int CheckPrivateKey(CMyStream* stream, int code, const char* passphrase);

// Reads a PKCS#12 container, checks its MAC with the pass phrase and parses
// it. Each out pointer may be null (that part is freed); *chain is a new
// stack the caller frees with sk_X509_pop_free. 1 on success, 0 on failure
// (nothing returned).
int LoadPkcs12(BIO* bio, const char* passphrase, EVP_PKEY** key, X509** certificate, STACK_OF(X509)** chain);

// Reads PKCS#7 data; when it is signed (or signed and enveloped) data, gives
// a copy of its first certificate and pushes copies of the others onto chain
// (when not null). False when nothing was read.
bool LoadPkcs7Certificates(BIO* bio, X509** first, STACK_OF(X509)* chain);

// The certificates of a PKCS#7 object of the signed kinds, null otherwise
// (owned by the object).
STACK_OF(X509)* Pkcs7Certificates(PKCS7* p7);
