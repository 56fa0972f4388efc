#pragma once
// The URL filters: objects that classify URLs into categories and server
// addresses into countries and continents. CURLfilter::none classifies
// nothing; it is current from process start until a filter library is
// loaded. Sessions call the current filter (CurrentUrlFilter) without a lock;
// it changes only by an atomic pointer exchange.

#include "access/names/UrlFilterNameTable.h"
#include "core/winport/WinTypes.h"

class CCfgTree;
class FUpstreamProxy;

namespace CURLfilter {

// The filter names; filters are compared by these pointers.
extern const char kNameNone[];       // "none"
extern const char kNameZorvekUDB[];  // "zorvekudb"

class base {
public:
    base() = default;
    base(const base&) = delete;
    base& operator=(const base&) = delete;

    // Clears the set and sets the categories of url.
    virtual void Categorize(UrlFilterNameSet& set, const char* url) = 0;
    // Out texts are heap C strings (HeapCString.h): the old value is freed
    // and a new copy stored; "empty" is the shared empty string.
    virtual void GetCategoryText(const char* language, const char* category, char** out) = 0;
    virtual void GetCountryName(const char* language, const char* code, char** out) = 0;
    virtual void GetContinentName(const char* language, const char* code, char** out) = 0;
    // Fills the country set and the first 64 bits of the continent set for
    // an IPv4 address in host byte order. Always true.
    virtual bool Geolocate(UrlFilterNameSet& countries, UrlFilterNameSet& continents, u32 address, u32 unused) = 0;
    virtual ~base() = default;
    // True when the settings changed.
    virtual bool Configure(const CCfgTree* tree, const FUpstreamProxy* proxy) = 0;
    virtual bool Load() = 0;
    // Reloads the database; false when it could not be reloaded.
    virtual bool Reload() = 0;
    virtual void Release() = 0;

    const char* GetName() const { return m_name; }
    bool IsRetired() const { return m_retired; }
    void SetRetired() { m_retired = true; }

protected:
    const char* m_name = kNameNone;
    bool m_retired = false;
};

// Classifies nothing: every URL is "none", every address has no country.
class none : public base {
public:
    none() = default;
    void Categorize(UrlFilterNameSet& set, const char* url) override;
    void GetCategoryText(const char* language, const char* category, char** out) override;
    void GetCountryName(const char* language, const char* code, char** out) override;
    void GetContinentName(const char* language, const char* code, char** out) override;
    bool Geolocate(UrlFilterNameSet& countries, UrlFilterNameSet& continents, u32 address, u32 unused) override;
    bool Configure(const CCfgTree* tree, const FUpstreamProxy* proxy) override;
    // Empties UrlFilterInfoText; true.
    bool Load() override;
    // Nothing to reload: true.
    bool Reload() override { return true; }
    void Release() override {}
};

}  // namespace CURLfilter

// The current filter; never null.
CURLfilter::base* GetCurrentUrlFilter();
// Exchanges filter into the current pointer atomically; returns the previous
// filter, which the caller retires.
CURLfilter::base* ExchangeCurrentUrlFilter(CURLfilter::base* filter);

// A description of the loaded database, at most 63 characters.
extern char UrlFilterInfoText[64];
