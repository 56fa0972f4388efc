/*
 * Builds client and server contexts with NewContext as the shared base, prepares a client session
 * for its host, and reads certificates back out of a finished context. A server context takes its
 * own certificate first and then the following ones of the same stream as extra chain
 * certificates. GetContextCertificate addresses them in that order, -1 for the own one and 0 for
 * the first extra, and the two text functions rest on it.
 */
#include "net/tls/SslContexts.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/tls/CertificateLoad.h"
#include "net/tls/SslStreamBio.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

SSL_CTX* NewContext(const SSL_METHOD* method) {
    SSL_CTX* context = SSL_CTX_new(method);
    if (context == nullptr) return nullptr;
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

bool IsIpAddress(const char* host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host, buffer) == 1 || inet_pton(AF_INET6, host, buffer) == 1;
}

}  // namespace

SSL_CTX* CreateSslClientContext(bool verifyPeer) {
    SSL_CTX* context = NewContext(TLS_client_method());
    if (context == nullptr) return nullptr;
    if (verifyPeer) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_set_default_verify_paths(context) != 1) {
            SSL_CTX_free(context);
            return nullptr;
        }
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
    return context;
}

bool SetSslPeerName(SSL* ssl, const char* host) {
    // An empty name must be refused: SSL_set1_host would take it as a request for no name check at
    // all. Call this before the handshake, as SNI travels in the client's first message.
    if (ssl == nullptr || host == nullptr || host[0] == 0) return false;
    // SNI carries host names only, never addresses.
    if (!IsIpAddress(host) && SSL_set_tlsext_host_name(ssl, host) != 1) return false;
    if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) == 0) return true;
    // An address is checked against the certificate's IP entries, a name
    // against its DNS names.
    return SSL_set1_host(ssl, host) == 1;
}

SSL_CTX* CreateSslServerContext(CMyStream* certificateStream, CMyStream* keyStream) {
    BIO* bio = NewStreamBio(certificateStream, kStreamBioKeep);
    if (bio == nullptr) return nullptr;
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (leaf == nullptr) {
        BIO_free(bio);
        return nullptr;
    }
    EVP_PKEY* key = LoadPrivateKeyFromStream(keyStream, kCertPem, nullptr);
    SSL_CTX* context = key != nullptr ? NewContext(TLS_server_method()) : nullptr;
    // The certificate goes in before the key, so that setting the key checks it against the
    // certificate and a mismatched pair fails here.
    if (context != nullptr &&
        (SSL_CTX_use_certificate(context, leaf) != 1 || SSL_CTX_use_PrivateKey(context, key) != 1)) {
        SSL_CTX_free(context);
        context = nullptr;
    }
    if (context != nullptr) {
        // bio stands just behind the first certificate. The loop ends at the first read that
        // yields none, at the end of the text or at a certificate that does not parse.
        for (;;) {
            X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            if (extra == nullptr) break;
            // On success the context owns the certificate.
            if (SSL_CTX_add_extra_chain_cert(context, extra) != 1) {
                X509_free(extra);
                break;
            }
        }
        // The end of the stream leaves a "no start line" error behind.
        ERR_clear_error();
    }
    X509_free(leaf);
    EVP_PKEY_free(key);
    BIO_free(bio);
    return context;
}

bool RestrictToForwardSecretAead(SSL_CTX* context) {
    static const char kTls12Suites[] =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
    static const char kTls13Suites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
    if (context == nullptr) return false;
    // With server preference the order of the lists decides: if both sides support them,
    // AES-128-GCM comes before AES-256-GCM. The cipher list covers TLS 1.2, and the TLS 1.3 suites
    // need their own call.
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
    return SSL_CTX_set_cipher_list(context, kTls12Suites) == 1 && SSL_CTX_set_ciphersuites(context, kTls13Suites) == 1;
}

SSL_CTX* CreateSslServerContextFromFiles(const char* certificatePath, const char* keyPath) {
    CMyStreamHandle certificate(0, 0, 0);
    CMyStreamHandle key(0, 0, 0);
    if (certificatePath == nullptr || keyPath == nullptr || !certificate.OpenSequentialRead(certificatePath) ||
        !key.OpenSequentialRead(keyPath))
        return nullptr;
    return CreateSslServerContext(&certificate, &key);
}

X509* GetContextCertificate(SSL_CTX* context, int index) {
    if (context == nullptr) return nullptr;
    if (index < 0) return SSL_CTX_get0_certificate(context);
    STACK_OF(X509)* chain = nullptr;
    // This variant gives just the extra certificates, without falling back to a chain attached to
    // the certificate itself. The stack stays the context's.
    SSL_CTX_get_extra_chain_certs_only(context, &chain);
    if (chain == nullptr || index >= sk_X509_num(chain)) return nullptr;
    return sk_X509_value(chain, index);
}

char* GetContextCertificateSubject(SSL_CTX* context, int index, char* text, u32 size) {
    if (size == 0) return text;
    text[0] = 0;
    X509* certificate = GetContextCertificate(context, index);
    if (certificate != nullptr) X509_NAME_oneline(X509_get_subject_name(certificate), text, static_cast<int>(size));
    return text;
}

int FormatContextCertificateSummary(char** text, SSL_CTX* context, int index) {
    char line[1024];
    line[0] = 0;
    X509* certificate = GetContextCertificate(context, index);
    if (certificate != nullptr) {
        // At most 767 characters of subject leave 257 bytes of line for the suffix, which needs
        // 31: 7 for "/valid=", 10 for each date, 3 between them and the closing zero. tm_mon
        // counts from 0 and tm_year from 1900, so February 2025 is held as 1 and 125.
        X509_NAME_oneline(X509_get_subject_name(certificate), line, 768);
        const ASN1_TIME* from = X509_get0_notBefore(certificate);
        const ASN1_TIME* to = X509_get0_notAfter(certificate);
        tm start;
        tm end;
        if (from != nullptr && to != nullptr && ASN1_TIME_to_tm(from, &start) == 1 && ASN1_TIME_to_tm(to, &end) == 1) {
            const size_t used = strlen(line);
            snprintf(line + used, sizeof line - used, "/valid=%.2d.%.2d.%.4d - %.2d.%.2d.%.4d", start.tm_mday,
                     start.tm_mon + 1, start.tm_year + 1900, end.tm_mday, end.tm_mon + 1, end.tm_year + 1900);
        }
    }
    const size_t length = strlen(line);
    // realloc accepts a null *text. If it fails, the old block stays valid and *text keeps
    // pointing to it; the return value speaks of the certificate alone.
    char* copy = static_cast<char*>(realloc(*text, length + 1));
    if (copy != nullptr) {
        memcpy(copy, line, length + 1);
        *text = copy;
    }
    return certificate != nullptr ? 1 : 0;
}
