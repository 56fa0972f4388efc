/*
 * Fills, saves and converts a certificate with its key and chain, on top of the loaders of
 * CertificateLoad.h. LoadFromStream, Set and SetFromPkcs7Signer start with Clear, so nothing of an
 * earlier load mixes into a new one. LoadFromStream hands a bounded block of the stream to
 * LoadBlock, which fills the members according to the encoding and may leave them half filled on
 * failure; LoadFromStream then clears them. The bundle owns its three members, so certificates
 * found in a caller's list or in a PKCS#7 object are copied. Save and CreateServerContext only
 * read the members.
 */
#include "net/tls/CertificateBundle.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstdlib>

#include "core/strings/FString.h"
#include "net/tls/CertificateLoad.h"
#include "net/tls/SslStreamBio.h"
#include "streams/stream/CMyStream.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

namespace {

// Reasons queued by SetFromPkcs7Signer, in the PKCS#7 library's numbering.
constexpr int kReasonNoObject = 143;
constexpr int kReasonNotSigned = 113;
// Also queued when the object has no signer list at all.
constexpr int kReasonBadIndex = 142;
constexpr int kReasonNoSignerCertificate = 128;

// ERR_new must come first: it opens the queue entry that the next two calls fill in. The constant
// false lets a caller queue the reason and fail in one return statement.
bool Pkcs7Failure(int reason) {
    ERR_new();
    ERR_set_debug(__FILE__, __LINE__, "CertificateBundle::SetFromPkcs7Signer");
    ERR_set_error(ERR_LIB_PKCS7, reason, nullptr);
    return false;
}

// PKCS#12 containers are written with this many iterations for the key
// encryption and the MAC.
constexpr int kPkcs12Iterations = 2048;

}  // namespace

void CertificateBundle::Clear() {
    // The free functions accept null, and resetting each pointer makes a second Clear harmless,
    // which the destructor relies on.
    X509_free(m_certificate);
    m_certificate = nullptr;
    EVP_PKEY_free(m_key);
    m_key = nullptr;
    sk_X509_pop_free(m_chain, X509_free);
    m_chain = nullptr;
}

bool CertificateBundle::KeyMatches() const {
    // X509_check_private_key compares the public half of the key with the one in the certificate;
    // validity dates and the chain play no part.
    return m_certificate != nullptr && m_key != nullptr && X509_check_private_key(m_certificate, m_key) == 1;
}

// Appends a duplicate, so the caller keeps its own certificate. The stack is made on first use; a
// bundle without further certificates usually has a null m_chain, which ChainCount reports as 0.
bool CertificateBundle::AddChainCopy(X509* certificate) {
    if (m_chain == nullptr) m_chain = sk_X509_new_null();
    X509* copy = m_chain != nullptr ? X509_dup(certificate) : nullptr;
    if (copy == nullptr) return false;
    // sk_X509_push returns the new number of entries, or 0 on failure. The stack owns the copy
    // only after a successful push.
    if (sk_X509_push(m_chain, copy) <= 0) {
        X509_free(copy);
        return false;
    }
    return true;
}

// Fills the members straight from the BIO and does not undo a partial result; the caller has to
// call Clear when it returns false.
bool CertificateBundle::LoadBlock(BIO* bio, int code, const char* passphrase) {
    switch (code) {
    case kCertDer:
        m_certificate = LoadCertificateFromBio(bio, kCertDer, nullptr);
        return m_certificate != nullptr;
    case kCertPem: {
        m_certificate = LoadCertificateFromBio(bio, kCertPem, passphrase);
        if (m_certificate == nullptr) return false;
        for (;;) {
            // The PEM reader skips blocks of other types, so a file with certificate, key and two
            // more certificates gives two chain entries here. The loop ends when no further
            // certificate can be read. Each one read is already owned, so it is pushed without a
            // copy.
            X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            if (extra == nullptr) break;
            if (m_chain == nullptr) m_chain = sk_X509_new_null();
            if (m_chain == nullptr || sk_X509_push(m_chain, extra) <= 0) {
                X509_free(extra);
                return false;
            }
        }
        // The key is optional: its absence leaves only a queued error.
        BIO_reset(bio);
        // Reading again from the start finds the key even when it stands before or between the
        // certificates.
        m_key = LoadPrivateKeyFromBio(bio, kCertPem, passphrase);
        // Removes both the error left by the last certificate read above and that of a missing
        // key, so a successful load leaves the queue empty.
        ERR_clear_error();
        return true;
    }
    case kCertNetscape:
    case kCertSgcKey:
        // The optional Netscape RSA key that may follow has no OpenSSL 3
        // reader; only the certificate is taken.
        m_certificate = LoadCertificateFromBio(bio, kCertNetscape, nullptr);
        return m_certificate != nullptr;
    case kCertPkcs12:
        // A container may hold a key alone; without a certificate it does not count as loaded. A
        // missing key is accepted.
        return LoadPkcs12(bio, passphrase, &m_key, &m_certificate, &m_chain) == 1 && m_certificate != nullptr;
    case kCertPkcs7: {
        PKCS7* p7 = d2i_PKCS7_bio(bio, nullptr);
        // The stack is borrowed from p7, so its entries are duplicated before PKCS7_free. Of three
        // certificates, entry 0 becomes the certificate and entries 1 and 2 the chain.
        STACK_OF(X509)* certificates = Pkcs7Certificates(p7);
        bool ok = certificates != nullptr && sk_X509_num(certificates) > 0;
        if (ok) {
            m_certificate = X509_dup(sk_X509_value(certificates, 0));
            ok = m_certificate != nullptr;
            for (int i = 1; ok && i < sk_X509_num(certificates); i++) ok = AddChainCopy(sk_X509_value(certificates, i));
        }
        PKCS7_free(p7);
        return ok;
    }
    default:
        return false;
    }
}

