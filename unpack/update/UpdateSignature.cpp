// Ed25519 through libcrypto's one-shot EVP_DigestSign / EVP_DigestVerify
// (Ed25519 signs the message itself, so the whole file is held in memory).

#include "unpack/update/UpdateSignature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "streams/stream/ReplaceFileWith.h"
#include "streams/stream/CMyStream.h"

namespace {

// Key files are small; anything larger is no key.
constexpr u64 kKeyFileLimit = 65536;

EVP_PKEY* LoadKey(const char* path, bool isPrivate) {
    u8* text = nullptr;
    u64 size = 0;
    if (path == nullptr || !ReadUpdateFile(path, kKeyFileLimit, &text, &size))
        return nullptr;
    EVP_PKEY* key = nullptr;
    BIO* bio = BIO_new_mem_buf(text, static_cast<int>(size));
    if (bio != nullptr) {
        key = isPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                        : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    OPENSSL_cleanse(text, size);
    free(text);
    // Only Ed25519: a key of another type must not admit anything.
    if (key != nullptr && EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return key;
}

// path + ".sig" into a malloc block, or signaturePath copied.
char* SignatureName(const char* dataPath, const char* signaturePath) {
    if (signaturePath != nullptr)
        return strdup(signaturePath);
    size_t length = strlen(dataPath) + strlen(kUpdateSignatureSuffix) + 1;
    char* name = static_cast<char*>(malloc(length));
    if (name != nullptr)
        snprintf(name, length, "%s%s", dataPath, kUpdateSignatureSuffix);
    return name;
}

} // namespace

bool ReadUpdateFile(const char* path, u64 limit, u8** data, u64* size) {
    *data = nullptr;
    *size = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<u64>(st.st_size) <= limit;
    u64 length = ok ? static_cast<u64>(st.st_size) : 0;
    u8* block = ok ? static_cast<u8*>(malloc(length + 1)) : nullptr;
    u64 done = 0;
    while (block != nullptr && done < length) {
        ssize_t got = read(fd, block + done, length - done);
        if (got <= 0)
            break;
        done += static_cast<u64>(got);
    }
    // A file that grew while it was read is not the file that was measured.
    u8 probe;
    ok = block != nullptr && done == length && read(fd, &probe, 1) == 0;
    close(fd);
    if (!ok) {
        free(block);
        return false;
    }
    *data = block;
    *size = length;
    return true;
}

i32 VerifyUpdateSignature(const void* data, u64 size, const void* signature, u32 signatureSize,
                          const char* publicKeyPath) {
    if (signature == nullptr || signatureSize != kUpdateSignatureSize)
        return kUpdateSigNoSignature;
    if (data == nullptr && size != 0)
        return kUpdateSigNoData;
    EVP_PKEY* key = LoadKey(publicKeyPath, false);
    if (key == nullptr)
        return kUpdateSigBadKey;
    i32 rc = kUpdateSigMismatch;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    static const u8 kEmpty = 0;
    if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, static_cast<const u8*>(signature), signatureSize,
                         size != 0 ? static_cast<const u8*>(data) : &kEmpty, size) == 1)
        rc = kUpdateSigOk;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return rc;
}

i32 VerifyUpdateSignatureStream(CMyStream* data, const void* signature, u32 signatureSize,
                                const char* publicKeyPath) {
    u64 size = data->GetSize();
    if (size == CMyStream::kSeekFailed || size > kUpdateSignedFileLimit || data->Seek(0, 0) != 0)
        return kUpdateSigNoData;
    u8* bytes = static_cast<u8*>(malloc(size + 1));
    if (bytes == nullptr)
        return kUpdateSigNoData;
    i32 rc = kUpdateSigNoData;
    if (size == 0 || data->ReadExact(bytes, static_cast<u32>(size)))
        rc = VerifyUpdateSignature(bytes, size, signature, signatureSize, publicKeyPath);
    free(bytes);
    data->Seek(0, 0);
    return rc;
}

i32 VerifyUpdateSignatureFile(const char* dataPath, const char* signaturePath, const char* publicKeyPath) {
    if (dataPath == nullptr)
        return kUpdateSigNoData;
    char* sigName = SignatureName(dataPath, signaturePath);
    u8* signature = nullptr;
    u64 signatureSize = 0;
    bool haveSignature = sigName != nullptr && ReadUpdateFile(sigName, kUpdateSignatureSize, &signature, &signatureSize);
    free(sigName);
    if (!haveSignature)
        return kUpdateSigNoSignature;
    u8* data = nullptr;
    u64 size = 0;
    i32 rc = kUpdateSigNoData;
    if (ReadUpdateFile(dataPath, kUpdateSignedFileLimit, &data, &size))
        rc = VerifyUpdateSignature(data, size, signature, static_cast<u32>(signatureSize), publicKeyPath);
    free(data);
    free(signature);
    return rc;
}

i32 SignUpdateData(const void* data, u64 size, const char* privateKeyPath, u8* signature) {
    EVP_PKEY* key = LoadKey(privateKeyPath, true);
    if (key == nullptr)
        return kUpdateSigBadKey;
    static const u8 kEmpty = 0;
    size_t length = kUpdateSignatureSize;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(ctx, signature, &length, size != 0 ? static_cast<const u8*>(data) : &kEmpty, size) == 1 &&
              length == kUpdateSignatureSize;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok ? kUpdateSigOk : kUpdateSigBadKey;
}

i32 SignUpdateFile(const char* dataPath, const char* privateKeyPath, const char* signaturePath) {
    u8* data = nullptr;
    u64 size = 0;
    if (dataPath == nullptr || !ReadUpdateFile(dataPath, kUpdateSignedFileLimit, &data, &size))
        return kUpdateSigNoData;
    u8 signature[kUpdateSignatureSize];
    i32 rc = SignUpdateData(data, size, privateKeyPath, signature);
    free(data);
    if (rc != kUpdateSigOk)
        return rc;
    char* sigName = SignatureName(dataPath, signaturePath);
    if (sigName == nullptr)
        return kUpdateSigWriteError;
    bool ok = ReplaceFileWith(sigName, 0644, [&signature](CMyStream* out) {
        return out->Write(signature, sizeof signature) == sizeof signature;
    });
    rc = ok ? kUpdateSigOk : kUpdateSigWriteError;
    free(sigName);
    return rc;
}
