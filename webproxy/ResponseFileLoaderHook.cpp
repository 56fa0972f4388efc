// Lets the access-control build parse the response files of each brand
// with the web proxy's parser.

#include "access/build/ResponseTextSet.h"
#include "service/pages/FResponseFile.h"

namespace {

FResponseFile* Load(const char* path, bool bodyOnly, FString& error) {
    auto* file = new FResponseFile();
    if (!file->LoadFile(path, error, bodyOnly)) {
        delete file;
        return nullptr;
    }
    return file;
}

void Release(FResponseFile* file) { delete file; }

struct Registration {
    Registration() {
        g_responseFileLoader.load = &Load;
        g_responseFileLoader.release = &Release;
    }
};

Registration g_registration;

}  // namespace
