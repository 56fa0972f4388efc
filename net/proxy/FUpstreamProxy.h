#pragma once
// FUpstreamProxy: where outgoing connections go through another proxy. One
// optional upstream proxy per protocol, one pair of credentials for all of
// them, and a list of domains that are always reached directly. Part of every
// configuration snapshot: filled once by the load from the section
// "internet/proxy", then read by any thread without a lock.

#include "core/containers/CMyStringListT.h"
#include "core/winport/WinTypes.h"

class CCfgTree;

class FUpstreamProxy {
public:
    // Entry indices.
    static constexpr u32 kHttp = 0;       // HTTP requests of the HTTP client
    static constexpr u32 kFtp = 1;        // FTP requests made through an HTTP proxy
    static constexpr u32 kFtpNative = 2;  // the FTP client
    static constexpr u32 kHttps = 3;      // CONNECT tunnels
    static constexpr u32 kEntryCount = 4;

    struct Entry {
        // Points into the configuration tree the entry was loaded from and
        // stays valid while that tree lives; null when the entry has no
        // proxy.
        const char* host = nullptr;
        u16 port = 0;
        // Owned copies; "" when not set.
        const char* user = "";
        const char* password = "";
    };

    FUpstreamProxy() = default;
    ~FUpstreamProxy();
    FUpstreamProxy(const FUpstreamProxy&) = delete;
    FUpstreamProxy& operator=(const FUpstreamProxy&) = delete;

    // Fills the entries and the excluded domains from the section
    // "internet/proxy" of tree, which must outlive this object. Per entry the
    // keys are "<name>_host" and "<name>_port" (names "http", "ftp",
    // "ftp_native", "https"); an empty host, or a port of 0 or beyond 65535,
    // leaves the entry without a proxy. "auth_user" and "auth_pass" (copied;
    // FX_NoMem when memory runs out) go to
    // every entry. The excluded domains are the names of the lines of the
    // sub-section "excludedomains". Without the section no entry has a proxy.
    void Load(CCfgTree* tree);

    // The entry to use for a connection to host, or null when the entry has
    // no proxy or host is excluded: it equals an excluded domain or ends
    // with "." and that domain (case ignored; a leading "." of the domain
    // counts as that dot). "badexample.com" is not in "example.com".
    const Entry* Lookup(u32 index, const char* host) const;

    const Entry& GetEntry(u32 index) const { return m_entries[index]; }
    const CMyStringListT& GetExcludedDomains() const { return m_excluded; }

    // The configuration names of the entries ("http", "ftp", "ftp_native",
    // "https"), by index.
    static const char* EntryName(u32 index);

    // True when host equals domain or is a subdomain of it (see Lookup).
    static bool IsInDomain(const char* host, const char* domain);

private:
    // Frees the credentials, last entry first, and empties the entries.
    void Clear();

    Entry m_entries[kEntryCount];
    CMyStringListT m_excluded;
};
