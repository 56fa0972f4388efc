// Trust stores from a CA file and a hashed directory, verifying the test
// PKI's certificates as the openssl command does.

#include "net/tls/TrustStore.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/net/TlsTestPeers.h"

using tlstest::Pki;
using tlstest::Sh;

namespace {

X509* ReadCertificate(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    X509* certificate = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return certificate;
}

// Verifies the certificate against the store; the library's verdict.
bool Verifies(X509_STORE* store, const std::string& path) {
    X509* certificate = ReadCertificate(path);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = certificate != nullptr && ctx != nullptr && X509_STORE_CTX_init(ctx, store, certificate, nullptr) == 1 &&
              X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_free(certificate);
    ERR_clear_error();
    return ok;
}

bool OpenSslVerifies(const std::string& trust, const std::string& path) {
    return Sh("openssl verify " + trust + " '" + path + "' >/dev/null 2>&1") == 0;
}

TEST(TrustStore, FileAndDirectoryVerifyAsOpenSslDoes) {
    const Pki& pki = Pki::Get();
    ASSERT_TRUE(pki.ok);
    tlstest::TempDir hashed;
    ASSERT_EQ(Sh("cp '" + (pki / "ca.crt") + "' '" + hashed.path + "/' && openssl rehash '" + hashed.path + "'"), 0);
    tlstest::TempDir empty;

    // The CA file, with an empty directory: the file's CA is an object of the store.
    X509_STORE* store = CreateTrustStore(nullptr, (pki / "ca.crt").c_str(), empty.path.c_str());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    ASSERT_EQ(TrustObjectCount(objects), 1);
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(TrustObjectCertificate(objects, 0)), name, sizeof name);
    EXPECT_STREQ(name, "/CN=Test CA");
    EXPECT_EQ(TrustObjectCertificate(objects, 1), nullptr);
    EXPECT_EQ(Verifies(store, pki / "server.crt"), OpenSslVerifies("-CAfile '" + (pki / "ca.crt") + "'", pki / "server.crt"));
    EXPECT_TRUE(Verifies(store, pki / "server.crt"));
    EXPECT_FALSE(Verifies(store, pki / "self.crt"));

    // Reset gives an empty store that verifies nothing; the hashed
    // directory alone then verifies the server.
    store = ResetTrustStore(store);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(TrustObjectCount(X509_STORE_get0_objects(store)), 0);
    EXPECT_FALSE(Verifies(store, pki / "server.crt"));
    ASSERT_TRUE(TrustStoreAddDirectory(store, hashed.path.c_str()));
    EXPECT_TRUE(Verifies(store, pki / "server.crt"));
    EXPECT_TRUE(OpenSslVerifies("-CApath '" + hashed.path + "'", pki / "server.crt"));
    FreeTrustStore(store);
}

TEST(TrustStore, LoadFailuresAreReportedAndTheCallersStoreKept) {
    const Pki& pki = Pki::Get();
    ASSERT_TRUE(pki.ok);
    const std::string missing = pki / "missing.pem";
    testing::internal::CaptureStdout();
    EXPECT_EQ(CreateTrustStore(nullptr, missing.c_str(), nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error loading file " + missing + "\n");

    // A store the caller passed in is not freed on failure.
    X509_STORE* own = NewTrustStore();
    ASSERT_NE(own, nullptr);
    EXPECT_FALSE(TrustStoreAddFile(own, (pki / "server.key").c_str()));  // no certificate in it
    testing::internal::CaptureStdout();
    EXPECT_EQ(CreateTrustStore(own, missing.c_str(), nullptr), nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(TrustStoreAddFile(own, (pki / "ca.crt").c_str()));
    EXPECT_TRUE(Verifies(own, pki / "server.crt"));
    FreeTrustStore(own);
    ERR_clear_error();

    EXPECT_FALSE(TrustStoreAddFile(nullptr, nullptr));
    EXPECT_EQ(TrustObjectCount(nullptr), 0);
}

}  // namespace
