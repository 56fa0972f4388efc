#pragma once
// The settings of the URL-category filter library, read from the section
// "zorvekudb" of a configuration: whether the URL database is used, the
// administrator's list files and whether unknown URLs are reported.

#include "core/winport/WinTypes.h"

class CCfgTree;

struct UrlFilterSettings {
    UrlFilterSettings() = default;
    ~UrlFilterSettings();
    UrlFilterSettings(const UrlFilterSettings&) = delete;
    UrlFilterSettings& operator=(const UrlFilterSettings&) = delete;

    // Reads the section "zorvekudb" of tree: "udb_enable" (default true),
    // "report_unknown_urls" (default false) and every value below "paths",
    // joined with ",". Without the section: true, "", false. Copies each
    // value that differs from the stored one; true when any did.
    bool Update(const CCfgTree* tree);

    bool udbEnable = false;
    char* paths = nullptr;  // heap C string (HeapCString.h); null until the first update
    bool reportUnknownUrls = false;
};
