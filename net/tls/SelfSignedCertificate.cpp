/*
 * Makes an RSA key and a certificate signed with it, stores both as PEM files, and later tells
 * when such a certificate is due for replacement. WriteSelfSignedPair builds both objects in
 * memory first, writes each to a temporary file through WritePrivateFile and renames the two at
 * the end, so the steps before the renames leave an existing pair alone. SelfSignedNeedsRenewal
 * recognises a certificate by its organisation, so it can report just those pairs that were
 * written with kSelfSignedOrganisation.
 */
#include "net/tls/SelfSignedCertificate.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <strings.h>

#include <cstring>

#include "core/strings/FString.h"

// Changing this text makes SelfSignedNeedsRenewal return false for certificates already made with
// the old one, however near their end is.
const char kSelfSignedOrganisation[] = "Vigilox";

namespace {

EVP_PKEY* GenerateKey() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* key = nullptr;
    if (context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(context, 2048) == 1)
        EVP_PKEY_keygen(context, &key);  // public exponent 65537 by default
    EVP_PKEY_CTX_free(context);
    return key;
}

bool AddExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // Issuer and subject are the same certificate. The "hash" value of the key identifier is
    // computed from this subject's public key, so the key must be set before that extension is
    // added.
    X509V3_set_ctx(&v3, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (extension == nullptr) return false;
    const bool ok = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

X509* MakeCertificate(EVP_PKEY* key, const char* country, const char* organisation, const char* commonName) {
    X509* certificate = X509_new();
    if (certificate == nullptr) return nullptr;
    bool ok = X509_set_version(certificate, X509_VERSION_3) == 1;
    // Serial: seconds since 1970 less twenty years, so that every renewal
    // gets a larger one; random bits below keep two made in one second apart.
    long serial = static_cast<long>(time(nullptr)) - 630720000L;
    // A clock set before late 1989 would give zero or less, and a serial number has to be
    // positive.
    if (serial <= 0) serial = 1;
    BIGNUM* number = BN_new();
    // At time 1800000000 the upper part is 1800000000 - 630720000 = 1169280000, shifted left by 32
    // bits. The noise is below 2^32, so adding it cannot carry into that part and the order by
    // time holds.
    ok = ok && number != nullptr && BN_set_word(number, static_cast<BN_ULONG>(serial)) == 1 &&
         BN_lshift(number, number, 32) == 1;
    BIGNUM* noise = ok ? BN_new() : nullptr;
    ok = ok && noise != nullptr && BN_rand(noise, 32, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
         BN_add(number, number, noise) == 1 &&
         BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(noise);
    BN_free(number);
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(certificate), 0) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(certificate), static_cast<long>(kSelfSignedValidDays) * 86400L) != nullptr &&
         X509_set_pubkey(certificate, key) == 1;
    X509_NAME* name = X509_get_subject_name(certificate);
    // The library holds C to exactly two characters and O and CN to 64 at most; a value outside
    // these limits fails the whole certificate. The issuer is a copy of the subject, so it is set
    // after the last entry.
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const u8*>(country), -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const u8*>(organisation), -1, -1, 0) ==
             1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const u8*>(commonName), -1, -1, 0) ==
             1 &&
         X509_set_issuer_name(certificate, name) == 1;
    FString_G altName;
    altName.SetCStr("DNS:");
    altName.AppendCString(commonName);
    if (strcasecmp(commonName, "localhost") == 0) altName.AppendCString(",IP:127.0.0.1");
    ok = ok && AddExtension(certificate, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(certificate, NID_ext_key_usage, "serverAuth") &&
         AddExtension(certificate, NID_subject_key_identifier, "hash") &&
         AddExtension(certificate, NID_subject_alt_name, altName.CStr()) &&
         X509_sign(certificate, key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(certificate);
        return nullptr;
    }
    return certificate;
}

bool WriteAll(int fd, const char* data, long length) {
    while (length > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t n = write(fd, data, static_cast<size_t>(length));
        if (n <= 0) return false;
        data += n;
        length -= n;
    }
    return true;
}

// Creates path anew with mode 0600 (a stale file of an earlier attempt is
// removed first; O_EXCL then refuses anything that appears meanwhile) and
// writes the PEM text that write puts into a memory BIO.
template <class F>
bool WritePrivateFile(const char* path, F&& write) {
    BIO* memory = BIO_new(BIO_s_mem());
    if (memory == nullptr) return false;
    bool ok = write(memory);
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory, &data);
    if (ok) {
        unlink(path);
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        ok = fd >= 0;
        if (ok) {
            // fsync puts the content on disk before the caller renames the file over the old one.
            ok = WriteAll(fd, data, length) && fsync(fd) == 0;
            // close stands first in the expression so that the descriptor is closed even after a
            // failed write.
            ok = close(fd) == 0 && ok;
            if (!ok) unlink(path);
        }
    }
    // The buffer may hold the private key in plain text and belongs to the BIO, so it is wiped
    // before BIO_free.
    OPENSSL_cleanse(data, static_cast<size_t>(length > 0 ? length : 0));
    BIO_free(memory);
    return ok;
}

}  // namespace

bool WriteSelfSignedPair(const char* basePath, const char* country, const char* organisation,
                         const char* commonName) {
    EVP_PKEY* key = GenerateKey();
    X509* certificate = key != nullptr ? MakeCertificate(key, country, organisation, commonName) : nullptr;
    bool ok = certificate != nullptr;
    // The temporary names lie beside the final ones, as in web.key.new and web.key, so that rename
    // stays within one directory and replaces the old file in a single step.
    FString_G keyPath, certificatePath, keyTemp, certificateTemp;
    keyPath.SetCStr(basePath);
    keyPath.AppendCString(".key");
    certificatePath.SetCStr(basePath);
    certificatePath.AppendCString(".crt");
    keyTemp.SetCStr(keyPath.CStr());
    keyTemp.AppendCString(".new");
    certificateTemp.SetCStr(certificatePath.CStr());
    certificateTemp.AppendCString(".new");
    ok = ok && WritePrivateFile(keyTemp.CStr(), [key](BIO* bio) {
             return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
         });
    ok = ok && WritePrivateFile(certificateTemp.CStr(),
                                [certificate](BIO* bio) { return PEM_write_bio_X509(bio, certificate) == 1; });
    // The key first: a crash between the renames leaves a new key with the
    // old certificate, which the next load refuses as a pair and renews.
    ok = ok && rename(keyTemp.CStr(), keyPath.CStr()) == 0 && rename(certificateTemp.CStr(), certificatePath.CStr()) == 0;
    if (!ok) {
        unlink(keyTemp.CStr());
        unlink(certificateTemp.CStr());
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
    return ok;
}

bool SelfSignedNeedsRenewal(X509* certificate) {
    if (certificate == nullptr) return false;
    if (X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) != 0) return false;
    char organisation[64];
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_organizationName, organisation,
                                  sizeof organisation) < 0 ||
        strcmp(organisation, kSelfSignedOrganisation) != 0)
        return false;
    const time_t limit = time(nullptr) + static_cast<time_t>(kSelfSignedRenewDays) * 86400;
    // X509_cmp_time gives -1 for an end at or before the limit, 1 for a later one and 0 for a time
    // it cannot read, which counts as due here. With 365 days of validity and 30 of margin the
    // answer turns true 335 days after issue.
    time_t at = limit;
    return X509_cmp_time(X509_get0_notAfter(certificate), &at) <= 0;
}
