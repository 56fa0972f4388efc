/*
 * Reads certificates, private keys and public keys from a BIO or stream in the encoding chosen by
 * a code. The stream functions wrap the stream in a BIO and call the matching BIO function, which
 * accepts a null BIO, so a failed wrap simply gives null. PKCS#12 input goes through LoadPkcs12,
 * which parses the container in the default library context and, if that fails, in the legacy one.
 * Certificates and keys handed back by the loaders belong to the caller; Pkcs7Certificates is the
 * exception and lends a stack owned by its argument.
 */
#include "net/tls/CertificateLoad.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstring>

#include "net/tls/LegacyPkcs12.h"
#include "net/tls/SslStreamBio.h"
#include "streams/stream/CMyStream.h"

namespace {

// OpenSSL takes callback data as a non-const pointer; PassphraseCallback only reads through it.
void* PassphraseArg(const char* passphrase) { return const_cast<char*>(passphrase); }

// Reads the whole BIO into one heap block, grown in steps of 10240 bytes.
// The caller frees *data (OPENSSL_free).
bool ReadAllBio(BIO* bio, u8** data, long* length) {
    const long kStep = 10240;
    long capacity = 0;
    long size = 0;
    u8* buffer = nullptr;
    for (;;) {
        // The block grows only when full: 25000 bytes end in a capacity of 30720. Content of
        // exactly 10240 bytes grows once more before the read that finds the end.
        if (size == capacity) {
            u8* grown = static_cast<u8*>(OPENSSL_realloc(buffer, static_cast<size_t>(capacity + kStep)));
            if (grown == nullptr) {
                OPENSSL_free(buffer);
                return false;
            }
            buffer = grown;
            capacity += kStep;
        }
        // A result of 0 or less ends the loop, whether from end of data or a failed read; judging
        // the collected bytes is left to the decoder.
        const int n = BIO_read(bio, buffer + size, static_cast<int>(capacity - size));
        if (n <= 0) break;
        size += n;
    }
    *data = buffer;
    *length = size;
    return true;
}

// Netscape certificate sequence: the header must name "certificate"; the
// first certificate is returned (a new reference).
X509* LoadNetscapeSequence(BIO* bio) {
    u8* data = nullptr;
    long length = 0;
    if (!ReadAllBio(bio, &data, &length)) return nullptr;
    const unsigned char* p = data;
    NETSCAPE_CERT_SEQUENCE* sequence = d2i_NETSCAPE_CERT_SEQUENCE(nullptr, &p, length);
    // The decoded sequence holds its own data, so the input block can go at once.
    OPENSSL_free(data);
    if (sequence == nullptr) return nullptr;
    X509* certificate = nullptr;
    if (OBJ_obj2nid(sequence->type) == NID_netscape_cert_sequence && sequence->certs != nullptr &&
        sk_X509_num(sequence->certs) > 0) {
        certificate = sk_X509_value(sequence->certs, 0);
        // The entry belongs to the sequence; the extra reference keeps it alive when the sequence
        // is freed below.
        X509_up_ref(certificate);
    }
    NETSCAPE_CERT_SEQUENCE_free(sequence);
    return certificate;
}

}  // namespace

// Copies the pass phrase without a terminating null and returns its length, cut to the buffer:
// size 4 and "secret" give "secr" and 4. A null pass phrase gives length 0. Passing this callback
// also keeps OpenSSL from prompting on the terminal, as its default callback would.
int PassphraseCallback(char* buffer, int size, int, void* userdata) {
    const char* passphrase = static_cast<const char*>(userdata);
    if (passphrase == nullptr || size <= 0) return 0;
    size_t length = strlen(passphrase);
    if (length > static_cast<size_t>(size)) length = static_cast<size_t>(size);
    memcpy(buffer, passphrase, length);
    return static_cast<int>(length);
}

// Null stands for a null BIO, an unsupported code and a failed read alike. PKCS#7 is not handled
// here; see LoadPkcs7Certificates.
X509* LoadCertificateFromBio(BIO* bio, int code, const char* passphrase) {
    if (bio == nullptr) return nullptr;
    switch (code) {
    case kCertDer:
        return d2i_X509_bio(bio, nullptr);
    case kCertPem:
        return PEM_read_bio_X509_AUX(bio, nullptr, PassphraseCallback, PassphraseArg(passphrase));
    case kCertNetscape:
        return LoadNetscapeSequence(bio);
    case kCertPkcs12: {
        X509* certificate = nullptr;
        return LoadPkcs12(bio, passphrase, nullptr, &certificate, nullptr) == 1 ? certificate : nullptr;
    }
    default:
        return nullptr;
    }
}

