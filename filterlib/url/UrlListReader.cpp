/*
 * Finds the list files named by a source path and feeds them to the engine's AddListStream.
 * ReadSource sends a regular file to ReadArchive and lets WalkFiles look through any other path,
 * passing matching files to ReadListFile. On both ways the file name tells domains from URLs and
 * the folder name becomes the category. Sources that cannot be read are skipped without an error.
 */
#include "filterlib/url/UrlListReader.h"

#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "core/winport/FileHandles.h"
#include "core/winport/QuotaTrim.h"
#include "filterlib/url/UrlFilterEngine.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"
#include "unpack/frame/ArchiveItemText.h"
#include "unpack/frame/CArchiveHandle.h"

namespace {

constexpr u32 kMaxPath = 2048;
// Largest list extracted from an archive.
constexpr u64 kMaxArchivedList = 256ull << 20;

} // namespace

// Gives 1 for domains, 0 for URLs and -1 for a file that is no list, so callers must test for a
// negative value before using it as a flag.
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
        ReadArchive(path);
        return;
    }
    // The callback returns true in every case, so folders and unrelated files do not end the walk.
    // The reader itself travels through the opaque pointer.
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

void UrlListReader::ReadArchive(const char* path) {
    CMyStreamHandle file(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
    if (!file.OpenSequentialRead(path))
        return;
    CArchiveHandle archive;
    if (archive.Open(&file, nullptr, nullptr, nullptr) != 0)
        return;
    FString_G name, category, source;
    for (bool more = archive.FindFirst(nullptr); more; more = archive.FindNext(nullptr)) {
        ArchiveItemNameUtf8(archive, name);
        // Exactly two components: the category and the list's name.
        const char* text = name.CStr();
        // "news/urls" is taken; "/urls" has no category and "a/news/urls" has one component too
        // many.
        const char* separator = std::strpbrk(text, "/\\");
        if (separator == nullptr || separator == text || std::strpbrk(separator + 1, "/\\") != nullptr)
            continue;
        const int kind = ListKind(separator + 1);
        if (kind < 0)
            continue;
        // An item that yields no content is passed over, and the rest of the archive is still
        // read.
        CMyStreamBuf* content = ExtractArchiveItemToMemory(archive, kMaxArchivedList);
        if (content == nullptr)
            continue;
        // Source records name both the archive and the item, as in "lists.zip->news/urls".
        source.Format("%s->%s", path, text);
        category.Empty();
        category.Append(text, static_cast<u32>(separator - text));
        m_engine->AddListStream(category.CStr(), content, source.CStr(), kind == 1);
        // The content belongs to this loop and is freed after each item; AddListStream only reads
        // from it.
        delete content;
    }
}

void UrlListReader::ReadListFile(const char* path, bool domains) {
    // The category is the name of the folder that holds the file.
    const char* name = std::strrchr(path, '/');
    // A file without a folder, or directly under the root, has no category name.
    if (name == nullptr || name == path)
        return;
    const char* folderEnd = name;
    const char* folder = folderEnd;
    // Walks back to the slash before the folder: "/lists/news/urls" gives "news".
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
