/*
 * Reads the upstream proxy settings from the configuration and decides whether a request goes
 * through one. Load fills one entry per protocol and the list of excluded domains; Lookup then
 * returns the entry for a protocol, or null when no proxy applies. Entries own their user and
 * password texts but keep the host as the pointer the configuration returned. Loading again first
 * discards the earlier state.
 */
#include "net/proxy/FUpstreamProxy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/errors/FX_Exceptions.h"
#include "core/strings/AsciiCase.h"
#include "streams/config/CCfgTree.h"

namespace {

const char* const kEntryNames[FUpstreamProxy::kEntryCount] = {"http", "ftp", "ftp_native", "https"};

bool EqualNoCase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!AsciiEqualNoCase(static_cast<u8>(a[i]), static_cast<u8>(b[i])))
            return false;
    return true;
}

// A heap copy of text, or "" (never freed) for an empty text.
const char* CopyText(const char* text) {
    if (text[0] == '\0')
        return "";
    char* copy = strdup(text);
    if (copy == nullptr)
        throw FX_NoMem();
    return copy;
}

// An empty text is taken for the shared literal and is not freed, so a copy made by CopyText must
// not be shortened to nothing in place. The pointer must not be null.
void FreeText(const char*& text) {
    if (text[0] != '\0')
        free(const_cast<char*>(text));
    text = "";
}

}  // namespace

FUpstreamProxy::~FUpstreamProxy() { Clear(); }

void FUpstreamProxy::Clear() {
    m_excluded.RemoveAll();
    for (u32 i = kEntryCount; i-- > 0;) {
        Entry& entry = m_entries[i];
        FreeText(entry.user);
        FreeText(entry.password);
        // Only reset, not freed: Load stored the configuration's own pointer here, unlike the two
        // copies above.
        entry.host = nullptr;
        entry.port = 0;
    }
}

const char* FUpstreamProxy::EntryName(u32 index) {
    return index < kEntryCount ? kEntryNames[index] : "";
}

// A null tree or a missing section leaves the object empty, so that Lookup finds no proxy.
void FUpstreamProxy::Load(CCfgTree* tree) {
    Clear();

    CCfgTree* section = tree != nullptr ? tree->GetSubTree("internet/proxy") : nullptr;
    if (section == nullptr)
        return;

    const char* user = section->GetString("auth_user", "");
    const char* password = section->GetString("auth_pass", "");
    for (u32 i = 0; i < kEntryCount; i++) {
        Entry& entry = m_entries[i];
        char key[32];
        snprintf(key, sizeof key, "%s_host", kEntryNames[i]);
        const char* host = section->GetString(key, nullptr);
        snprintf(key, sizeof key, "%s_port", kEntryNames[i]);
        const u32 port = section->GetInt(key, 0);
        // A port that does not fit 16 bits would silently name another port.
        if (host != nullptr && host[0] != '\0' && port != 0 && port <= 0xFFFF) {
            // Host and port are set together, so a host that is not null implies a usable port;
            // Lookup relies on this and tests the host alone.
            entry.host = host;
            entry.port = static_cast<u16>(port);
        }
        // The credentials are common to all protocols, but each entry gets its own copies so that
        // Clear can free them entry by entry.
        entry.user = CopyText(user);
        entry.password = CopyText(password);
    }

    CCfgTree* excluded = section->GetSubTree("excludedomains");
    if (excluded == nullptr)
        return;
    CCfgTree::Cursor cursor = excluded->FirstValue();
    while (const char* name = excluded->NextValue(&cursor, nullptr))
        m_excluded.AddTail(name);
}

bool FUpstreamProxy::IsInDomain(const char* host, const char* domain) {
    while (*domain == '.')
        domain++;
    const size_t domainLength = strlen(domain);
    const size_t hostLength = strlen(host);
    if (domainLength == 0 || hostLength < domainLength)
        return false;
    const char* tail = host + hostLength - domainLength;
    if (!EqualNoCase(tail, domain, domainLength))
        return false;
    // The whole host, or a label boundary right before the domain.
    return tail == host || tail[-1] == '.';
}

// Null means no proxy: the index is out of range, the host is excluded, or no proxy is configured
// for this protocol. A null host skips the exclusion check. The entry returned lies inside this
// object, and the next Load or Clear changes it.
const FUpstreamProxy::Entry* FUpstreamProxy::Lookup(u32 index, const char* host) const {
    if (index >= kEntryCount)
        return nullptr;
    if (host != nullptr)
        for (const CMyStringListT::Node* node = m_excluded.head; node != nullptr; node = node->next)
            if (IsInDomain(host, node->Text()))
                return nullptr;
    const Entry& entry = m_entries[index];
    return entry.host != nullptr ? &entry : nullptr;
}
