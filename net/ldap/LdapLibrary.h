#pragma once
// Binding of the OpenLDAP client library (libldap), loaded at run time by
// file name: the program has no link-time dependency on it. The library's
// types are opaque here; the few structures the calls exchange (berval and
// a control) are declared with the library's layout.

#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"

class CMyStringListT;
class FString;

struct LdapHandle;   // LDAP
struct LdapMessage;  // LDAPMessage

struct LdapBerval {
    unsigned long length;
    char* value;
};

struct LdapControl {
    char* oid;
    LdapBerval value;
    char isCritical;
};

// Option numbers and values of the library used here.
constexpr int kLdapOptReferrals = 0x08;
constexpr int kLdapOptRestart = 0x09;
constexpr int kLdapOptProtocolVersion = 0x11;
constexpr int kLdapOptTlsCaCertFile = 0x6002;
constexpr int kLdapOptTlsRequireCert = 0x6006;
constexpr int kLdapOptTlsNewContext = 0x600f;
constexpr int kLdapTlsDemand = 2;
constexpr int kLdapAuthSimple = 0x80;
constexpr int kLdapServerDown = -1;
constexpr int kLdapInvalidCredentials = 49;
constexpr int kLdapReferral = 10;

class LdapLibrary {
public:
    LdapHandle* (*init)(const char* host, int port) = nullptr;
    int (*bind_s)(LdapHandle*, const char* dn, const char* password, int method) = nullptr;
    int (*unbind_s)(LdapHandle*) = nullptr;
    int (*get_option)(LdapHandle*, int option, void* out) = nullptr;
    int (*set_option)(LdapHandle*, int option, const void* value) = nullptr;
    int (*search_ext_s)(LdapHandle*, const char* base, int scope, const char* filter, char** attributes,
                        int attributesOnly, LdapControl** serverControls, LdapControl** clientControls,
                        void* timeout, int sizeLimit, LdapMessage** result) = nullptr;
    int (*count_entries)(LdapHandle*, LdapMessage*) = nullptr;
    int (*msgfree)(LdapMessage*) = nullptr;
    void (*memfree)(void*) = nullptr;
    char* (*get_dn)(LdapHandle*, LdapMessage*) = nullptr;
    int (*compare_s)(LdapHandle*, const char* dn, const char* attribute, const char* value) = nullptr;
    char* (*err2string)(int code) = nullptr;
    char** (*explode_dn)(const char* dn, int noTypes) = nullptr;
    char** (*get_values)(LdapHandle*, LdapMessage*, const char* attribute) = nullptr;
    void (*value_free)(char** values) = nullptr;
    int (*sasl_bind_s)(LdapHandle*, const char* dn, const char* mechanism, LdapBerval* credentials,
                       LdapControl** serverControls, LdapControl** clientControls, LdapBerval** serverCredentials) = nullptr;
    int (*initialize)(LdapHandle** handle, const char* url) = nullptr;
    // Needed to reach the first entry of a search result.
    LdapMessage* (*first_entry)(LdapHandle*, LdapMessage*) = nullptr;
    // Optional (null when missing): binary values, read for objectSID.
    LdapBerval** (*get_values_len)(LdapHandle*, LdapMessage*, const char* attribute) = nullptr;
    void (*value_free_len)(LdapBerval** values) = nullptr;

    LdapLibrary() = default;
    ~LdapLibrary();
    LdapLibrary(const LdapLibrary&) = delete;
    LdapLibrary& operator=(const LdapLibrary&) = delete;

    // Loads the library unless it is loaded: tries "libldap-2.3.so.0",
    // "libldap.so" and then the pattern "libldap-*.so*" in the system library
    // directories, and binds every required name. When one is missing the
    // library is unloaded again. With withBinaryValues the two optional names
    // are looked up as well. True when loaded. Safe to call from several
    // threads.
    bool Load(bool withBinaryValues = false);
    // As Load, from the given file names only (a name may be a pattern).
    bool LoadFrom(const char* const* names, u32 count, bool withBinaryValues);
    void Unload();
    bool IsLoaded() const { return __atomic_load_n(&m_module, __ATOMIC_ACQUIRE) != nullptr; }

    // Empties list, then adds every value of the attribute at the head of the
    // list (the list holds them in reverse order). 0, or the system error (1
    // when none) when the values cannot be read.
    int GetValues(LdapHandle* handle, LdapMessage* entry, const char* attribute, CMyStringListT& list) const;
    // The entry's distinguished name into out. 0, or the system error.
    int GetDn(LdapHandle* handle, LdapMessage* entry, FString& out) const;
    // The first value of the attribute (empty when it has none). 0, or the
    // system error.
    int GetFirstValue(LdapHandle* handle, LdapMessage* entry, const char* attribute, FString& out) const;
    // 0 when one value equals text without regard to case (with fold, each
    // value is first folded from UTF-8 to Latin-1), 1 when none does, the
    // system error (or 1) when the values cannot be read.
    int HasValue(LdapHandle* handle, LdapMessage* entry, const char* attribute, const char* text, bool fold) const;

    // The instance shared by the URL operations (LdapUrl, recipient checks);
    // loaded on first use.
    static LdapLibrary& Shared();

private:
    void ClearFunctions();
    void* m_module = nullptr;
    FMutex m_loadLock;
};

// The text of an LDAP result code: the system's own texts for -9000001 to
// -9000005, otherwise the library's, or "ldapmodule not loaded".
const char* LdapErrorText(const LdapLibrary& library, int code);
