#pragma once
// Certificate stores of the TLS library for callers that verify peers or
// certificates themselves: CA certificates from a PEM file and from a hashed
// directory (the library's defaults when none is named).

#include <openssl/x509_vfy.h>

// Adds the file and the directory lookups to store (a new store when null).
// On failure prints "Error loading file %s\n" or "Error loading directory
// %s\n" to standard output and returns null; a store made here is freed, the
// caller's own store stays the caller's. On success the library's error
// queue is cleared and the store returned.
X509_STORE* CreateTrustStore(X509_STORE* store, const char* caFile, const char* caDirectory);

// One lookup each (path null: the library's default); true on success.
bool TrustStoreAddFile(X509_STORE* store, const char* path);
bool TrustStoreAddDirectory(X509_STORE* store, const char* path);

X509_STORE* NewTrustStore();
// Frees the store and returns a new, empty one.
X509_STORE* ResetTrustStore(X509_STORE* store);
void FreeTrustStore(X509_STORE* store);

// The number of objects in a store's object list, and the certificate of
// entry index (null when it is not a certificate or out of range).
int TrustObjectCount(STACK_OF(X509_OBJECT)* objects);
X509* TrustObjectCertificate(STACK_OF(X509_OBJECT)* objects, int index);