bool CertificateBundle::LoadFromStream(CMyStream* stream, int code, const char* passphrase) {
    Clear();
    if (stream == nullptr) return false;
    const u8* data = nullptr;
    void* block = nullptr;
    const u64 size = stream->GetRange(0, &data, kMaxLoadSize, &block);
    bool ok = false;
    // A block of 511 bytes is refused without being parsed, one of 512 is tried.
    if (size >= kMinLoadSize) {
        // The view reads from data without going back to the original stream, so block is freed
        // only after the BIO and the view are gone.
        CMyStreamStaticBuffer view(data, size);
        BIO* bio = NewStreamBio(&view, kStreamBioRewind);
        ok = bio != nullptr && LoadBlock(bio, code, passphrase);
        BIO_free(bio);
    }
    free(block);
    // Only a key that is present can fail the load; a certificate without a key passes.
    if (ok && m_key != nullptr && !KeyMatches()) ok = false;
    if (!ok) Clear();
    return ok;
}

// Clear runs before the arguments are read, so they must not be this bundle's own certificate or
// chain.
void CertificateBundle::Set(X509* certificate, STACK_OF(X509)* list) {
    Clear();
    if (certificate != nullptr) m_certificate = X509_dup(certificate);
    const int count = list != nullptr ? sk_X509_num(list) : 0;
    for (int i = 0; i < count; i++) {
        X509* entry = sk_X509_value(list, i);
        // With no certificate given and a list of A, B, C, A becomes the certificate and B and C
        // the chain; with a certificate given, all three go to the chain.
        if (m_certificate == nullptr) m_certificate = X509_dup(entry);
        else AddChainCopy(entry);
    }
}

// Finds the certificate by the signer's issuer and serial number only; no signature is verified
// here. The object stays the caller's.
bool CertificateBundle::SetFromPkcs7Signer(PKCS7* p7, int index) {
    Clear();
    if (p7 == nullptr) return Pkcs7Failure(kReasonNoObject);
    if (OBJ_obj2nid(p7->type) != NID_pkcs7_signed || p7->d.sign == nullptr) return Pkcs7Failure(kReasonNotSigned);
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
    if (signers == nullptr || index < 0 || index >= sk_PKCS7_SIGNER_INFO_num(signers))
        return Pkcs7Failure(kReasonBadIndex);
    const PKCS7_ISSUER_AND_SERIAL* id = sk_PKCS7_SIGNER_INFO_value(signers, index)->issuer_and_serial;
    STACK_OF(X509)* certificates = p7->d.sign->cert;
    const int count = certificates != nullptr ? sk_X509_num(certificates) : 0;
    int signer = -1;
    for (int i = 0; signer < 0 && id != nullptr && i < count; i++) {
        X509* c = sk_X509_value(certificates, i);
        // A serial number is unique only within one issuer, so both must agree. The first match
        // ends the loop.
        if (X509_NAME_cmp(X509_get_issuer_name(c), id->issuer) == 0 &&
            ASN1_INTEGER_cmp(X509_get0_serialNumber(c), id->serial) == 0)
            signer = i;
    }
    if (signer < 0) return Pkcs7Failure(kReasonNoSignerCertificate);
    m_certificate = X509_dup(sk_X509_value(certificates, signer));
    // The order of the others is kept: with the signer at 1 of three, entries 0 and 2 form the
    // chain.
    for (int i = 0; i < count; i++)
        if (i != signer) AddChainCopy(sk_X509_value(certificates, i));
    return m_certificate != nullptr;
}

X509* CertificateBundle::ChainCertificate(int index) const {
    if (m_chain == nullptr || index < 0 || index >= sk_X509_num(m_chain)) return nullptr;
    return sk_X509_value(m_chain, index);
}

