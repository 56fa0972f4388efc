#pragma once
// CCertificateStore: the server identities of the service, one TLS server
// context per certificate pair in the certs/ directory of the configuration
// directory, found by name (case ignored). Every configuration load builds
// a fresh store in its snapshot; afterwards the store is only read, by any
// number of threads, and it dies with the snapshot.
//
// Files: name + ".key" (PEM private key, unencrypted) with name + ".crt",
// ".cert" or ".cer" (PEM certificate, optionally followed by its chain).
// The "webapi" identity is made (self-signed) when missing and renewed when
// the one this system made is about to expire. The identities of the
// administration services ("webapi", "remotemanager") offer forward-secret
// AEAD suites only (RestrictToForwardSecretAead).

#include <openssl/ssl.h>

#include "core/containers/CMyHashTable.h"
#include "core/strings/FString.h"

class CCertificateStore : public CMyHashTable {
public:
    // Empty: no default, no web API context.
    CCertificateStore();
    // Frees every stored context.
    ~CCertificateStore() override;

    // null: the default context; else the context stored under name (case
    // ignored), null when absent. Valid while the store lives.
    SSL_CTX* Find(const char* name) const;
    // Loads the pair of name from the certs/ directory and stores its context
    // (replacing one of the same name). The entry, or null when the files
    // are missing or the library refuses them.
    Entry* LoadCertificate(const char* name);
    // Fills the table from configDirectory + "certs/" (configDirectory ends
    // with "/" or is empty for the working directory), picks the default
    // (the name other than "webapi" that sorts first, case ignored) and the
    // web API context, making the "webapi" pair when there is none.
    void Load(const char* configDirectory);
    // Writes name's key and self-signed certificate into the certs/
    // directory (see WriteSelfSignedPair). True when both were written.
    bool CreateSelfSigned(const char* name, const char* country, const char* organisation, const char* commonName);

    SSL_CTX* GetDefaultContext() const { return m_default; }
    SSL_CTX* GetWebApiContext() const { return m_webApi; }

private:
    // configDirectory + "certs/" + name.
    FString_G BasePath(const char* name) const;

    FString_G m_certsDirectory;
    SSL_CTX* m_default = nullptr;
    SSL_CTX* m_webApi = nullptr;
};
