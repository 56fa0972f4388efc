/*
 * Binds an LDAP client library at run time: its functions are looked up by name, stored in
 * function pointers, and wrapped where a call returns memory that the library owns. A load must
 * succeed before GetValues, GetDn, GetFirstValue or HasValue is called, since these use the
 * pointers without testing them. m_module serves as the loaded flag and is published atomically
 * after the required pointers are bound, so a thread that sees IsLoaded return true also sees
 * those pointers. The wrappers give the library's memory back before they return.
 */
#include "net/ldap/LdapLibrary.h"

#include <dlfcn.h>
#include <errno.h>
#include <strings.h>

#include <cstring>

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "core/winport/ModuleLoading.h"
#include "net/ldap/LdapCodes.h"

namespace {

// The order is a preference: LoadFrom stops at the first name that loads and does not go on to the
// next one when that library lacks a required function.
const char* const kLibraryNames[] = {"libldap-2.3.so.0", "libldap.so", "libldap-*.so*"};

// F is deduced from the slot, so the declaration in the header alone decides the signature of the
// call; nothing compares it with the library. A missing name leaves the slot null and returns
// false, which lets LoadFrom chain the lookups with &&.
template <typename F>
bool Bind(void* module, const char* name, F*& slot) {
    slot = reinterpret_cast<F*>(GetProcAddress(module, name));
    return slot != nullptr;
}

// Callers treat 0 as success, so a failure that left errno at 0 is reported as 1. They set errno
// to 0 before the library call to keep an older error from being reported.
int SystemError() { return errno != 0 ? errno : 1; }

// Keeps the loaded client library mapped for the rest of the process, also
// after Unload: libldap and the TLS and SASL libraries it pulls in keep
// thread-local data and exit handlers that outlive a dlclose, and unmapping
// them makes the process crash when it exits.
void PinLoadedLibrary(void* symbol) {
    Dl_info info;
    // The names tried may be patterns, so the path of the mapped file is taken from the address of
    // one of its functions.
    if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr)
        return;
    // RTLD_NOLOAD finds the object only if it is already mapped, so no second copy can come in.
    // The handle adds a reference, which the dlclose below drops again.
    void* pinned = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    if (pinned != nullptr)
        dlclose(pinned); // the object stays: RTLD_NODELETE
}

}  // namespace

LdapLibrary::~LdapLibrary() { Unload(); }

// The function-local static is constructed once even when several threads arrive together. This
// only creates the object; Load still has to be called on it.
LdapLibrary& LdapLibrary::Shared() {
    // Never destroyed: the library stays loaded until the process ends
    // (unloading it at exit would orphan its process-wide state).
    static LdapLibrary* library = new LdapLibrary();
    return *library;
}

bool LdapLibrary::Load(bool withBinaryValues) {
    return LoadFrom(kLibraryNames, sizeof kLibraryNames / sizeof kLibraryNames[0], withBinaryValues);
}

bool LdapLibrary::LoadFrom(const char* const* names, u32 count, bool withBinaryValues) {
    if (IsLoaded())
        return true;
    m_loadLock.Lock();
    // Another thread may have finished loading while this one waited for the lock.
    if (IsLoaded()) {
        m_loadLock.Unlock();
        return true;
    }
    void* module = nullptr;
    for (u32 i = 0; i < count && module == nullptr; ++i)
        module = LoadLibraryExA(names[i], nullptr, 0);
    bool ok = module != nullptr;
    if (ok) {
        // The chain stops at the first missing name. The slots bound before it are reset by
        // ClearFunctions below.
        ok = Bind(module, "ldap_init", init) && Bind(module, "ldap_bind_s", bind_s) &&
             Bind(module, "ldap_unbind_s", unbind_s) && Bind(module, "ldap_get_option", get_option) &&
             Bind(module, "ldap_set_option", set_option) && Bind(module, "ldap_search_ext_s", search_ext_s) &&
             Bind(module, "ldap_count_entries", count_entries) && Bind(module, "ldap_msgfree", msgfree) &&
             Bind(module, "ldap_memfree", memfree) && Bind(module, "ldap_get_dn", get_dn) &&
             Bind(module, "ldap_compare_s", compare_s) && Bind(module, "ldap_err2string", err2string) &&
             Bind(module, "ldap_explode_dn", explode_dn) && Bind(module, "ldap_get_values", get_values) &&
             Bind(module, "ldap_value_free", value_free) && Bind(module, "ldap_sasl_bind_s", sasl_bind_s) &&
             Bind(module, "ldap_initialize", initialize) && Bind(module, "ldap_first_entry", first_entry);
    }
    if (ok && withBinaryValues) {
        // The results are ignored on purpose: a missing name leaves a null pointer and the load
        // still succeeds, so users of these two must test them first.
        Bind(module, "ldap_get_values_len", get_values_len);
        Bind(module, "ldap_value_free_len", value_free_len);
    }
    if (!ok) {
        ClearFunctions();
        if (module != nullptr)
            FreeLibrary(module);
    } else {
        // Pinning needs the address in init, so it runs after the binding has succeeded.
        PinLoadedLibrary(reinterpret_cast<void*>(init));
        // This store comes last: its release order pairs with the acquire load in IsLoaded and
        // makes the bound pointers visible to threads that skip the lock.
        __atomic_store_n(&m_module, module, __ATOMIC_RELEASE);
    }
    m_loadLock.Unlock();
    return ok;
}

