// Certificate and key loaders over the system's streams, on files made by
// the openssl command in each encoding.

#include "net/tls/CertificateLoad.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/tls/SslStreamBio.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "tests/net/TlsTestPeers.h"

using tlstest::Pki;
using tlstest::Sh;

namespace {

std::string SubjectOf(X509* certificate) {
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
    return text;
}

TEST(CertificateLoad, ReadsEachEncodingOpenSslWrites) {
    const Pki& pki = Pki::Get();
    ASSERT_TRUE(pki.ok);
    const std::string d = pki.dir.path;
    // Each file is derived from the PKI's server certificate and key, so the table below can
    // expect the same subject wherever a certificate loads.
    ASSERT_EQ(Sh("cd '" + d + "' && openssl x509 -in server.crt -outform DER -out server.der && "
                 "openssl pkey -in server.key -outform DER -out server.key.der && "
                 "openssl pkcs12 -export -in server.crt -inkey server.key -certfile ca.crt -passout pass:s3cret "
                 "-out server.p12 && openssl crl2pkcs7 -nocrl -certfile server.crt -certfile ca.crt -outform DER "
                 "-out chain.p7b && openssl pkey -in server.key -pubout -out server.pub"),
              0);
    struct Case {
        const char* file;
        int code;
        const char* passphrase;
        // What each of the three loaders finds in the file. A certificate does not count as a
        // public key, so server.crt has only the first flag, while the PKCS#12 container yields
        // all three.
        bool certificate, privateKey, publicKey;
    } cases[] = {
        {"server.der", kCertDer, nullptr, true, false, false},
        {"server.key.der", kCertDer, nullptr, false, true, false},
        {"server.crt", kCertPem, nullptr, true, false, false},
        {"server.key", kCertPem, nullptr, false, true, false},
        {"server.pub", kCertPem, nullptr, false, false, true},
        {"server.p12", kCertPkcs12, "s3cret", true, true, true},
        {"server.p12", kCertPkcs12, "wrong", false, false, false},
        {"server.key", kCertSgcKey, nullptr, false, false, false},
    };
    for (const Case& c : cases) {
        const std::string data = tlstest::ReadFile(pki / c.file);
        ASSERT_FALSE(data.empty()) << c.file;
        // Every loader gets its own stream over the same bytes, so the position one load leaves
        // behind cannot affect the next.
        CMyStreamStaticBuffer s1(data.data(), data.size());
        X509* certificate = LoadCertificateFromStream(&s1, c.code, c.passphrase);
        EXPECT_EQ(certificate != nullptr, c.certificate) << c.file << " " << c.code;
        if (certificate != nullptr) {
            EXPECT_EQ(SubjectOf(certificate), "/CN=localhost") << c.file;
        }
        // The free functions accept null, so the rows that load nothing need no branch.
        X509_free(certificate);
        CMyStreamStaticBuffer s2(data.data(), data.size());
        EVP_PKEY* key = LoadPrivateKeyFromStream(&s2, c.code, c.passphrase);
        EXPECT_EQ(key != nullptr, c.privateKey) << c.file << " " << c.code;
        EVP_PKEY_free(key);
        CMyStreamStaticBuffer s3(data.data(), data.size());
        // The check answers 0 when a key loads and -2 when none does, and a wrong pass phrase
        // counts as none.
        EXPECT_EQ(CheckPrivateKey(&s3, c.code, c.passphrase), c.privateKey ? 0 : -2) << c.file;
        CMyStreamStaticBuffer s4(data.data(), data.size());
        EVP_PKEY* pub = LoadPublicKeyFromStream(&s4, c.code, c.passphrase);
        EXPECT_EQ(pub != nullptr, c.publicKey) << c.file << " " << c.code;
        EVP_PKEY_free(pub);
        ERR_clear_error();
    }

    // The container's chain and a PKCS#7 bundle's certificates.
    const std::string p12 = tlstest::ReadFile(pki / "server.p12");
    CMyStreamStaticBuffer p12Stream(p12.data(), p12.size());
    BIO* bio = NewStreamBio(&p12Stream, kStreamBioRewind);
    EVP_PKEY* key = nullptr;
    X509* leaf = nullptr;
    STACK_OF(X509)* chain = nullptr;
    // On success the key, the leaf and the chain belong to the caller, who frees each of them
    // below.
    ASSERT_EQ(LoadPkcs12(bio, "s3cret", &key, &leaf, &chain), 1);
    EXPECT_EQ(X509_check_private_key(leaf, key), 1);
    // The container holds server.crt and ca.crt. The leaf is returned on its own, so just the CA
    // is left in the chain.
    ASSERT_EQ(sk_X509_num(chain), 1);
    EXPECT_EQ(SubjectOf(sk_X509_value(chain, 0)), "/CN=Test CA");
    // Frees the certificates as well as the stack that holds them.
    sk_X509_pop_free(chain, X509_free);
    X509_free(leaf);
    EVP_PKEY_free(key);
    BIO_free(bio);

    const std::string p7 = tlstest::ReadFile(pki / "chain.p7b");
    CMyStreamStaticBuffer p7Stream(p7.data(), p7.size());
    bio = NewStreamBio(&p7Stream, kStreamBioRewind);
    X509* first = nullptr;
    // Unlike the chain of LoadPkcs12, which starts as null, this stack is made by the caller. Of
    // the two certificates in chain.p7b, one goes to first and the other is added here.
    STACK_OF(X509)* rest = sk_X509_new_null();
    ASSERT_TRUE(LoadPkcs7Certificates(bio, &first, rest));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sk_X509_num(rest), 1);
    X509_free(first);
    sk_X509_pop_free(rest, X509_free);
    BIO_free(bio);
}

