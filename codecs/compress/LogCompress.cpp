#include "codecs/compress/LogCompress.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codecs/compress/Bzip2Stream.h"
#include "codecs/compress/CGzWrite.h"
#include "core/containers/CMyBoundedFileList.h"
#include "core/containers/WildcardMatch.h"
#include "core/sync/WinportStore.h"
#include "core/text/MyPrintf.h"
#include "core/winport/FileHandles.h"
#include "core/winport/FileNames.h"
#include "core/winport/TemporaryBeside.h"
#include "streams/stream/CMyStreamHandle.h"
#include "streams/stream/SeqStreamAdapters.h"

namespace {

constexpr size_t kPatternSize = 1040;
constexpr size_t kPathSize = 260;
constexpr i32 kMaxFiles = 4096;
constexpr u32 kStreamBuffer = 262144;

struct CompressMethod {
    const char* skip;
    const char* label;
    const char* extension;
};

constexpr CompressMethod kMethods[] = {
    {"*.bz2", "bz2dir", "bz2"},
    {"*.gz", "gzdir", "gz"},
};

// A name "<log>.bz2.<16 hex>" or "<log>.gz.<16 hex>": the temporary file
// of a result that was not finished.
bool IsUnfinishedResult(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || !IsTemporaryBesideSuffix(dot + 1, std::strlen(dot + 1)))
        return false;
    for (const CompressMethod& m : kMethods) {
        size_t length = std::strlen(m.extension);
        if (static_cast<size_t>(dot - name) > length + 1 && dot[-static_cast<ptrdiff_t>(length) - 1] == '.' &&
            std::strncmp(dot - length, m.extension, length) == 0)
            return true;
    }
    return false;
}

HANDLE ToHandle(int fd) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}

// The streams of one run: both wrap handles they do not own, each with one
// buffer of 256 KiB for reading and writing.
struct CompressStreams {
    CMyStreamHandle source{INVALID_HANDLE_VALUE, CMyStreamHandle::kNotOwned};
    CMyStreamHandle target{INVALID_HANDLE_VALUE, CMyStreamHandle::kNotOwned};

    CompressStreams() {
        source.SetBuffering(CMyStream::kReadBuffer | CMyStream::kSharedBuffer, kStreamBuffer, 0);
        target.SetBuffering(CMyStream::kReadBuffer | CMyStream::kSharedBuffer, kStreamBuffer, 0);
    }
};

// Compresses the open source into the open target. True only when the
// source was read to its end (at least size bytes) and every byte of the
// result was written.
bool CompressInto(i32 method, CompressStreams& streams, const char* name, u64 size) {
    if (method == kLogCompressBzip2) {
        if (Bzip2CompressStream(&streams.source, &streams.target, 30, 9, 0) != kBzip2StreamEnd)
            return false;
    } else {
        CSeqReadStream reader(&streams.source);
        CSeqWriteStream writer(&streams.target);
        if (GzipCompress(&reader, &writer, name, nullptr) != kGzOk)
            return false;
    }
    // A failed read looks like the end of the file to the compressors.
    u64 position = streams.source.Seek(0, FILE_CURRENT);
    return position != CMyStream::kSeekFailed && position >= size;
}

