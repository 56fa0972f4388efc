// Certificate bundles: loads of files the openssl command made, saves read
// back by the openssl command, PKCS#7 signers and server contexts.

#include "net/tls/CertificateBundle.h"

#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include <gtest/gtest.h>

#include <string>

#include "core/strings/FString.h"
#include "net/tls/CertificateLoad.h"
#include "net/tls/SslContexts.h"
#include "net/tls/SslStreamBio.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "tests/net/TlsTestPeers.h"

using tlstest::Pki;
using tlstest::ReadFile;
using tlstest::Sh;

namespace {

// Files next to the shared PKI: an RSA leaf (its DER form is above the
// 512-byte floor) signed by the CA, and containers of it.
struct BundleFiles {
    // Directory of the shared PKI. The files made here land beside its own, and later tests add
    // rsa_pair.pem and saved.out to it.
    std::string d;
    bool ok = false;
    BundleFiles() {
        const Pki& pki = Pki::Get();
        d = pki.dir.path;
        // pki.ok is tested first, so no command runs on a PKI that was not made. The commands are
        // joined with &&, so one failure makes the result nonzero and leaves ok false; the tests
        // assert ok before they touch a file.
        ok = pki.ok &&
             Sh("cd '" + d + "' && openssl req -newkey rsa:3072 -nodes -keyout rsa.key -out rsa.csr -subj '/CN=rsa leaf' "
                ">/dev/null 2>&1 && openssl x509 -req -in rsa.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out rsa.crt "
                "-days 2 >/dev/null 2>&1 && openssl x509 -in rsa.crt -outform DER -out rsa.der && "
                "openssl x509 -in server.crt -outform DER -out small.der && "
                "cat rsa.crt rsa.key ca.crt self.crt > rsa_full.pem && cat rsa.crt other.key > rsa_wrong.pem && "
                "openssl pkcs12 -export -in rsa.crt -inkey rsa.key -certfile ca.crt -passout pass:p12pw -out rsa.p12 && "
                "openssl crl2pkcs7 -nocrl -certfile rsa.crt -certfile ca.crt -outform DER -out rsa.p7b && "
                "echo signed > msg.txt && openssl smime -sign -binary -in msg.txt -signer rsa.crt -inkey rsa.key "
                "-certfile ca.crt -outform DER -out signed.p7 && openssl smime -sign -binary -nocerts -in msg.txt "
                "-signer rsa.crt -inkey rsa.key -outform DER -out nocerts.p7") == 0;
    }
    // Joins without quoting: f / "rsa.der" is d + "/rsa.der". Callers that pass the path to a
    // shell put single quotes around it.
    std::string operator/(const std::string& name) const { return d + "/" + name; }
    static const BundleFiles& Get() {
        // The function's static object makes the openssl commands run once per process, at the
        // first call; later tests share the files and the same ok.
        static BundleFiles files;
        return files;
    }
};

std::string CertificateBundleSubject(X509* certificate) {
    // X509_NAME_oneline writes the slash form, such as "/CN=rsa leaf", cut to fit the buffer with
    // its terminator. The name belongs to the certificate, so nothing is freed here.
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
    return text;
}

bool LoadFile(CertificateBundle* bundle, const std::string& path, int code, const char* passphrase) {
    // Declared before the stream and so destroyed after it: the bytes stay valid for the whole
    // load, even if the stream only points at them.
    const std::string data = ReadFile(path);
    CMyStreamStaticBuffer stream(data.data(), data.size());
    return bundle->LoadFromStream(&stream, code, passphrase);
}

std::string Content(CMyStreamBuf* stream) {
    std::string out;
    const u64 size = stream->GetSize();
    const u8* data = nullptr;
    // Starts null, so the free below does nothing when GetRange hands out no block. The bytes are
    // copied into out before that free, because data may point into the block.
    void* block = nullptr;
    const u64 n = stream->GetRange(0, &data, size, &block);
    out.assign(reinterpret_cast<const char*>(data), n);
    free(block);
    return out;
}

// Runs an openssl command on a saved file; returns its output.
std::string OpenSsl(const std::string& arguments) {
    std::string out;
    // The redirect puts error messages into the returned text, which lets a test look for "verify
    // error". When the arguments hold a pipe, it applies to the last command only. The exit status
    // is dropped, so callers judge by the text alone.
    FILE* pipe = popen(("openssl " + arguments + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

TEST(CertificateBundle, LoadsEachEncodingAndRefusesShortOrMismatched) {
    const BundleFiles& f = BundleFiles::Get();
    ASSERT_TRUE(f.ok);
    struct Case {
        const char* file;
        int code;
        const char* passphrase;
        bool loads, key;
        // Certificates besides the bundle's own: rsa_full.pem holds rsa.crt, ca.crt and self.crt,
        // which gives 2.
        int chain;
    } cases[] = {
        {"rsa.der", kCertDer, nullptr, true, false, 0},
        {"small.der", kCertDer, nullptr, false, false, 0},  // an EC certificate of fewer than 512 bytes
        {"rsa_full.pem", kCertPem, nullptr, true, true, 2},
        {"rsa_wrong.pem", kCertPem, nullptr, false, false, 0},  // key of another certificate
        {"rsa.p12", kCertPkcs12, "p12pw", true, true, 1},
        {"rsa.p12", kCertPkcs12, "wrong", false, false, 0},
        {"rsa.p7b", kCertPkcs7, nullptr, true, false, 1},
        {"signed.p7", kCertPkcs7, nullptr, true, false, 1},
        {"rsa.crt", 2, nullptr, false, false, 0},  // unknown code
    };
    // Keeps the small.der row meaningful: it must fail because of its size, so the file has to be
    // below the floor.
    ASSERT_LT(ReadFile(f / "small.der").size(), CertificateBundle::kMinLoadSize);
    for (const Case& c : cases) {
        // A new bundle for each row, so a refused load is not judged by what an earlier row left
        // behind.
        CertificateBundle bundle;
        EXPECT_EQ(LoadFile(&bundle, f / c.file, c.code, c.passphrase), c.loads) << c.file << " " << c.code;
        EXPECT_EQ(bundle.Certificate() != nullptr, c.loads) << c.file;
        EXPECT_EQ(bundle.PrivateKey() != nullptr, c.key) << c.file;
        EXPECT_EQ(bundle.ChainCount(), c.chain) << c.file;
        // The null check is repeated because the expectations above do not end the test, and the
        // subject is read from this pointer.
        if (c.loads && bundle.Certificate() != nullptr) {
            // Signed data keeps its certificates as a DER set, sorted by
            // encoding: the first is the one openssl lists first.
            const std::string first = c.code != kCertPkcs7 ? "subject=CN = rsa leaf"
                                      : OpenSsl("pkcs7 -inform DER -print_certs -noout -in '" + (f / c.file) + "'");
            // Turns the slash form into the command's form: "/CN=rsa leaf" loses its slash, then
            // the "=" at index 2 becomes " = ", giving "CN = rsa leaf". This works for a subject
            // of one field with a two-letter name.
            EXPECT_EQ("subject=" + CertificateBundleSubject(bundle.Certificate()).substr(1).replace(2, 1, " = "),
                      first.substr(0, first.find('\n')))
                << c.file;
        }
        if (c.key) {
            EXPECT_TRUE(bundle.KeyMatches()) << c.file;
        }
        // OpenSSL's error queue belongs to the thread and outlives the bundle, so it is emptied
        // before the next row.
        ERR_clear_error();
    }

    // A PEM of the certificate and its key alone has an empty chain; a failed
    // load empties a bundle loaded before.
    CertificateBundle bundle;
    Sh("cat '" + (f / "rsa.crt") + "' '" + (f / "rsa.key") + "' > '" + (f / "rsa_pair.pem") + "'");
    ASSERT_TRUE(LoadFile(&bundle, f / "rsa_pair.pem", kCertPem, nullptr));
    EXPECT_NE(bundle.PrivateKey(), nullptr);
    EXPECT_EQ(bundle.ChainCount(), 0);
    // With an empty chain even index 0 is out of range, and the answer is null.
    EXPECT_EQ(bundle.ChainCertificate(0), nullptr);
    EXPECT_FALSE(LoadFile(&bundle, f / "rsa_wrong.pem", kCertPem, nullptr));
    EXPECT_EQ(bundle.Certificate(), nullptr);
    EXPECT_EQ(bundle.PrivateKey(), nullptr);
    ERR_clear_error();
}

TEST(CertificateBundle, ChainTextJoinsSubjects) {
    const BundleFiles& f = BundleFiles::Get();
    ASSERT_TRUE(f.ok);
    CertificateBundle bundle;
    ASSERT_TRUE(LoadFile(&bundle, f / "rsa_full.pem", kCertPem, nullptr));
    FString text;
    // Old text makes an append visible: the result has to replace it, here and again in the second
    // call.
    text.AssignCStr("old");
    // A null separator selects " -> ". The bundle's own certificate comes first, then the chain in
    // file order; the last subject, localhost, is that of self.crt.
    bundle.ChainText(&text, nullptr);
    EXPECT_STREQ(text.CStr(), "/CN=rsa leaf -> /CN=Test CA -> /CN=localhost");
    bundle.ChainText(&text, "|");
    EXPECT_STREQ(text.CStr(), "/CN=rsa leaf|/CN=Test CA|/CN=localhost");
}

TEST(CertificateBundle, SavesWhatOpenSslReadsBack) {
    const BundleFiles& f = BundleFiles::Get();
    ASSERT_TRUE(f.ok);
    CertificateBundle bundle;
    ASSERT_TRUE(LoadFile(&bundle, f / "rsa_full.pem", kCertPem, nullptr));
    const std::string out = f / "saved.out";

    // DER: the certificate alone, as openssl writes it; old content is cut.
    CMyStreamBuf der(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    // Longer than the certificate, so a save that only overwrote the start would leave a tail of x
    // and fail the comparison.
    const std::string junk(5000, 'x');
    der.Write(junk.data(), static_cast<u32>(junk.size()));
    ASSERT_TRUE(bundle.Save(&der, kCertDer, nullptr));
    EXPECT_EQ(Content(&der), ReadFile(f / "rsa.der"));

    // PEM: certificate, key, chain in that order.
    CMyStreamBuf pem(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    ASSERT_TRUE(bundle.Save(&pem, kCertPem, nullptr));
    // The same path serves PEM, PKCS#12 and PKCS#7 in turn, so each part must write its file
    // before it runs a command on it.
    tlstest::WriteFile(out, Content(&pem));
    // crl2pkcs7 collects every certificate of the PEM file, and the second command lists them in
    // order. OpenSsl puts "openssl" before the first command only, so the second names it itself.
    EXPECT_EQ(OpenSsl("crl2pkcs7 -nocrl -certfile '" + out + "' | openssl pkcs7 -print_certs -noout"),
              "subject=CN = rsa leaf\nissuer=CN = Test CA\n\nsubject=CN = Test CA\nissuer=CN = Test CA\n\n"
              "subject=CN = localhost\nissuer=CN = localhost\n\n");
    // Comparing the public halves shows that the key is the same without tying the test to one PEM
    // encoding of private keys.
    EXPECT_EQ(OpenSsl("pkey -in '" + out + "' -pubout"), OpenSsl("pkey -in '" + (f / "rsa.key") + "' -pubout"));

    // PKCS#12: openssl opens it with the pass phrase and finds key and chain.
    CMyStreamBuf p12(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    ASSERT_TRUE(bundle.Save(&p12, kCertPkcs12, "s4ve"));
    tlstest::WriteFile(out, Content(&p12));
    // With -nodes the key is printed unencrypted, so the command does not ask for an output pass
    // phrase and wait.
    const std::string info = OpenSsl("pkcs12 -in '" + out + "' -passin pass:s4ve -info -nodes");
    const size_t mac = info.find("MAC: ");
    ASSERT_NE(mac, std::string::npos) << info;
    // Searching for the comma from the MAC line onwards skips the digest's name. The 17 characters
    // include the newline, so a count such as 20480 would not match.
    EXPECT_EQ(info.substr(info.find(',', mac), 17), ", Iteration 2048\n") << info;
    EXPECT_NE(info.find("pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"), std::string::npos) << info;
    EXPECT_NE(info.find("subject=CN = rsa leaf"), std::string::npos) << info;
    EXPECT_NE(info.find("subject=CN = Test CA"), std::string::npos) << info;
    EXPECT_NE(info.find("PRIVATE KEY-----"), std::string::npos) << info;
    EXPECT_NE(OpenSsl("pkcs12 -in '" + out + "' -passin pass:wrong -noout").find("verify error"), std::string::npos);

    // PKCS#7: the certificate and the chain.
    CMyStreamBuf p7(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    ASSERT_TRUE(bundle.Save(&p7, kCertPkcs7, nullptr));
    tlstest::WriteFile(out, Content(&p7));
    // The exact text also fixes the order: the bundle's certificate, then the chain as it was
    // loaded.
    EXPECT_EQ(OpenSsl("pkcs7 -inform DER -in '" + out + "' -print_certs -noout"),
              "subject=CN = rsa leaf\nissuer=CN = Test CA\n\nsubject=CN = Test CA\nissuer=CN = Test CA\n\n"
              "subject=CN = localhost\nissuer=CN = localhost\n\n");

    // PKCS#12 without a key and anything without a certificate write nothing.
    CertificateBundle noKey;
    ASSERT_TRUE(LoadFile(&noKey, f / "rsa.der", kCertDer, nullptr));
    CMyStreamBuf kept(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    // A successful save cuts old content, so a refusal has to come before the stream is touched;
    // these four bytes show whether it did.
    kept.Write("keep", 4);
    EXPECT_FALSE(noKey.Save(&kept, kCertPkcs12, "pw"));
    EXPECT_EQ(Content(&kept), "keep");
    CertificateBundle empty;
    EXPECT_FALSE(empty.Save(&kept, kCertDer, nullptr));
    EXPECT_EQ(Content(&kept), "keep");
    ERR_clear_error();
}

// The caller owns the result and frees it with PKCS7_free; it is null if the bytes do not parse.
// The BIO is freed while the stream it reads is still alive.
PKCS7* ReadPkcs7(const std::string& path) {
    const std::string data = ReadFile(path);
    CMyStreamStaticBuffer stream(data.data(), data.size());
    BIO* bio = NewStreamBio(&stream, kStreamBioRewind);
    PKCS7* p7 = d2i_PKCS7_bio(bio, nullptr);
    BIO_free(bio);
    return p7;
}

TEST(CertificateBundle, TakesThePkcs7SignerOrQueuesTheReason) {
    const BundleFiles& f = BundleFiles::Get();
    ASSERT_TRUE(f.ok);
    PKCS7* signedData = ReadPkcs7(f / "signed.p7");
    PKCS7* noCerts = ReadPkcs7(f / "nocerts.p7");
    PKCS7* degenerate = ReadPkcs7(f / "rsa.p7b");
    // A structure of the plain data type, which has no signers at all.
    PKCS7* data = PKCS7_new();
    ASSERT_TRUE(signedData != nullptr && noCerts != nullptr && degenerate != nullptr && data != nullptr);
    ASSERT_EQ(PKCS7_set_type(data, NID_pkcs7_data), 1);

    CertificateBundle bundle;
    // Empties the queue so that the peek after the successful call sees only errors of that call.
    ERR_clear_error();
    ASSERT_TRUE(bundle.SetFromPkcs7Signer(signedData, 0));
    EXPECT_EQ(CertificateBundleSubject(bundle.Certificate()), "/CN=rsa leaf");
    // signed.p7 carries two certificates. The signer's becomes the bundle's own, and only the CA's
    // is left for the chain.
    ASSERT_EQ(bundle.ChainCount(), 1);
    EXPECT_EQ(CertificateBundleSubject(bundle.ChainCertificate(0)), "/CN=Test CA");
    EXPECT_EQ(ERR_peek_error(), 0u);

    // signed.p7 has one signer, so indexes 1 and -1 are both outside, and the degenerate rsa.p7b
    // has none, so 0 is too: all three give 142. nocerts.p7 has a signer but was made without
    // certificates, which gives 128.
    struct Case {
        PKCS7* p7;
        int index;
        int reason;
    } cases[] = {{nullptr, 0, 143}, {data, 0, 113}, {signedData, 1, 142}, {signedData, -1, 142},
                 {degenerate, 0, 142}, {noCerts, 0, 128}};
    for (const Case& c : cases) {
        ERR_clear_error();
        EXPECT_FALSE(bundle.SetFromPkcs7Signer(c.p7, c.index)) << c.reason;
        // On the first pass the bundle still holds the signer taken above, so null here shows that
        // a refusal empties it.
        EXPECT_EQ(bundle.Certificate(), nullptr);
        // Takes the oldest entry of the queue, so the expected reason has to be the first one
        // queued. The library and the reason are both packed into this one value.
        const unsigned long e = ERR_get_error();
        EXPECT_EQ(ERR_GET_LIB(e), ERR_LIB_PKCS7) << c.reason;
        EXPECT_EQ(ERR_GET_REASON(e), c.reason);
    }
    PKCS7_free(signedData);
    PKCS7_free(noCerts);
    PKCS7_free(degenerate);
    PKCS7_free(data);
}

TEST(CertificateBundle, SetCopiesAndServerContextKeepsItsOwnReferences) {
    const BundleFiles& f = BundleFiles::Get();
    ASSERT_TRUE(f.ok);
    CertificateBundle source;
    ASSERT_TRUE(LoadFile(&source, f / "rsa_full.pem", kCertPem, nullptr));

    // Set without a certificate: the list's first becomes it.
    CertificateBundle copy;
    // The source chain is the CA and self.crt. The first moves up to be the certificate, which
    // leaves 1 in the chain.
    copy.Set(nullptr, source.Chain());
    EXPECT_EQ(CertificateBundleSubject(copy.Certificate()), "/CN=Test CA");
    EXPECT_EQ(copy.ChainCount(), 1);
    // Set replaces what the bundle held: the chain count is 2, not 1 plus 2.
    copy.Set(source.Certificate(), source.Chain());
    EXPECT_EQ(CertificateBundleSubject(copy.Certificate()), "/CN=rsa leaf");
    EXPECT_EQ(copy.ChainCount(), 2);
    EXPECT_EQ(copy.CreateServerContext(), nullptr);  // no key

    SSL_CTX* context = source.CreateServerContext();
    ASSERT_NE(context, nullptr);
    source.Clear();  // the context keeps its certificates alive
    // Index -1 selects the context's own certificate, and indexes from 0 select its chain, so 1 is
    // self.crt with the subject localhost.
    EXPECT_EQ(CertificateBundleSubject(GetContextCertificate(context, -1)), "/CN=rsa leaf");
    ASSERT_NE(GetContextCertificate(context, 1), nullptr);
    EXPECT_EQ(CertificateBundleSubject(GetContextCertificate(context, 1)), "/CN=localhost");
    SSL_CTX_free(context);
}

}  // namespace
