#pragma once
// For targets that load response texts: installs the web proxy's response
// file parser as the access build's loader (the service registers it from
// an object file that a fuzz program does not link).

#include <string>

#include "access/build/AccessControl.h"
#include "access/build/ResponseTextSet.h"
#include "access/names/UrlFilterNameTable.h"
#include "service/pages/FResponseFile.h"

inline void InstallResponseLoader() {
    g_responseFileLoader.load = [](const char* path, bool bodyOnly, FString& error) -> FResponseFile* {
        auto* file = new FResponseFile();
        if (!file->LoadFile(path, error, bodyOnly)) {
            delete file;
            return nullptr;
        }
        return file;
    };
    g_responseFileLoader.release = [](FResponseFile* file) { delete file; };
}

// For targets that build access rules: the loader above, the built-in
// response texts of the source tree (sourceDir) without brand folders, the
// categories "news", "games", "shop", "adult" and the built-in countries
// and continents.
inline void InstallBuiltInAccessTexts(const char* sourceDir) {
    InstallResponseLoader();
    const std::string builtIn = std::string(sourceDir) + "/access/messages/";
    AccessControl::SetMessageDirectories("/nonexistent/brands/", builtIn.c_str());
    static const char* const kCategories[] = {"news", "games", "shop", "adult"};
    g_categoryNameTable.Publish(BuildCategoryNameTable(kCategories, 4));
    g_countryNameTable.Publish(BuildCountryNameTable());
    g_continentNameTable.Publish(BuildContinentNameTable());
}
