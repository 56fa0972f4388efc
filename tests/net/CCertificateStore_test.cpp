// The certificate store over certs/ directories made with the openssl
// command, and the self-signed identity it writes, read back by openssl.

#include "net/tls/CCertificateStore.h"

#include <openssl/err.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "net/tls/SslContexts.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "tests/net/TlsTestPeers.h"
#include "tests/support/CommandOutput.h"

using tlstest::Pki;
using tlstest::Sh;
using tlstest::TempDir;

namespace {

// The member order matters: certs is built from root, so root has to be declared first.
struct CertsDir {
    TempDir root;
    std::string certs = root / "certs";
    CertsDir() { mkdir(certs.c_str(), 0700); }
    // Load gets the parent directory with its trailing slash, not the certs directory itself.
    std::string Config() const { return root.path + "/"; }
    std::string operator/(const std::string& name) const { return certs + "/" + name; }
    void Copy(const std::string& from, const std::string& to) const {
        tlstest::WriteFile(*this / to, tlstest::ReadFile(from));
    }
};

// Index -1 selects the context's own certificate; indexes from 0 up select the chain behind it.
// The text is copied into the returned string before the local buffer goes away.
std::string Subject(SSL_CTX* context) {
    char text[256];
    return GetContextCertificateSubject(context, -1, text, sizeof text);
}

// Of the six base names written here, the pairs A, b and webapi load, which makes the count of 3.
// A certificate may end in .crt or .cer, and its key has the same base name with .key.
TEST(CCertificateStore, LoadsPairsPicksDefaultAndWebApi) {
    const Pki& pki = Pki::Get();
    ASSERT_TRUE(pki.ok);
    CertsDir dir;
    // Written before A, yet A becomes the default, so the default does not follow the order in
    // which the files were created.
    dir.Copy(pki / "self.crt", "b.crt");
    dir.Copy(pki / "self.key", "b.key");
    dir.Copy(pki / "server.crt", "A.cer");
    dir.Copy(pki / "server.key", "A.key");
    dir.Copy(pki / "ca.crt", "webapi.crt");
    dir.Copy(pki / "ca.key", "webapi.key");
    dir.Copy(pki / "ca.crt", "x.crt");         // no key: not loaded
    dir.Copy(pki / "other.key", "lonely.key");  // key alone: skipped
    dir.Copy(pki / "self.crt", "wrong.crt");    // a key of another certificate
    dir.Copy(pki / "other.key", "wrong.key");
    CCertificateStore store;
    store.Load(dir.Config().c_str());
    EXPECT_EQ(store.GetCount(), 3u);
    // Names are matched without regard to case, and a null name gives the default context.
    ASSERT_NE(store.Find("a"), nullptr);
    EXPECT_EQ(store.GetDefaultContext(), store.Find("A"));
    EXPECT_EQ(store.Find(nullptr), store.Find("A"));
    EXPECT_EQ(store.GetWebApiContext(), store.Find("WEBAPI"));
    EXPECT_EQ(Subject(store.GetWebApiContext()), "/CN=Test CA");
    EXPECT_EQ(store.Find("x"), nullptr);
    EXPECT_EQ(store.Find("wrong"), nullptr);
    // An administrator's webapi pair is used as it is.
    EXPECT_EQ(tlstest::ReadFile(dir / "webapi.crt"), tlstest::ReadFile(pki / "ca.crt"));
    // OpenSSL keeps its errors in a queue per thread that outlives the store. Emptying it keeps
    // errors from the refused files out of later checks.
    ERR_clear_error();

    // A webapi pair on its own counts as the web API's context but never becomes the default.
    CertsDir onlyWebApi;
    onlyWebApi.Copy(pki / "server.crt", "webapi.crt");
    onlyWebApi.Copy(pki / "server.key", "webapi.key");
    CCertificateStore second;
    second.Load(onlyWebApi.Config().c_str());
    EXPECT_EQ(second.GetDefaultContext(), nullptr);
    EXPECT_NE(second.GetWebApiContext(), nullptr);
}

// With no pair present, Load writes webapi.crt and webapi.key itself and uses them at once. The
// default context stays null, because the written identity serves the web API alone.
TEST(CCertificateStore, EmptyDirectoryGetsItsOwnWebApiIdentity) {
    CertsDir dir;
    CCertificateStore store;
    store.Load(dir.Config().c_str());
    ASSERT_NE(store.GetWebApiContext(), nullptr);
    EXPECT_EQ(store.GetDefaultContext(), nullptr);
    struct stat key;
    ASSERT_EQ(stat((dir / "webapi.key").c_str(), &key), 0);
    // The private key must be readable and writable by its owner and by nobody else.
    EXPECT_EQ(key.st_mode & 0777, 0600u);

    std::string text;
    ASSERT_EQ(RunCommandOutput("openssl x509 -noout -text -in '" + (dir / "webapi.crt") + "'", &text), 0);
    for (const char* want : {"Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption",
                             "Subject: C = AT, O = Vigilox, CN = localhost", "Issuer: C = AT, O = Vigilox, CN = localhost",
                             "X509v3 Subject Alternative Name", "DNS:localhost, IP Address:127.0.0.1",
                             "Public-Key: (2048 bit)"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    // Key and certificate belong together; the certificate verifies itself
    // and serves TLS for localhost.
    std::string fromKey, fromCert;
    // Both commands print the public key in the same PEM form, so equal text means equal keys.
    RunCommandOutput("openssl pkey -pubout -in '" + (dir / "webapi.key") + "'", &fromKey);
    RunCommandOutput("openssl x509 -noout -pubkey -in '" + (dir / "webapi.crt") + "'", &fromCert);
    EXPECT_EQ(fromKey, fromCert);
    // The certificate is both the trusted root and the one being checked, so exit status 0 covers
    // its own signature as well as the name localhost.
    EXPECT_EQ(Sh("openssl verify -CAfile '" + (dir / "webapi.crt") + "' -verify_hostname localhost '" +
                 (dir / "webapi.crt") + "' >/dev/null 2>&1"),
              0);
    // Valid for a year: not renewed by the next load.
    EXPECT_EQ(Sh("openssl x509 -noout -checkend " + std::to_string(364 * 86400) + " -in '" + (dir / "webapi.crt") +
                 "' >/dev/null"),
              0);
    // A second store over the same directory must find the pair and leave its bytes alone; a new
    // certificate at each start would break clients that have pinned the old one.
    const std::string first = tlstest::ReadFile(dir / "webapi.crt");
    CCertificateStore again;
    again.Load(dir.Config().c_str());
    EXPECT_EQ(tlstest::ReadFile(dir / "webapi.crt"), first);
    EXPECT_NE(again.GetWebApiContext(), nullptr);
}

// Both certificates run out in two days and differ in the organisation of their subject. That
// field decides whether Load may replace the pair.
TEST(CCertificateStore, RenewsOnlyItsOwnExpiringIdentity) {
    struct Case {
        const char* subject;
        bool renewed;
    } cases[] = {{"/C=AT/O=Vigilox/CN=localhost", true}, {"/C=AT/O=Example Admin/CN=localhost", false}};
    for (const Case& c : cases) {
        CertsDir dir;
        ASSERT_EQ(Sh("cd '" + dir.certs + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                     "-nodes -keyout webapi.key -out webapi.crt -days 2 -subj '" + c.subject + "' >/dev/null 2>&1"),
                  0);
        const std::string before = tlstest::ReadFile(dir / "webapi.crt");
        CCertificateStore store;
        store.Load(dir.Config().c_str());
        // The administrator's pair is still served although it is about to expire; it is just not
        // rewritten.
        EXPECT_NE(store.GetWebApiContext(), nullptr) << c.subject;
        EXPECT_EQ(tlstest::ReadFile(dir / "webapi.crt") != before, c.renewed) << c.subject;
        // checkend exits with 0 if the certificate is still valid after that many seconds. A
        // renewed one passes the 300 days, the untouched two-day one does not, so the result has
        // to equal the renewed flag.
        const int stillValid = Sh("openssl x509 -noout -checkend " + std::to_string(300 * 86400) + " -in '" +
                                  (dir / "webapi.crt") + "' >/dev/null");
        EXPECT_EQ(stillValid == 0, c.renewed) << c.subject;
    }
}

// Unlike an empty certs directory, a missing one is not filled with a new identity, and all
// lookups give null.
TEST(CCertificateStore, MissingDirectoryLeavesNoWebApiContext) {
    TempDir root;
    CCertificateStore store;
    store.Load((root.path + "/absent/").c_str());
    EXPECT_EQ(store.GetCount(), 0u);
    EXPECT_EQ(store.GetWebApiContext(), nullptr);
    EXPECT_EQ(store.GetDefaultContext(), nullptr);
    ERR_clear_error();
}

TEST(SslContexts, ServerContextTakesTheChainAfterTheLeaf) {
    const Pki& pki = Pki::Get();
    ASSERT_TRUE(pki.ok);
    // The order in the stream counts: the leaf comes first, and the certificates after it become
    // chain entries 0 and 1 in the order they were written. Index 2 is past the end and gives
    // null.
    const std::string chain = tlstest::ReadFile(pki / "server.crt") + tlstest::ReadFile(pki / "ca.crt") +
                              tlstest::ReadFile(pki / "self.crt");
    const std::string key = tlstest::ReadFile(pki / "server.key");
    CMyStreamStaticBuffer chainStream(chain.data(), chain.size());
    CMyStreamStaticBuffer keyStream(key.data(), key.size());
    SSL_CTX* context = CreateSslServerContext(&chainStream, &keyStream);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(Subject(context), "/CN=localhost");
    char text[256];
    EXPECT_STREQ(GetContextCertificateSubject(context, 0, text, sizeof text), "/CN=Test CA");
    EXPECT_STREQ(GetContextCertificateSubject(context, 1, text, sizeof text), "/CN=localhost");
    EXPECT_EQ(GetContextCertificate(context, 2), nullptr);
    // The summary buffer is handed from call to call and freed by the caller with free. A bad
    // index returns 0 and leaves an empty string, not a null pointer.
    char* summary = nullptr;
    EXPECT_EQ(FormatContextCertificateSummary(&summary, context, 0), 1);
    // rfind with position 0 tests for a prefix, since the validity dates after it change from run
    // to run.
    EXPECT_EQ(std::string(summary).rfind("/CN=Test CA/valid=", 0), 0u) << summary;
    EXPECT_EQ(FormatContextCertificateSummary(&summary, context, 5), 0);
    EXPECT_STREQ(summary, "");
    free(summary);
    SSL_CTX_free(context);

    // A key stream in place of the certificate, or a key of another one.
    CMyStreamStaticBuffer onlyKey(key.data(), key.size());
    // New streams are made for each attempt, because the first pair has already been read.
    CMyStreamStaticBuffer keyAgain(key.data(), key.size());
    EXPECT_EQ(CreateSslServerContext(&onlyKey, &keyAgain), nullptr);
    const std::string other = tlstest::ReadFile(pki / "other.key");
    // The certificate itself is good here; the context is refused because the key does not belong
    // to it.
    CMyStreamStaticBuffer leaf(chain.data(), chain.size());
    CMyStreamStaticBuffer otherKey(other.data(), other.size());
    EXPECT_EQ(CreateSslServerContext(&leaf, &otherKey), nullptr);
    ERR_clear_error();
}

}  // namespace