void CertificateBundle::ChainText(FString* text, const char* separator) const {
    if (separator == nullptr) separator = " -> ";
    text->Empty();
    char line[2048];
    // Keeps the text empty when there is no certificate. Subjects longer than the buffer are cut
    // by X509_NAME_oneline.
    line[0] = 0;
    if (m_certificate != nullptr) X509_NAME_oneline(X509_get_subject_name(m_certificate), line, sizeof line);
    text->AssignCStr(line);
    for (int i = 0; i < ChainCount(); i++) {
        X509_NAME_oneline(X509_get_subject_name(sk_X509_value(m_chain, i)), line, sizeof line);
        text->AppendCString(separator);
        text->AppendCString(line);
    }
}

SSL_CTX* CertificateBundle::CreateServerContext() const {
    if (m_certificate == nullptr || m_key == nullptr) return nullptr;
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) return nullptr;
    // The certificate goes in before the key because SSL_CTX_use_PrivateKey then checks the key
    // against it and refuses a foreign one. The context holds its own references and may outlive
    // the bundle; the caller frees it.
    bool ok = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
              SSL_CTX_use_certificate(context, m_certificate) == 1 && SSL_CTX_use_PrivateKey(context, m_key) == 1;
    for (int i = 0; ok && i < ChainCount(); i++) {
        // The context takes over one reference; the bundle keeps its own.
        X509* entry = sk_X509_value(m_chain, i);
        X509_up_ref(entry);
        // Ownership passes only on success, so after a refusal the extra reference is dropped
        // here. Entries already added are released with the context.
        if (SSL_CTX_add_extra_chain_cert(context, entry) != 1) {
            X509_free(entry);
            ok = false;
        }
    }
    if (!ok) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

bool CertificateBundle::Save(CMyStream* stream, int code, const char* passphrase) const {
    if (stream == nullptr || m_certificate == nullptr) return false;
    // Unsupported codes are turned away before the stream is touched.
    if (code != kCertDer && code != kCertPem && code != kCertPkcs12 && code != kCertPkcs7) return false;
    PKCS12* container = nullptr;
    PKCS7* p7 = nullptr;
    if (code == kCertPkcs12) {
        if (m_key == nullptr) return false;
        // The certificates are encrypted with PBE-SHA1-3DES like the key:
        // the RC2-40 cipher is only in OpenSSL 3's legacy provider.
        container = PKCS12_create(passphrase, nullptr, m_key, m_certificate, m_chain, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                  NID_pbe_WithSHA1And3_Key_TripleDES_CBC, kPkcs12Iterations, kPkcs12Iterations, 0);
        if (container == nullptr) return false;
    } else if (code == kCertPkcs7) {
        // Builds signed data that only carries certificates and has no signer, so
        // SetFromPkcs7Signer finds no valid index in it. The type must be set before content and
        // certificates can be added. The main certificate goes in first because LoadBlock takes
        // entry 0 as the certificate.
        p7 = PKCS7_new();
        bool ok = p7 != nullptr && PKCS7_set_type(p7, NID_pkcs7_signed) == 1 &&
                  PKCS7_content_new(p7, NID_pkcs7_data) == 1 && PKCS7_add_certificate(p7, m_certificate) == 1;
        for (int i = 0; ok && i < ChainCount(); i++) ok = PKCS7_add_certificate(p7, sk_X509_value(m_chain, i)) == 1;
        if (!ok) {
            PKCS7_free(p7);
            return false;
        }
    }
    // The stream is emptied only after the container or PKCS#7 object has been built, so a failure
    // there leaves its old content in place.
    bool ok = stream->Seek(0, 0) == 0 && stream->Truncate();
    BIO* bio = ok ? NewStreamBio(stream, kStreamBioKeep) : nullptr;
    ok = bio != nullptr;
    switch (code) {
    case kCertDer:
        ok = ok && i2d_X509_bio(bio, m_certificate) == 1;
        break;
    case kCertPem:
        ok = ok && PEM_write_bio_X509(bio, m_certificate) == 1;
        ok = ok && (m_key == nullptr ||
                    PEM_write_bio_PrivateKey(bio, m_key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
        // The chain follows the key; LoadBlock's certificate loop skips the key block when reading
        // this back.
        for (int i = 0; ok && i < ChainCount(); i++) ok = PEM_write_bio_X509(bio, sk_X509_value(m_chain, i)) == 1;
        break;
    case kCertPkcs12:
        ok = ok && i2d_PKCS12_bio(bio, container) == 1;
        break;
    default:
        ok = ok && i2d_PKCS7_bio(bio, p7) == 1;
        break;
    }
    BIO_free(bio);
    PKCS12_free(container);
    PKCS7_free(p7);
    // The flush stands before ok so that it runs even after a failed write, and its own failure
    // also makes Save fail.
    return stream->FlushWriteBuffer() >= 0 && ok;
}
