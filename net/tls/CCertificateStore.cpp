/*
 * Builds the table of TLS server contexts from pairs of certificate and key files. Load lists the
 * directory and gives each name to LoadCertificate, which opens the pair, makes a context and
 * stores it in the hash table. The table owns the contexts; m_default and m_webApi only point at
 * ones it holds. Load also sets the directory that BasePath puts before a name, so it belongs
 * before direct calls of LoadCertificate or CreateSelfSigned.
 */
#include "net/tls/CCertificateStore.h"

#include <strings.h>

#include <cstring>

#include "core/winport/FileFind.h"
#include "net/tls/SelfSignedCertificate.h"
#include "net/tls/SslContexts.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

const char kWebApi[] = "webapi";
// Identities of the administration services (web API, remote manager):
// forward-secret AEAD suites only.
const char* const kAdminIdentities[] = {kWebApi, "remotemanager"};

// Ignores case like the table lookup, so another spelling of the name cannot miss the restriction.
bool IsAdminIdentity(const char* name) {
    for (const char* admin : kAdminIdentities)
        if (strcasecmp(name, admin) == 0) return true;
    return false;
}

// The certificate file of a pair, in the order searched.
const char* const kCertificateExtensions[] = {".crt", ".cert", ".cer"};

}  // namespace

CCertificateStore::CCertificateStore() { Init(1024, 0, ~0ull, -1); }

CCertificateStore::~CCertificateStore() {
    // The entries hold untyped pointers, so the contexts are freed here, before the base class
    // destructor runs.
    for (Entry* e = GetFirst(); e != nullptr;) {
        SSL_CTX_free(static_cast<SSL_CTX*>(e->value));
        e->value = nullptr;
        if (!GetNext(e)) break;
    }
}

FString_G CCertificateStore::BasePath(const char* name) const {
    FString_G path;
    path.SetCStr(m_certsDirectory.Data() != nullptr ? reinterpret_cast<const char*>(m_certsDirectory.Data()) : "");
    path.AppendCString(name);
    return path;
}

SSL_CTX* CCertificateStore::Find(const char* name) const {
    if (name == nullptr) return m_default;
    // Qualified because this class's Find hides the one of the base.
    Entry* e = CMyHashTable::Find(name);
    return e != nullptr ? static_cast<SSL_CTX*>(e->value) : nullptr;
}

CCertificateStore::Entry* CCertificateStore::LoadCertificate(const char* name) {
    if (name == nullptr || name[0] == 0) return nullptr;
    const FString_G base = BasePath(name);
    CMyStreamHandle certificate(0, 0, 0);
    bool found = false;
    // The first file that opens wins: with both a .crt and a .cer present, the .crt is used.
    for (const char* extension : kCertificateExtensions) {
        FString_G path = base;
        path.AppendCString(extension);
        if (certificate.OpenSequentialRead(path.CStr())) {
            found = true;
            break;
        }
    }
    if (!found) return nullptr;
    FString_G keyPath = base;
    keyPath.AppendCString(".key");
    CMyStreamHandle key(0, 0, 0);
    if (!key.OpenSequentialRead(keyPath.CStr())) return nullptr;
    SSL_CTX* context = CreateSslServerContext(&certificate, &key);
    if (context == nullptr) return nullptr;
    // An administration identity that cannot be restricted is dropped rather than offered with
    // wider suites.
    if (IsAdminIdentity(name) && !RestrictToForwardSecretAead(context)) {
        SSL_CTX_free(context);
        return nullptr;
    }
    // Looked up before Set replaces the value, else the old context could no longer be freed.
    SSL_CTX* previous = Find(name);
    Entry* e = Set(name, context, 0);
    if (e == nullptr) {
        SSL_CTX_free(context);
        return nullptr;
    }
    // The cached pointers are cleared before the context they may share is freed, so neither
    // dangles.
    if (previous != nullptr && previous != context) {
        if (m_default == previous) m_default = nullptr;
        if (m_webApi == previous) m_webApi = nullptr;
        SSL_CTX_free(previous);
    }
    return e;
}

void CCertificateStore::Load(const char* configDirectory) {
    m_certsDirectory.SetCStr(configDirectory != nullptr ? configDirectory : "");
    m_certsDirectory.AppendCString("certs/");
    m_certsDirectory.CStr();  // terminated once: BasePath reads it as text
    FString_G pattern = m_certsDirectory;
    pattern.AppendCString("*");
    FString_G defaultName;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern.CStr(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            // In a do-while loop, continue still evaluates the condition, so skipped files advance
            // the search too.
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
            char* dot = strrchr(data.cFileName, '.');
            if (dot != nullptr) {
                // The key is opened along with its certificate. For other files the name is cut at
                // the last dot: "mail.old.crt" loads "mail.old".
                if (strcasecmp(dot + 1, "key") == 0) continue;
                *dot = 0;
            }
            if (data.cFileName[0] == 0 || LoadCertificate(data.cFileName) == nullptr) continue;
            if (strcasecmp(data.cFileName, kWebApi) == 0) continue;
            // Keeping the lowest name makes the default independent of the order in which the
            // directory is listed.
            if (defaultName.Length() == 0 || strcasecmp(data.cFileName, defaultName.CStr()) < 0)
                defaultName.SetCStr(data.cFileName);
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }
    // Fetched by name only now, because a pair loaded twice during the loop frees its earlier
    // context.
    m_default = defaultName.Length() != 0 ? Find(defaultName.CStr()) : nullptr;
    m_webApi = Find(kWebApi);
    const bool renew = m_webApi != nullptr && SelfSignedNeedsRenewal(SSL_CTX_get0_certificate(m_webApi));
    if (m_webApi == nullptr || renew) {
        // If writing or loading fails during a renewal, the old context stays in use. On success
        // LoadCertificate has cleared m_webApi, so it is looked up again.
        if (CreateSelfSigned(kWebApi, "AT", kSelfSignedOrganisation, "localhost") && LoadCertificate(kWebApi) != nullptr)
            m_webApi = Find(kWebApi);
    }
}

bool CCertificateStore::CreateSelfSigned(const char* name, const char* country, const char* organisation,
                                         const char* commonName) {
    // An empty name would leave just the directory as the base path.
    if (name == nullptr || name[0] == 0) return false;
    return WriteSelfSignedPair(BasePath(name).CStr(), country, organisation, commonName);
}