// A container of the legacy algorithms (RC2-40 certificate bags, 3DES key
// bag), as "openssl pkcs12 -export -legacy" and most older files hold it:
// read with its key, certificate and chain, and the key works with the
// certificate in a TLS context of the default library context.
TEST(CertificateLoad, ReadsLegacyPkcs12Containers) {
    const Pki& pki = Pki::Get();
    ASSERT_TRUE(pki.ok);
    const std::string d = pki.dir.path;
    // The command needs -legacy to write these algorithms, and again below to read them for its
    // listing.
    ASSERT_EQ(Sh("cd '" + d + "' && openssl pkcs12 -export -legacy -in server.crt -inkey server.key "
                 "-certfile ca.crt -passout pass:old -out legacy.p12"),
              0);
    // The command's own listing names the algorithm the container uses.
    FILE* info = popen(("openssl pkcs12 -info -noout -legacy -passin pass:old -in '" + d + "/legacy.p12' 2>&1").c_str(),
                       "r");
    ASSERT_NE(info, nullptr);
    char text[4096] = {};
    // Reads one byte less than the zeroed buffer holds, so text stays terminated when it is
    // printed as the failure message.
    const size_t got = fread(text, 1, sizeof text - 1, info);
    pclose(info);
    EXPECT_NE(std::string(text, got).find("pbeWithSHA1And40BitRC2-CBC"), std::string::npos) << text;

    const std::string data = tlstest::ReadFile(pki / "legacy.p12");
    ASSERT_FALSE(data.empty());
    for (const char* passphrase : {"old", "wrong"}) {
        const bool right = strcmp(passphrase, "old") == 0;
        // Made anew for each pass phrase, so the second attempt reads the container from its
        // start.
        CMyStreamStaticBuffer stream(data.data(), data.size());
        BIO* bio = NewStreamBio(&stream, kStreamBioRewind);
        EVP_PKEY* key = nullptr;
        X509* leaf = nullptr;
        STACK_OF(X509)* chain = nullptr;
        ASSERT_EQ(LoadPkcs12(bio, passphrase, &key, &leaf, &chain), right ? 1 : 0) << passphrase;
        // Freed before the branch, so the wrong pass phrase does not leak it.
        BIO_free(bio);
        if (!right) {
            // A failed load leaves the outputs null, so this pass has nothing to free before it
            // continues.
            EXPECT_EQ(key, nullptr);
            EXPECT_EQ(leaf, nullptr);
            continue;
        }
        ASSERT_NE(key, nullptr);
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(SubjectOf(leaf), "/CN=localhost");
        EXPECT_EQ(X509_check_private_key(leaf, key), 1);
        ASSERT_EQ(sk_X509_num(chain), 1);
        EXPECT_EQ(SubjectOf(sk_X509_value(chain, 0)), "/CN=Test CA");
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        ASSERT_NE(context, nullptr);
        // The context takes its own references to the certificate and the key, so the test still
        // frees its own after the context is gone.
        EXPECT_EQ(SSL_CTX_use_certificate(context, leaf), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey(context, key), 1);
        EXPECT_EQ(SSL_CTX_check_private_key(context), 1);
        SSL_CTX_free(context);
        sk_X509_pop_free(chain, X509_free);
        X509_free(leaf);
        EVP_PKEY_free(key);
    }
    // The loaders over streams read it too.
    CMyStreamStaticBuffer s1(data.data(), data.size());
    X509* certificate = LoadCertificateFromStream(&s1, kCertPkcs12, "old");
    EXPECT_NE(certificate, nullptr);
    X509_free(certificate);
    CMyStreamStaticBuffer s2(data.data(), data.size());
    EXPECT_EQ(CheckPrivateKey(&s2, kCertPkcs12, "old"), 0);
    // Reading it leaves the legacy algorithms out of the default context.
    EVP_CIPHER* rc2 = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
    // A fetch with a null library context searches the default one, so null means that no provider
    // loaded there offers RC2-40-CBC. The failed fetch queues an error, which is cleared at the
    // end.
    EXPECT_EQ(rc2, nullptr);
    EVP_CIPHER_free(rc2);
    ERR_clear_error();
}

