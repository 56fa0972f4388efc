/*
 * Verifies an Ed25519 signature kept in a file of its own, over a whole data file or a block in
 * memory. The file variant reads the signature, maps the data and passes both to the memory
 * variant, which loads the public key anew for each call. Separate codes tell a missing key,
 * signature or data file from a signature that does not match.
 */
#include "updater/UpdateSignature.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

// Returns null for a file that is no PEM public key and for any key type but Ed25519. The caller
// frees the key.
EVP_PKEY* LoadPublicKey(const char* keyPath) {
    FILE* file = fopen(keyPath, "rb");
    if (file == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
    fclose(file);
    if (key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return key;
}

// Reads exactly the signature: a file of any other length is refused.
bool ReadSignature(const char* sigPath, u8* out) {
    int fd = open(sigPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One byte more than needed, so that a longer file shows up as a length that doesn't match.
    u8 extra[kUpdateSignatureSize + 1];
    const ssize_t n = read(fd, extra, sizeof extra);
    close(fd);
    if (n != static_cast<ssize_t>(kUpdateSignatureSize)) return false;
    for (u32 i = 0; i < kUpdateSignatureSize; i++) out[i] = extra[i];
    return true;
}

} // namespace

i32 VerifyUpdateSignatureData(const void* data, u64 length, const u8* signature, const char* keyPath) {
    EVP_PKEY* key = LoadPublicKey(keyPath);
    if (key == nullptr) return kSignatureNoKey;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    i32 rc = kSignatureBad;
    // Ed25519 takes no separate digest, hence the null, and needs the whole message in one call.
    // Only 1 means success: errors can give negative values, which a plain truth test would
    // accept.
    if (context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(context, signature, kUpdateSignatureSize, static_cast<const u8*>(data), length) == 1)
        rc = kSignatureOk;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return rc;
}

i32 VerifyUpdateSignature(const char* dataPath, const char* sigPath, const char* keyPath) {
    u8 signature[kUpdateSignatureSize];
    if (!ReadSignature(sigPath, signature)) return kSignatureNoSignature;
    int fd = open(dataPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kSignatureNoData;
    struct stat info;
    // Only a regular file has a size that can be relied on for the mapping.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return kSignatureNoData;
    }
    const u64 length = static_cast<u64>(info.st_size);
    // mmap refuses a length of 0, so an empty file is verified through this valid pointer instead.
    static const u8 kEmpty[1] = {0};
    const void* data = kEmpty;
    if (length != 0) {
        data = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            close(fd);
            return kSignatureNoData;
        }
    }
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    const i32 rc = VerifyUpdateSignatureData(data, length, signature, keyPath);
    if (length != 0) munmap(const_cast<void*>(data), length);
    return rc;
}
