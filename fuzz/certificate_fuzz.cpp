// libFuzzer target: certificate, bundle and PKCS#12 files as the
// administrator or a peer hands them over. Byte 0 picks the reader: bits
// 0-2 the bundle's encoding (DER, PEM, Netscape sequence, PKCS#12, PKCS#7;
// the pass phrase is "fuzz"), bit 3 the PKCS#12 listing instead, bit 4 the
// single certificate and key loaders. The rest is the file.
//
// Checks: a bundle that loads has a certificate; when it has a key, the key
// belongs to it; saved as PEM and loaded again it gives the same
// certificate, chain and key presence; a key loads by the check exactly when
// it loads by the loader.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "core/strings/FString.h"
#include "net/tls/CertificateBundle.h"
#include "net/tls/CertificateLoad.h"
#include "net/tls/Pkcs12Dump.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

namespace {

constexpr const char* kPassphrase = "fuzz";
const int kCodes[8] = {kCertDer, kCertPem, kCertNetscape, kCertPkcs12, kCertPkcs7, kCertDer, kCertPem, kCertPkcs12};

void CheckBundle(const uint8_t* data, size_t size, int code) {
    CMyStreamStaticBuffer input(data, size);
    CertificateBundle bundle;
    if (!bundle.LoadFromStream(&input, code, kPassphrase)) {
        if (bundle.Certificate() != nullptr || bundle.PrivateKey() != nullptr || bundle.ChainCount() != 0) abort();
        return;
    }
    if (bundle.Certificate() == nullptr) abort();
    if (bundle.PrivateKey() != nullptr && !bundle.KeyMatches()) abort();
    FString_G chain;
    bundle.ChainText(&chain, nullptr);

    CMyStreamBuf saved(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (!bundle.Save(&saved, kCertPem, nullptr)) abort();
    // What the save wrote may be shorter than a load takes.
    if (saved.GetSize() < CertificateBundle::kMinLoadSize) return;
    saved.Seek(0, 0);
    CertificateBundle again;
    if (!again.LoadFromStream(&saved, kCertPem, nullptr)) abort();
    if (X509_cmp(bundle.Certificate(), again.Certificate()) != 0) abort();
    if (again.ChainCount() != bundle.ChainCount()) abort();
    if ((again.PrivateKey() != nullptr) != (bundle.PrivateKey() != nullptr)) abort();
}

void CheckListing(const uint8_t* data, size_t size) {
    CMyStreamStaticBuffer input(data, size);
    CMyStreamBuf output(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (PrintPkcs12(&input, &output, kPassphrase, "out", kPkcs12Info) != 0) return;
    const u64 length = output.GetSize();
    output.Seek(0, 0);
    char* text = static_cast<char*>(malloc(length + 1));
    if (text == nullptr) return;
    if (output.Read(text, static_cast<u32>(length)) != length) abort();
    free(text);
}

void CheckLoaders(const uint8_t* data, size_t size, int code) {
    CMyStreamStaticBuffer input(data, size);
    X509* certificate = LoadCertificateFromStream(&input, code, kPassphrase);
    input.Seek(0, 0);
    EVP_PKEY* key = LoadPrivateKeyFromStream(&input, code, kPassphrase);
    input.Seek(0, 0);
    EVP_PKEY* publicKey = LoadPublicKeyFromStream(&input, code, kPassphrase);
    input.Seek(0, 0);
    const int check = CheckPrivateKey(&input, code, kPassphrase);
    if ((check == 0) != (key != nullptr)) abort();
    X509_free(certificate);
    EVP_PKEY_free(key);
    EVP_PKEY_free(publicKey);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > CertificateBundle::kMaxLoadSize) return 0;
    const u8 flags = data[0];
    ++data;
    --size;
    const int code = kCodes[flags & 7];
    if ((flags & 8) != 0)
        CheckListing(data, size);
    else if ((flags & 16) != 0)
        CheckLoaders(data, size, code);
    else
        CheckBundle(data, size, code);
    ERR_clear_error();
    return 0;
}