EVP_PKEY* LoadPrivateKeyFromBio(BIO* bio, int code, const char* passphrase) {
    if (bio == nullptr) return nullptr;
    switch (code) {
    case kCertDer:
        return d2i_PrivateKey_bio(bio, nullptr);
    case kCertPem:
        return PEM_read_bio_PrivateKey(bio, nullptr, PassphraseCallback, PassphraseArg(passphrase));
    case kCertPkcs12: {
        EVP_PKEY* key = nullptr;
        // Null outputs tell LoadPkcs12 to free the certificate and chain itself.
        return LoadPkcs12(bio, passphrase, &key, nullptr, nullptr) == 1 ? key : nullptr;
    }
    default:
        // The Netscape RSA key forms (codes 4 and 8) have no OpenSSL 3 reader.
        return nullptr;
    }
}

// DER and PEM input must be a bare public key, not a certificate; only for PKCS#12 is the key
// taken out of a certificate.
EVP_PKEY* LoadPublicKeyFromBio(BIO* bio, int code, const char* passphrase) {
    if (bio == nullptr) return nullptr;
    switch (code) {
    case kCertDer:
        return d2i_PUBKEY_bio(bio, nullptr);
    case kCertPem:
        return PEM_read_bio_PUBKEY(bio, nullptr, PassphraseCallback, PassphraseArg(passphrase));
    case kCertPkcs12: {
        X509* certificate = nullptr;
        if (LoadPkcs12(bio, passphrase, nullptr, &certificate, nullptr) != 1) return nullptr;
        // X509_get_pubkey returns a new reference, so the key survives the freeing of the
        // certificate.
        EVP_PKEY* key = certificate != nullptr ? X509_get_pubkey(certificate) : nullptr;
        X509_free(certificate);
        return key;
    }
    default:
        return nullptr;
    }
}

X509* LoadCertificateFromStream(CMyStream* stream, int code, const char* passphrase) {
    BIO* bio = NewStreamBio(stream, kStreamBioKeep);
    X509* certificate = LoadCertificateFromBio(bio, code, passphrase);
    BIO_free(bio);
    return certificate;
}

EVP_PKEY* LoadPrivateKeyFromStream(CMyStream* stream, int code, const char* passphrase) {
    BIO* bio = NewStreamBio(stream, kStreamBioKeep);
    EVP_PKEY* key = LoadPrivateKeyFromBio(bio, code, passphrase);
    BIO_free(bio);
    return key;
}

EVP_PKEY* LoadPublicKeyFromStream(CMyStream* stream, int code, const char* passphrase) {
    BIO* bio = NewStreamBio(stream, kStreamBioKeep);
    EVP_PKEY* key = LoadPublicKeyFromBio(bio, code, passphrase);
    BIO_free(bio);
    return key;
}

// Tests whether a private key can be read with this code and pass phrase: 0 if so, -2 for every
// failure, including a wrong pass phrase. The key is not compared with a certificate.
int CheckPrivateKey(CMyStream* stream, int code, const char* passphrase) {
    BIO* bio = NewStreamBio(stream, kStreamBioRewind);
    EVP_PKEY* key = LoadPrivateKeyFromBio(bio, code, passphrase);
    BIO_free(bio);
    if (key == nullptr) return -2;
    EVP_PKEY_free(key);
    return 0;
}

namespace {

// The container's key, certificate and chain, each null when not asked for.
bool ParsePkcs12(PKCS12* container, const char* passphrase, EVP_PKEY** key, X509** certificate,
                 STACK_OF(X509)** chain) {
    EVP_PKEY* k = nullptr;
    X509* c = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // The MAC is checked first, so a wrong pass phrase fails before the contents are unpacked. On
    // failure the outputs stay untouched, which lets LoadPkcs12 try again with the same pointers.
    if (PKCS12_verify_mac(container, passphrase, -1) != 1 || PKCS12_parse(container, passphrase, &k, &c, &ca) != 1)
        return false;
    if (key != nullptr) *key = k;
    else EVP_PKEY_free(k);
    if (certificate != nullptr) *certificate = c;
    else X509_free(c);
    if (chain != nullptr) *chain = ca;
    else sk_X509_pop_free(ca, X509_free);
    return true;
}

// A copy of object, read back from its DER form in the thread's current
// default context; null when object is null or the copy fails.
template <typename T>
T* CopyThroughDer(T* object, int (*encode)(const T*, unsigned char**),
                  T* (*decode)(T**, const unsigned char**, long)) {
    if (object == nullptr) return nullptr;
    unsigned char* der = nullptr;
    const int length = encode(object, &der);
    if (length <= 0) return nullptr;
    // The decoder moves p forward, so der keeps the start of the block for the free.
    const unsigned char* p = der;
    T* copy = decode(nullptr, &p, length);
    OPENSSL_free(der);
    return copy;
}

// Fits the decoder shape CopyThroughDer expects. d2i_AutoPrivateKey detects the key type from the
// data, where d2i_PrivateKey would need it as an argument. The first parameter is unused because
// CopyThroughDer passes null.
EVP_PKEY* DecodeKey(EVP_PKEY**, const unsigned char** p, long length) { return d2i_AutoPrivateKey(nullptr, p, length); }

// Reads the container inside the legacy library context (LegacyPkcs12.h)
// and copies what it gives into the default context, where the TLS
// contexts use it.
bool ParseLegacyPkcs12(PKCS12* container, const char* passphrase, EVP_PKEY** key, X509** certificate,
                       STACK_OF(X509)** chain) {
    EVP_PKEY* k = nullptr;
    X509* c = nullptr;
    STACK_OF(X509)* ca = nullptr;
    {
        // The inner block ends the legacy scope before the copies are made, so that they are
        // decoded in the default context.
        LegacyPkcs12Scope legacy;
        if (!legacy.Active() || !ParsePkcs12(container, passphrase, &k, &c, &ca)) return false;
    }
    bool ok = true;
    EVP_PKEY* keyCopy = CopyThroughDer<EVP_PKEY>(k, i2d_PrivateKey, DecodeKey);
    X509* certificateCopy = CopyThroughDer<X509>(c, i2d_X509, d2i_X509);
    // A part missing from the container is no failure; a part that is present but could not be
    // copied is.
    ok = (k == nullptr || keyCopy != nullptr) && (c == nullptr || certificateCopy != nullptr);
    STACK_OF(X509)* chainCopy = ca != nullptr ? sk_X509_new_null() : nullptr;
    for (int i = 0; ok && ca != nullptr && i < sk_X509_num(ca); i++) {
        X509* copy = CopyThroughDer<X509>(sk_X509_value(ca, i), i2d_X509, d2i_X509);
        ok = copy != nullptr && chainCopy != nullptr && sk_X509_push(chainCopy, copy) > 0;
        // A copy that was not pushed has no owner yet; those already pushed are freed with
        // chainCopy below.
        if (!ok) X509_free(copy);
    }
    EVP_PKEY_free(k);
    X509_free(c);
    sk_X509_pop_free(ca, X509_free);
    // Each copy is either handed over or freed. After a failure no output is set, even if some
    // copies succeeded.
    if (ok && key != nullptr) *key = keyCopy;
    else EVP_PKEY_free(keyCopy);
    if (ok && certificate != nullptr) *certificate = certificateCopy;
    else X509_free(certificateCopy);
    if (ok && chain != nullptr) *chain = chainCopy;
    else sk_X509_pop_free(chainCopy, X509_free);
    return ok;
}

}  // namespace