void LdapLibrary::Unload() {
    // The exchange hands the module to one caller only, so repeated or simultaneous calls cannot
    // free it twice.
    void* module = __atomic_exchange_n(&m_module, nullptr, __ATOMIC_ACQ_REL);
    if (module == nullptr)
        return;
    ClearFunctions();
    FreeLibrary(module);
}

void LdapLibrary::ClearFunctions() {
    init = nullptr;
    bind_s = nullptr;
    unbind_s = nullptr;
    get_option = nullptr;
    set_option = nullptr;
    search_ext_s = nullptr;
    count_entries = nullptr;
    msgfree = nullptr;
    memfree = nullptr;
    get_dn = nullptr;
    compare_s = nullptr;
    err2string = nullptr;
    explode_dn = nullptr;
    get_values = nullptr;
    value_free = nullptr;
    sasl_bind_s = nullptr;
    initialize = nullptr;
    first_entry = nullptr;
    get_values_len = nullptr;
    value_free_len = nullptr;
}

int LdapLibrary::GetValues(LdapHandle* handle, LdapMessage* entry, const char* attribute, CMyStringListT& list) const {
    list.RemoveAll();
    errno = 0;
    char** values = get_values(handle, entry, attribute);
    if (values == nullptr)
        return SystemError();
    for (char** v = values; *v != nullptr; ++v)
        list.InsertBefore(list.head, *v);
    value_free(values);
    return 0;
}

int LdapLibrary::GetDn(LdapHandle* handle, LdapMessage* entry, FString& out) const {
    errno = 0;
    char* dn = get_dn(handle, entry);
    if (dn == nullptr)
        return SystemError();
    out.SetCStr(dn);
    memfree(dn);
    return 0;
}

int LdapLibrary::GetFirstValue(LdapHandle* handle, LdapMessage* entry, const char* attribute, FString& out) const {
    out.Empty();
    errno = 0;
    char** values = get_values(handle, entry, attribute);
    if (values == nullptr)
        return SystemError();
    // An attribute with an empty value array still returns 0, with out left empty.
    if (values[0] != nullptr)
        out.SetCStr(values[0]);
    value_free(values);
    return 0;
}

int LdapLibrary::HasValue(LdapHandle* handle, LdapMessage* entry, const char* attribute, const char* text,
                          bool fold) const {
    errno = 0;
    char** values = get_values(handle, entry, attribute);
    if (values == nullptr)
        return SystemError();
    // Stays 1 until a value matches; the match also ends the loop, and both outcomes pass through
    // value_free.
    int result = 1;
    FString_G value;
    for (char** v = values; *v != nullptr && result != 0; ++v) {
        value.SetCStr(*v);
        if (fold)
            value.Utf8ToLatin1();
        if (strcasecmp(value.CStr(), text) == 0)
            result = 0;
    }
    value_free(values);
    return result;
}

const char* LdapErrorText(const LdapLibrary& library, int code) {
    switch (code) {
        case kLdapMailboxNotFound: return "mailbox not found";
        case kLdapMailboxNotFound2: return "mailbox not found(2)";
        case kLdapDomainNotFound: return "domain not found";
        case kLdapMailboxDisabled: return "mailbox disabled";
        case kLdapMailboxOverQuota: return "mailbox overquota";
        case kLdapReferralRefused: return "the directory answered with a referral to another server, not followed";
        default: break;
    }
    // The codes above have their text even when no library is loaded; only the remaining ones need
    // err2string.
    if (!library.IsLoaded() || library.err2string == nullptr)
        return "ldapmodule not loaded";
    const char* text = library.err2string(code);
    return text != nullptr ? text : "";
}