TEST(SslStreamBio, LinesWritesAndPositions) {
    // The first line takes 24 bytes with its newline, so "second" starts at offset 24, the target
    // of the seek below.
    const std::string text = "first line that is long\nsecond\n";
    CMyStreamStaticBuffer stream(text.data(), text.size());
    BIO* bio = NewStreamBio(&stream, kStreamBioRewind);
    ASSERT_NE(bio, nullptr);
    char line[10];
    // The buffer of 10 takes 9 characters and the terminator. The line is longer than that, so the
    // read stops inside it and the position is 9, not the start of the next line.
    EXPECT_EQ(BIO_gets(bio, line, sizeof line), 9);
    EXPECT_STREQ(line, "first lin");
    EXPECT_EQ(BIO_tell(bio), 9);
    EXPECT_EQ(BIO_seek(bio, 24), 24);
    EXPECT_EQ(BIO_gets(bio, line, sizeof line), 7);
    EXPECT_STREQ(line, "second\n");
    // At the end of the stream a line read gives 0.
    EXPECT_EQ(BIO_gets(bio, line, sizeof line), 0);
    BIO_free(bio);

    CMyStreamBuf out(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    // The BIO only borrows the stream: after BIO_free the stream is still there and holds both
    // writes, 3 and 2 bytes.
    bio = NewStreamBio(&out, kStreamBioEnd);
    EXPECT_EQ(BIO_puts(bio, "abc"), 3);
    EXPECT_EQ(BIO_write(bio, "de", 2), 2);
    BIO_free(bio);
    EXPECT_EQ(out.GetSize(), 5u);
    // Without a stream no BIO is made, so callers get null to test.
    EXPECT_EQ(NewStreamBio(nullptr, kStreamBioKeep), nullptr);
}

}  // namespace
