/*
 * Builds and manages OpenSSL certificate stores. CreateTrustStore attaches a CA file first and a
 * CA directory second, stopping at the first failure; the remaining functions handle a store's
 * lifetime and read its object list.
 */
#include "net/tls/TrustStore.h"

#include <openssl/err.h>

#include <cstdio>

bool TrustStoreAddFile(X509_STORE* store, const char* path) {
    if (store == nullptr) return false;
    // The store owns the lookup and returns the existing one when this kind was added before, so
    // it is not freed here.
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (lookup == nullptr) return false;
    return path != nullptr ? X509_LOOKUP_load_file(lookup, path, X509_FILETYPE_PEM) == 1
                           : X509_LOOKUP_load_file(lookup, nullptr, X509_FILETYPE_DEFAULT) == 1;
}

bool TrustStoreAddDirectory(X509_STORE* store, const char* path) {
    if (store == nullptr) return false;
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup == nullptr) return false;
    // This only registers the directory. Certificates are looked up by subject hash during
    // verification, so success does not prove that any are there.
    return path != nullptr ? X509_LOOKUP_add_dir(lookup, path, X509_FILETYPE_PEM) == 1
                           : X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT) == 1;
}

X509_STORE* CreateTrustStore(X509_STORE* store, const char* caFile, const char* caDirectory) {
    X509_STORE* made = store == nullptr ? X509_STORE_new() : nullptr;
    X509_STORE* target = store != nullptr ? store : made;
    if (target == nullptr) return nullptr;
    const char* failure = nullptr;
    const char* path = nullptr;
    if (!TrustStoreAddFile(target, caFile)) {
        failure = "Error loading file %s\n";
        path = caFile != nullptr ? caFile : X509_get_default_cert_file();
    } else if (!TrustStoreAddDirectory(target, caDirectory)) {
        failure = "Error loading directory %s\n";
        path = caDirectory != nullptr ? caDirectory : X509_get_default_cert_dir();
    }
    if (failure != nullptr) {
        printf(failure, path);
        fflush(stdout);
        // made is null when the caller supplied the store, and freeing null does nothing. The
        // error queue is left filled for the caller.
        X509_STORE_free(made);
        return nullptr;
    }
    ERR_clear_error();
    return target;
}

X509_STORE* NewTrustStore() { return X509_STORE_new(); }

X509_STORE* ResetTrustStore(X509_STORE* store) {
    // The old pointer is given up even when the new allocation fails and null is returned.
    X509_STORE_free(store);
    return X509_STORE_new();
}

void FreeTrustStore(X509_STORE* store) { X509_STORE_free(store); }

int TrustObjectCount(STACK_OF(X509_OBJECT)* objects) {
    return objects != nullptr ? sk_X509_OBJECT_num(objects) : 0;
}

X509* TrustObjectCertificate(STACK_OF(X509_OBJECT)* objects, int index) {
    if (objects == nullptr || index < 0 || index >= sk_X509_OBJECT_num(objects)) return nullptr;
    // The certificate is borrowed from the list: the caller must not free it, and needs
    // X509_up_ref to keep it longer.
    return X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, index));
}
