#pragma once
// One connection to a directory server through the run-time bound LDAP
// library. Belongs to one thread at a time; the destructor unbinds.
//
// TLS ("ldaps" URLs) is the library's job: the server's certificate must
// verify ("demand") against the system's trust store, or against the CA
// file set with SetCaFile.

#include "core/strings/FString.h"
#include "net/ldap/LdapLibrary.h"

class LdapUrl;

class LdapConnection {
public:
    static constexpr int kNotConnected = 0;
    static constexpr int kConnected = 1;
    static constexpr int kBound = 2;

    explicit LdapConnection(LdapLibrary& library) : m_library(library) {}
    ~LdapConnection() { Close(); }
    LdapConnection(const LdapConnection&) = delete;
    LdapConnection& operator=(const LdapConnection&) = delete;

    // CA certificates (PEM file) that verify the server of an "ldaps" URL;
    // empty: the library's default trust store. Set before Connect.
    void SetCaFile(const char* path) { m_caFile.SetCStr(path != nullptr ? path : ""); }

    // Opens "<scheme>://<host>" (host may carry ":port"). 0 at once when
    // connected; 1 when the library cannot be loaded; otherwise the
    // library's code, or the system error (1 when none), when no handle was
    // made. port is informational: the host text carries any explicit port.
    int Connect(const char* host, int port, const char* scheme);
    // Simple bind. 0 at once when bound and not forced; 1 when not
    // connected; a null or empty DN binds anonymously (without password).
    // A server-down answer is repeated once after 100 ms. 0 enters kBound.
    int Bind(const char* dn, const char* password, bool force);
    // Search with the non-critical domain-scope server control, no time
    // limit. The caller frees *result with the library's msgfree.
    int Search(const char* base, int scope, const char* filter, char** attributes, int attributesOnly,
               int sizeLimit, LdapMessage** result);
    // Search with the arguments passed through unchanged.
    int SearchRaw(const char* base, int scope, const char* filter, char** attributes, int attributesOnly,
                  LdapControl** serverControls, LdapControl** clientControls, int sizeLimit,
                  LdapMessage** result);
    // compare_s when bound; 1 otherwise.
    int CompareIfBound(const char* dn, const char* attribute, const char* value);
    // Unbinds and forgets the handle (back to kNotConnected).
    void Close();

    // 0 when mailAddress exists in the directory that url names (see the
    // source for the codes). The connection stays open for the next check.
    int CheckRecipient(const LdapUrl& url, const char* mailAddress);

    int GetState() const { return m_state; }
    LdapHandle* GetHandle() const { return m_handle; }
    LdapLibrary& GetLibrary() const { return m_library; }

private:
    LdapLibrary& m_library;
    LdapHandle* m_handle = nullptr;
    int m_state = kNotConnected;
    FString_G m_caFile;
};
