#include "filterlib/url/UrlListReader.h"

#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "core/winport/FileHandles.h"
#include "core/winport/QuotaTrim.h"
#include "filterlib/url/UrlFilterEngine.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

constexpr u32 kMaxPath = 2048;

} // namespace

int UrlListReader::ListKind(const char* fileName) {
    if (strcasecmp(fileName, "domains") == 0)
        return 1;
    if (strcasecmp(fileName, "urls") == 0)
        return 0;
    return -1;
}

void UrlListReader::ReadSource(const char* path) {
    if (path == nullptr || path[0] == '\0' || std::strlen(path) >= kMaxPath)
        return;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        // A plain file given as a source would be an archive of lists; no
        // archive reader is part of this build, so it contributes nothing.
        return;
    }
    WalkFiles(
        path,
        [](const WIN32_FIND_DATAA* data, const char* file, void* opaque) {
            if ((data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                return true;
            int kind = ListKind(data->cFileName);
            if (kind >= 0)
                static_cast<UrlListReader*>(opaque)->ReadListFile(file, kind == 1);
            return true;
        },
        this);
}

void UrlListReader::ReadListFile(const char* path, bool domains) {
    // The category is the name of the folder that holds the file.
    const char* name = std::strrchr(path, '/');
    if (name == nullptr || name == path)
        return;
    const char* folderEnd = name;
    const char* folder = folderEnd;
    while (folder > path && folder[-1] != '/')
        --folder;
    size_t length = static_cast<size_t>(folderEnd - folder);
    if (length == 0)
        return;
    char category[kMaxPath];
    std::memcpy(category, folder, length);
    category[length] = '\0';

    HANDLE file = CreateFileA(path, GENERIC_READ, 1, nullptr, OPEN_EXISTING, 0x08000000, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    CMyStreamHandle stream(file, 0);
    m_engine->AddListStream(category, &stream, path, domains);
}
