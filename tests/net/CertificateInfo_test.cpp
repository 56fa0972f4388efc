// The certificate listing of a certificate built with known fields; the
// extension values are those the openssl command prints for it.

#include "net/tls/CertificateInfo.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/net/TlsTestPeers.h"

namespace {

// Builds a self-signed certificate that the caller must free, or returns null if OpenSSL rejects
// one of the extension values.
X509* BuildCertificate(EVP_PKEY* key) {
    X509* c = X509_new();
    // The version field counts from zero: 2 is stored for the version listed as 3.
    X509_set_version(c, 2);
    // The listing prints the bytes in decimal, 0x12 as 18 and 0x34 as 52, joined by a dot; the
    // openssl command prints 1234.
    ASN1_INTEGER_set(X509_get_serialNumber(c), 0x1234);
    // The two dates use both ASN.1 time forms: four year digits here, and two below, where 31
    // means 2031.
    ASN1_TIME_set_string(X509_getm_notBefore(c), "20300102000506Z");
    ASN1_TIME_set_string(X509_getm_notAfter(c), "310203040506Z");
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("AT"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("info test"), -1, -1, 0);
    // The name is copied, so both of its entries have to be added before this call.
    X509_set_issuer_name(c, name);
    X509_set_pubkey(c, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    // The last extension has an OID unknown to OpenSSL and raw content of four unprintable bytes,
    // which the listing shows as four dots.
    const char* extensions[][2] = {{"subjectAltName", "DNS:localhost, IP:127.0.0.1"},
                                   {"basicConstraints", "critical,CA:FALSE"},
                                   {"crlDistributionPoints", "URI:http://127.0.0.1/x.crl"},
                                   {"1.2.3.4.5", "DER:04:02:AB:CD"}};
    for (auto& e : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, e[0], e[1]);
        if (ext == nullptr) {
            X509_free(c);
            return nullptr;
        }
        // Position -1 appends, which keeps the table's order in the listing. The certificate
        // stores a copy, so ext is freed here.
        X509_add_ext(c, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(c, key, EVP_sha256());
    return c;
}

TEST(CertificateInfo, ListsEveryItemInOrder) {
    // Frees both objects even when an assertion leaves the test early. key is declared first
    // because the certificate's initializer uses it.
    struct Owned {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* certificate = key != nullptr ? BuildCertificate(key) : nullptr;
        ~Owned() {
            X509_free(certificate);
            EVP_PKEY_free(key);
        }
    } owned;
    X509* certificate = owned.certificate;
    ASSERT_NE(certificate, nullptr);

    testing::internal::CaptureStdout();
    PrintCertificateInfo(certificate);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "version: 3\n"
              "serialNumber: 18.52\n"
              "signature: ecdsa-with-SHA256\n"
              "issuer: /C=AT/CN=info test\n"
              "subject: /C=AT/CN=info test\n"
              "notBefore: 2030.01.02   :05\n"
              "notAfter: 2031.02.03 04:05\n"
              "extensions:\n"
              "subjectAltName = DNS:localhost, IP Address:127.0.0.1\n"
              "basicConstraints = CA:FALSE\n"
              "crlDistributionPoints = Full Name:;  URI:http://127.0.0.1/x.crl\n"
              "1.2.3.4.5 = ....\n");

    // The extension values agree with the openssl command's listing.
    tlstest::TempDir dir;
    FILE* f = fopen((dir / "info.crt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, certificate);
    fclose(f);
    FILE* pipe = popen(("openssl x509 -noout -serial -ext subjectAltName,basicConstraints,crlDistributionPoints -in '" +
                        (dir / "info.crt") + "'")
                           .c_str(),
                       "r");
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char buffer[1024];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) listing.append(buffer, n);
    pclose(pipe);
    EXPECT_NE(listing.find("serial=1234\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("    DNS:localhost, IP Address:127.0.0.1\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("    CA:FALSE\n"), std::string::npos) << listing;
    // The command breaks the line after "Full Name:" and indents by four; the listing above has
    // ";" in place of that line break.
    EXPECT_NE(listing.find("    Full Name:\n      URI:http://127.0.0.1/x.crl\n"), std::string::npos) << listing;
}

}  // namespace