// Returns 1 or 0. The container is decoded from the BIO once and both attempts use that object, so
// the BIO need not be rewindable. Any output may be null if it is not wanted.
int LoadPkcs12(BIO* bio, const char* passphrase, EVP_PKEY** key, X509** certificate, STACK_OF(X509)** chain) {
    if (bio == nullptr) return 0;
    PKCS12* container = d2i_PKCS12_bio(bio, nullptr);
    if (container == nullptr) return 0;
    // Containers of the legacy algorithms (RC2-40 certificate bags) fail in
    // the default context and are read again in the legacy one.
    bool ok = ParsePkcs12(container, passphrase, key, certificate, chain);
    if (!ok) {
        // Drops the errors of the first attempt, so that after a second failure the queue
        // describes only the legacy one. Every failure leads here, so a wrong pass phrase is tried
        // in both contexts.
        ERR_clear_error();
        ok = ParseLegacyPkcs12(container, passphrase, key, certificate, chain);
    }
    PKCS12_free(container);
    return ok ? 1 : 0;
}

// The stack stays part of p7: the caller must not free it, and must copy what it needs before
// freeing p7. Null also when the object carries no certificates.
STACK_OF(X509)* Pkcs7Certificates(PKCS7* p7) {
    if (p7 == nullptr) return nullptr;
    switch (OBJ_obj2nid(p7->type)) {
    case NID_pkcs7_signed:
        return p7->d.sign != nullptr ? p7->d.sign->cert : nullptr;
    case NID_pkcs7_signedAndEnveloped:
        return p7->d.signed_and_enveloped != nullptr ? p7->d.signed_and_enveloped->cert : nullptr;
    default:
        return nullptr;
    }
}

// Accepts plain signed data only, though Pkcs7Certificates also knows the enveloped form. The
// chain stack must already exist; copies are appended to it. True means the object held at least
// one certificate.
bool LoadPkcs7Certificates(BIO* bio, X509** first, STACK_OF(X509)* chain) {
    if (bio == nullptr) return false;
    PKCS7* p7 = d2i_PKCS7_bio(bio, nullptr);
    if (p7 == nullptr) return false;
    STACK_OF(X509)* certs = OBJ_obj2nid(p7->type) == NID_pkcs7_signed ? Pkcs7Certificates(p7) : nullptr;
    const int count = certs != nullptr ? sk_X509_num(certs) : 0;
    for (int i = 0; i < count; i++) {
        X509* certificate = sk_X509_value(certs, i);
        if (i == 0) {
            // With three certificates, entry 0 goes to first and the other two to chain. When
            // first is null, entry 0 is left out rather than moved to the chain.
            if (first != nullptr) *first = X509_dup(certificate);
        } else if (chain != nullptr) {
            X509* copy = X509_dup(certificate);
            if (copy != nullptr && sk_X509_push(chain, copy) <= 0) X509_free(copy);
        }
    }
    PKCS7_free(p7);
    return count > 0;
}
