// PKCS#12 listings of containers the openssl command made, checked against
// the command's own listing and read back with it.

#include "net/tls/Pkcs12Dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "tests/net/TlsTestPeers.h"

using tlstest::Pki;
using tlstest::ReadFile;
using tlstest::Sh;

namespace {

std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The listing of file with the options, or "FAILED".
std::string Dump(const std::string& file, const char* pass, const char* outPass, unsigned options) {
    const std::string data = ReadFile(file);
    CMyStreamStaticBuffer in(data.data(), data.size());
    CMyStreamBuf out(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (PrintPkcs12(&in, &out, pass, outPass, options) != 0) return "FAILED";
    std::string text;
    const u8* bytes = nullptr;
    void* block = nullptr;
    const u64 n = out.GetRange(0, &bytes, out.GetSize(), &block);
    text.assign(reinterpret_cast<const char*>(bytes), n);
    free(block);
    return text;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
    return count;
}

struct Containers {
    std::string d;
    bool ok = false;
    Containers() {
        const Pki& pki = Pki::Get();
        d = pki.dir.path;
        ok = pki.ok && Sh("cd '" + d + "' && openssl pkcs12 -export -in server.crt -inkey server.key -certfile ca.crt "
                          "-name 'gateway key' -passout pass:inpw -out dump.p12 && "
                          "openssl pkcs12 -export -in server.crt -inkey server.key -certfile ca.crt -keypbe NONE "
                          "-certpbe NONE -passout pass:inpw -out plain.p12 && "
                          "openssl pkcs12 -export -legacy -in server.crt -inkey server.key -certfile ca.crt "
                          "-passout pass:inpw -out legacy.p12") == 0;
    }
    std::string operator/(const std::string& name) const { return d + "/" + name; }
};

TEST(Pkcs12Dump, ListsBagsLikeOpenSslAndKeysReadBack) {
    static Containers c;
    ASSERT_TRUE(c.ok);
    const std::string full = Dump(c / "dump.p12", "inpw", "outpw", kPkcs12Info);
    const std::string reference = Shell("openssl pkcs12 -in '" + (c / "dump.p12") + "' -passin pass:inpw -info -nokeys");

    // The attribute lines are those of the openssl command.
    const size_t keyId = reference.find("    localKeyID: ");
    ASSERT_NE(keyId, std::string::npos) << reference;
    const std::string keyIdLine = reference.substr(keyId, reference.find('\n', keyId) + 1 - keyId);
    EXPECT_EQ(Count(full, keyIdLine), 2u) << full;  // on the key bag and on its certificate
    EXPECT_EQ(Count(full, "    friendlyName: gateway key\n"), 2u) << full;
    EXPECT_EQ(Count(full, "Bag Attributes: <No Attributes>\n"), 1u) << full;  // the CA's certificate bag
    EXPECT_EQ(Count(full, "Key Attributes: <No Attributes>\n"), 1u) << full;
    EXPECT_NE(full.find("Shrouded Keybag: PBES2, Iteration 2048\n"), std::string::npos) << full;
    EXPECT_EQ(Count(full, "Certificate bag\n"), 2u);
    EXPECT_NE(full.find("subject=/CN=localhost\nissuer=/CN=Test CA\n-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_NE(full.find("subject=/CN=Test CA\nissuer=/CN=Test CA\n-----BEGIN CERTIFICATE-----"), std::string::npos);

    // The key block opens with the output pass phrase and is the container's key.
    tlstest::WriteFile(c / "dumped.pem", full);
    EXPECT_EQ(Shell("openssl pkey -in '" + (c / "dumped.pem") + "' -passin pass:outpw -pubout"),
              Shell("openssl pkey -in '" + (c / "server.key") + "' -pubout"));
    EXPECT_NE(Shell("openssl pkey -in '" + (c / "dumped.pem") + "' -passin pass:wrong -noout"), "");

    // Without an output pass phrase the key is under the empty text.
    tlstest::WriteFile(c / "dumped.pem", Dump(c / "dump.p12", "inpw", nullptr, 0));
    EXPECT_EQ(Shell("openssl pkey -in '" + (c / "dumped.pem") + "' -passin pass: -pubout"),
              Shell("openssl pkey -in '" + (c / "server.key") + "' -pubout"));

    EXPECT_EQ(Dump(c / "dump.p12", "wrong", nullptr, 0), "FAILED");
    EXPECT_EQ(Dump(c / "server.crt", "inpw", nullptr, 0), "FAILED");
}

TEST(Pkcs12Dump, OptionBitsSelectWhatIsListed) {
    static Containers c;
    ASSERT_TRUE(c.ok);
    struct Case {
        const char* file;
        unsigned options;
        size_t keys, certificates, dashes;
        const char* present;
    } cases[] = {
        {"dump.p12", 0, 1, 2, 0, "Bag Attributes\n"},
        {"dump.p12", kPkcs12NoKeys, 0, 2, 0, "subject=/CN=localhost"},
        {"dump.p12", kPkcs12NoCertificates, 1, 0, 0, "Key Attributes"},
        {"dump.p12", kPkcs12SkipCertsWithoutKeyId, 1, 1, 0, "subject=/CN=localhost"},
        {"dump.p12", kPkcs12SkipCertsWithKeyId, 1, 1, 0, "subject=/CN=Test CA"},
        {"dump.p12", kPkcs12NoPem, 0, 0, 3, "-------------\n"},
        {"plain.p12", kPkcs12Info, 1, 2, 0, "Key bag\n"},  // unencrypted key bag and certificates
        // RC2-40 certificate bags beside a 3DES key bag
        {"legacy.p12", kPkcs12Info, 1, 2, 0, "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC"},
    };
    for (const Case& k : cases) {
        const std::string text = Dump(c / k.file, "inpw", "x", k.options);
        EXPECT_EQ(Count(text, "-----BEGIN ENCRYPTED PRIVATE KEY-----"), k.keys) << k.options << "\n" << text;
        EXPECT_EQ(Count(text, "-----BEGIN CERTIFICATE-----"), k.certificates) << k.options;
        EXPECT_EQ(Count(text, "-------------\n"), k.dashes) << k.options;
        EXPECT_NE(text.find(k.present), std::string::npos) << k.options << "\n" << text;
        EXPECT_EQ(text.find("Certificate bag\n") != std::string::npos, (k.options & kPkcs12Info) != 0) << k.options;
    }
}

}  // namespace
