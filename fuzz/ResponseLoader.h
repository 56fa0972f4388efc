#pragma once
// For targets that load response texts: installs the web proxy's response
// file parser as the access build's loader (the service registers it from
// an object file that a fuzz program does not link).

#include "access/build/ResponseTextSet.h"
#include "webproxy/FResponseFile.h"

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