// Compresses one file into target, a new file with the source's permission
// bits. The source is deleted only when the target is complete, on disk and
// in place; on failure no target appears.
bool CompressFile(i32 method, CompressStreams& streams, const char* name, const char* path,
                  const char* target, PrintfCallback callback) {
    const CompressMethod& m = kMethods[method];
    int sourceFd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (sourceFd < 0)
        return false;
    struct stat st;
    if (fstat(sourceFd, &st) != 0 || !S_ISREG(st.st_mode) || sourceFd == 0) {
        close(sourceFd);
        return false;
    }
    // The result is written beside the target and appears under its name
    // only whole; an existing name (a link included) is never written
    // through or replaced.
    struct stat existing;
    char temp[kPathSize + 40];
    int targetFd = lstat(target, &existing) == 0
                       ? -1
                       : CreateTemporaryBeside(target, temp, sizeof temp, st.st_mode & 07777 & ~06000);
    if (targetFd < 0) {
        close(sourceFd);
        return false;
    }
    FILETIME access, write;
    GetFileTime(ToHandle(sourceFd), nullptr, &access, &write);
    CallPrintfCallback(callback, nullptr, kQuotaMessageLevel, "%s: compress %s", m.label, path);

    streams.source.Attach(ToHandle(sourceFd), CMyStreamHandle::kNotOwned);
    streams.target.Attach(ToHandle(targetFd), CMyStreamHandle::kNotOwned);
    bool ok = CompressInto(method, streams, name, static_cast<u64>(st.st_size));
    if (!ok)
        streams.target.DiscardBuffers();
    ok = streams.target.Close() && ok;
    // The source goes away next: the target must be on disk first.
    ok = ok && fsync(targetFd) == 0;
    ok = CloseHandle(ToHandle(targetFd)) && ok;
    streams.source.DiscardBuffers();
    streams.source.Close();
    CloseHandle(ToHandle(sourceFd));
    if (!ok || !LinkTemporaryAsNew(temp, target)) {
        unlink(temp);
        return false;
    }
    SetFileTimesByName(target, nullptr, &access, &write);
    DeleteFileA(path);
    return true;
}

} // namespace

i32 CompressOldLogFiles(i32 method, i32 leave, const char* pattern, PrintfCallback callback) {
    if (method != kLogCompressBzip2 && method != kLogCompressGzip)
        return 0;
    const CompressMethod& m = kMethods[method];

    char search[kPatternSize];
    size_t length = std::strlen(pattern);
    if (length >= sizeof search)
        return 0; // a cut pattern could name another directory
    std::memcpy(search, pattern, length + 1);
    for (char* c = search; *c; ++c)
        if (*c == '\\')
            *c = '/';
    const char* slash = std::strrchr(search, '/');
    size_t dirLength = slash ? static_cast<size_t>(slash - search) + 1 : 0;

    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(search, &data);
    if (find == INVALID_HANDLE_VALUE)
        return 0;
    CMyBoundedFileList files(CMyBoundedFileList::kKey1Ascending, kMaxFiles);
    do {
        if (!IsPlainFileEntry(&data) || WildcardMatchNoCase(m.skip, data.cFileName))
            continue;
        // Half a result of a run that was killed: removed, never compressed.
        if (IsUnfinishedResult(data.cFileName)) {
            char leftover[kPathSize];
            if (MySnprintf(leftover, sizeof leftover, "%.*s%s", static_cast<int>(dirLength), search,
                           data.cFileName) < static_cast<int>(sizeof leftover))
                unlink(leftover);
            continue;
        }
        u64 size = (static_cast<u64>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        files.Insert(FileTimeToU64(data.ftLastWriteTime), size, data.cFileName);
    } while (FindNextFileA(find, &data));
    FindClose(find);

    unsigned long n = files.count > leave ? static_cast<unsigned long>(files.count - leave) : 0;
    CallPrintfCallback(callback, nullptr, kQuotaMessageLevel, "%s: %lu files to compress", m.label, n);
    if (n == 0)
        return 0;

    CompressStreams streams;
    i32 compressed = 0;
    CMyList::Node* node = files.head;
    for (unsigned long i = 0; i < n && node != nullptr; ++i, node = node->next) {
        const auto* item = static_cast<const CMyBoundedFileItem*>(node->data);
        char path[kPathSize];
        char target[kPathSize + 8];
        size_t nameLength = std::strlen(item->name);
        if (dirLength + nameLength >= sizeof path)
            continue;
        std::memcpy(path, search, dirLength);
        std::memcpy(path + dirLength, item->name, nameLength + 1);
        MySnprintf(target, sizeof target, "%s.%s", path, m.extension);
        if (CompressFile(method, streams, item->name, path, target, callback))
            ++compressed;
    }
    return compressed;
}
