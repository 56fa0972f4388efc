#pragma once
// A certificate with its private key and chain, kept together so that it can
// be loaded from and saved to the system's streams in any of the encodings
// of CertificateLoad.h, and turned into a TLS server context.

#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/winport/WinTypes.h"

class CMyStream;
class FString;

class CertificateBundle {
public:
    // Largest stream content LoadFromStream reads, and the least it accepts.
    static constexpr u64 kMaxLoadSize = 1048576;
    static constexpr u64 kMinLoadSize = 512;

    CertificateBundle() = default;
    ~CertificateBundle() { Clear(); }
    CertificateBundle(const CertificateBundle&) = delete;
    CertificateBundle& operator=(const CertificateBundle&) = delete;

    // Frees the three members.
    void Clear();
    // Certificate and key both present and the key belongs to the certificate.
    bool KeyMatches() const;
    // Clears, then loads from the stream's start (kMinLoadSize..kMaxLoadSize
    // bytes): codes 1 (certificate), 3 (certificate, further certificates as
    // chain, optional key), 4 (Netscape sequence), 5 (PKCS#12), 9 (PKCS#7
    // signed data). A key that does not belong to the certificate fails the
    // load. On failure the bundle is empty.
    bool LoadFromStream(CMyStream* stream, int code, const char* passphrase);
    // Clears, then copies the certificate and the list's certificates: the
    // first of the list becomes the certificate when none was given, the
    // others chain entries.
    void Set(X509* certificate, STACK_OF(X509)* list);
    // Clears, then takes the certificate of signer index of a signed PKCS#7
    // object and its other certificates as chain. On failure an error of the
    // PKCS#7 library is queued and false returned.
    bool SetFromPkcs7Signer(PKCS7* p7, int index);
    // The chain entry, or null.
    X509* ChainCertificate(int index) const;
    int ChainCount() const { return m_chain != nullptr ? sk_X509_num(m_chain) : 0; }
    // The one-line subjects of the certificate and each chain entry, joined
    // by separator (null: " -> "); replaces text.
    void ChainText(FString* text, const char* separator) const;
    // A server context with certificate, key and chain; null without a key or
    // when the library refuses them.
    SSL_CTX* CreateServerContext() const;
    // Rewinds and truncates the stream, then writes the bundle: code 1 the
    // certificate (DER), 3 certificate, key and chain (PEM, key unencrypted),
    // 5 a PKCS#12 container under the pass phrase (needs the key), 9 PKCS#7
    // signed data with certificate and chain. False without a certificate.
    bool Save(CMyStream* stream, int code, const char* passphrase) const;

    X509* Certificate() const { return m_certificate; }
    EVP_PKEY* PrivateKey() const { return m_key; }
    STACK_OF(X509)* Chain() const { return m_chain; }

private:
    bool AddChainCopy(X509* certificate);
    bool LoadBlock(BIO* bio, int code, const char* passphrase);

    X509* m_certificate = nullptr;
    EVP_PKEY* m_key = nullptr;
    STACK_OF(X509)* m_chain = nullptr;
};
