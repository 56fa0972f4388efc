#include "net/tls/LegacyPkcs12.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <pthread.h>

namespace {

// Built once, kept for the life of the process: keys and certificates read
// in it may still point at it.
OSSL_LIB_CTX* g_legacyContext = nullptr;
pthread_once_t g_legacyOnce = PTHREAD_ONCE_INIT;

void MakeLegacyContext() {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (context == nullptr) return;
    if (OSSL_PROVIDER_load(context, "default") == nullptr || OSSL_PROVIDER_load(context, "legacy") == nullptr) {
        OSSL_LIB_CTX_free(context);
        return;
    }
    g_legacyContext = context;
}

}  // namespace

LegacyPkcs12Scope::LegacyPkcs12Scope() {
    pthread_once(&g_legacyOnce, MakeLegacyContext);
    if (g_legacyContext == nullptr) return;
    m_previous = OSSL_LIB_CTX_set0_default(g_legacyContext);
    m_active = m_previous != nullptr;
}

LegacyPkcs12Scope::~LegacyPkcs12Scope() {
    if (m_active) OSSL_LIB_CTX_set0_default(m_previous);
}
