#pragma once
// Reading PKCS#12 containers whose bags use the algorithms of OpenSSL's
// legacy provider (RC2-40 certificate bags: what "openssl pkcs12 -legacy"
// and most older files hold). A library context of its own carries the
// default and the legacy provider; the scope makes it the calling thread's
// default while a container is read, so that no other use of OpenSSL in the
// process (TLS above all) can reach the legacy algorithms.

typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

class LegacyPkcs12Scope {
public:
    // Switches when the legacy provider could be loaded (once per process).
    LegacyPkcs12Scope();
    // Restores the thread's previous default context.
    ~LegacyPkcs12Scope();
    LegacyPkcs12Scope(const LegacyPkcs12Scope&) = delete;
    LegacyPkcs12Scope& operator=(const LegacyPkcs12Scope&) = delete;

    bool Active() const { return m_active; }

private:
    OSSL_LIB_CTX* m_previous = nullptr;
    bool m_active = false;
};
