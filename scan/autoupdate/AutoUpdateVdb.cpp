/*
 * Updates an installed signature database to the newest version the update server names.
 * AutoUpdateVdb reads the server's answer, compares versions and tries the increment first; a
 * missing, refused or unusable increment leads on to the whole file. Either kind of download must
 * pass SignatureMatches before it is used, and both ways end in Install, which checks the database
 * and replaces the file. One Context carries the HTTP request through all downloads: proxy, agent
 * and abort event are set once, while Download sets address, output and flags each time.
 */
#include "scan/autoupdate/AutoUpdateVdb.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/sync/WinportStore.h"
#include "core/winport/FileNames.h"
#include "core/winport/TimeRecords.h"
#include "net/http/HttpGet.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"
#include "streams/stream/ReplaceFileWith.h"
#include "unpack/update/UpdateSignature.h"
#include "unpack/vdb/VdbContainer.h"

namespace {

const char kScript[] = "/cgi-bin/q7cmdscan_w32.pl";
// The server's answer is a short text; a database may be large.
constexpr u64 kMaxAnswer = 1u << 20;

// Owns none of its pointers: the strings belong to AutoUpdateVdb's caller and must outlive the
// update. publicKey is the path of the key file, not the key.
struct Context {
    HttpGetRequest request;
    AutoUpdateLogFunction log;
    void* logContext;
    const char* publicKey;
    const char* serverUrl;
};

// Polls the event with a timeout of zero, so it never blocks; a wait result of 0 means the event
// is signalled.
bool Aborted(const Context& c) {
    u64 e = c.request.abortEvent;
    return e != 0 && e != ~0ull && WaitForSingleObject(reinterpret_cast<HANDLE>(e), 0) == 0;
}

// Downloads url into an emptied buffer; HttpGet's code (-27 for a URL that
// does not fit).
i32 Download(Context* c, const char* url, CMyStreamBuf* into) {
    // Emptying first lets callers reuse one buffer for a retry or for the next file without
    // leftover bytes.
    into->Clear();
    // snprintf returns the length the full text needs, so a result at or above the buffer size
    // means the URL was cut; it is rejected before any request is sent.
    if (snprintf(c->request.url, sizeof c->request.url, "%s", url) >= static_cast<int>(sizeof c->request.url))
        return kHttpGetBadUrl;
    c->request.output = into;
    // The locations in the server's answer are its word: another server
    // than the configured one is never reached on this host.
    c->request.flags = HttpUrlNamesServer(url, c->serverUrl) ? 0 : kHttpGetNotGatewayLocal;
    i32 rc = HttpGet(&c->request);
    // Rewound after success and failure alike, so a reader starts at the first byte.
    into->Seek(0, 0);
    if (rc == kHttpGetRefusedTarget)
        c->log(c->logContext, kAutoUpdateWarn,
               "autoupdate: download of %s refused: the update server named a server on this host", url);
    return rc;
}

// Fetches url + ".sig" and checks data against it.
bool SignatureMatches(Context* c, const char* url, CMyStreamBuf* data) {
    char sigUrl[1100];
    snprintf(sigUrl, sizeof sigUrl, "%s%s", url, kUpdateSignatureSuffix);
    // There is room for one byte more than a signature, so an overlong answer cannot pass as one
    // cut to the right length. The size test below demands the exact length.
    CMyStreamBuf signature(0, kUpdateSignatureSize + 1, 0, 0, 0);
    if (Download(c, sigUrl, &signature) != kHttpGetOk || signature.GetSize() != kUpdateSignatureSize)
        return false;
    u8 bytes[kUpdateSignatureSize];
    signature.Seek(0, 0);
    // Only kUpdateSigOk counts as a match; every other result of the check is a refusal, as is a
    // short read.
    return signature.ReadExact(bytes, sizeof bytes) &&
           VerifyUpdateSignatureStream(data, bytes, sizeof bytes, c->publicKey) == kUpdateSigOk;
}

// Writes the buffer to path through a temporary file and a rename.
bool WriteReplacing(const char* path, CMyStreamBuf* data) {
    // The callback reports success only if the number of bytes copied equals the buffer's size, so
    // a short write counts as a failure.
    return ReplaceFileWith(path, 0644, [data](CMyStream* out) {
        data->Seek(0, 0);
        u64 size = data->GetSize();
        return data->CopyTo(out, ~0ull) == size;
    });
}

// Returns true only when the whole file was copied. After false the buffer may hold a part of it
// and must not be used.
bool ReadFileInto(const char* path, CMyStreamBuf* into) {
    into->Clear();
    CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
    if (!file.OpenSequentialRead(path))
        return false;
    u64 size = file.GetSize();
    bool ok = size != CMyStream::kSeekFailed && file.CopyTo(into, ~0ull) == size;
    into->Seek(0, 0);
    return ok;
}

// Tells Install whether a fallback is left: a bad merge can still be followed by the whole
// download, a bad whole database cannot.
enum class Source { Merge, Whole };

// Checks and installs a new database. kAutoUpdateDone, kAutoUpdateFailed,
// or -1 when a merge result is invalid (the caller downloads the whole one).
i32 Install(Context* c, CMyStreamBuf* data, Source source, const char* installed, u32 oldVersion,
            const SYSTEMTIME& oldTime) {
    u32 version = 0;
    SYSTEMTIME buildTime{};
    data->Seek(0, 0);
    // The check comes before the write, so a rejected database never touches the installed file.
    // The version and build time used below are read from the new database itself, not from the
    // server's answer.
    if (!CheckQ7VdbFile(data, &version, &buildTime, nullptr)) {
        if (source == Source::Merge) {
            c->log(c->logContext, kAutoUpdateInfo, "autoupdate: invalid vdb after patch -> start full download");
            return -1;
        }
        c->log(c->logContext, kAutoUpdateWarn, "autoupdate: can't load vdb-file (vdb-file invalid)");
        return kAutoUpdateFailed;
    }
    if (!WriteReplacing(installed, data)) {
        c->log(c->logContext, kAutoUpdateWarn, "autoupdate: can't open %s", installed);
        return kAutoUpdateFailed;
    }
    FILETIME ft;
    // The file's times are set to the database's build time. The result of this step is not part
    // of the update's result, because the new file is already in place.
    if (SystemTimeToFileTime(&buildTime, &ft))
        SetFileTimesByName(installed, nullptr, &ft, &ft);
    c->log(c->logContext, kAutoUpdateInfo, "autoupdate: update successfull %.4d.%.2d.%.2d (%u) to %.4d.%.2d.%.2d (%u)",
           oldTime.wYear, oldTime.wMonth, oldTime.wDay, oldVersion, buildTime.wYear, buildTime.wMonth, buildTime.wDay,
           version);
    return kAutoUpdateDone;
}

// After a failed download: 1 when aborted, 0 to go on with the whole
// database (-12), else the failure.
i32 AfterFailedDiff(Context* c, i32 rc) {
    // Tested before the code is looked at, because an abort also shows up as a failed download and
    // must not lead to a retry or a fallback.
    if (Aborted(*c)) {
        c->log(c->logContext, kAutoUpdateInfo, "autoupdate: abort signaled");
        return kAutoUpdateAborted;
    }
    // A bad status is taken to mean that the server has no increment for this pair of versions, so
    // a second attempt is skipped.
    if (rc == kHttpGetBadStatus) {
        c->log(c->logContext, kAutoUpdateInfo, "autoupdate: can't find diff-vdb -> full download");
        return 0;
    }
    // A refused location is not tried again.
    if (rc == kHttpGetRefusedTarget)
        return 0;
    // The caller downloads once more on this value; when it comes a second time, the update fails.
    return -1;
}

} // namespace

// For fileName "Q7sigs.vdb", a directory "/opt/db" gives "/opt/db/Q7sigs.vdb". If
// "/opt/db/q7SIGS.vdb" is passed and is an existing file, nothing is appended and only the letter
// case is looked up.
void JoinPathResolveCase(char* target, size_t size, const char* directory, const char* fileName, bool resolve) {
    if (size == 0)
        return;
    snprintf(target, size, "%s", directory != nullptr ? directory : "");
    size_t length = strlen(target);
    size_t nameLength = strlen(fileName);
    struct stat st;
    // The directory text counts as naming the file only if its last component matches without
    // regard to case and is an existing non-directory. "/opt/myQ7sigs.vdb" fails because the match
    // does not begin after a separator, and a directory that bears the file's name gets the name
    // appended.
    bool named = length >= nameLength && strcasecmp(target + length - nameLength, fileName) == 0 &&
                 (length == nameLength || target[length - nameLength - 1] == '/' ||
                  target[length - nameLength - 1] == '\\') &&
                 stat(target, &st) == 0 && !S_ISDIR(st.st_mode);
    if (length == 0) {
        snprintf(target, size, "%s", fileName);
    } else if (!named) {
        bool slash = target[length - 1] == '/' || target[length - 1] == '\\';
        snprintf(target + length, size - length, "%s%s", slash ? "" : "/", fileName);
    }
    if (!resolve)
        return;
    // The name as the directory shows it.
    length = strlen(target);
    if (length < nameLength)
        return;
    // Points into target, so copying a directory entry over it changes the result in place. The
    // length stays the same, because only names of equal length are accepted.
    char* name = target + length - nameLength;
    char dirPath[PATH_MAX];
    size_t dirLength = static_cast<size_t>(name - target);
    if (dirLength >= sizeof dirPath)
        return;
    memcpy(dirPath, target, dirLength);
    dirPath[dirLength] = 0;
    // A bare file name has no directory part and is looked up in the current directory.
    DIR* dir = opendir(dirLength == 0 ? "." : dirPath);
    if (dir == nullptr)
        return;
    for (struct dirent* e; (e = readdir(dir)) != nullptr;) {
        // Each entry that matches apart from case overwrites the name, so without an exact match
        // the last one read stays.
        if (strcasecmp(e->d_name, name) == 0 && strlen(e->d_name) == nameLength) {
            memcpy(name, e->d_name, nameLength);
            // An exact match wins over others that differ in case.
            if (strcmp(e->d_name, fileName) == 0)
                break;
        }
    }
    closedir(dir);
}

i32 AutoUpdateVdb(VdbPatchFunction patch, const char* directory, const char* serverUrl, const char* proxyHost,
                  u16 proxyPort, u64 abortEvent, AutoUpdateLogFunction log, void* logContext,
                  const char* userAgent, const char* publicKeyPath) {
    // Zeroed, so a proxy or user agent that is not given stays an empty text in the request.
    Context c{};
    c.log = log;
    c.logContext = logContext;
    c.publicKey = publicKeyPath;
    c.serverUrl = serverUrl;
    if (proxyHost != nullptr && proxyHost[0] != 0) {
        snprintf(c.request.proxyHost, sizeof c.request.proxyHost, "%s", proxyHost);
        c.request.port = proxyPort;
    }
    if (userAgent != nullptr)
        snprintf(c.request.userAgent, sizeof c.request.userAgent, "%s", userAgent);
    c.request.abortEvent = abortEvent;

    char url[1100];
    snprintf(url, sizeof url, "%s%s", serverUrl, kScript);
    CMyStreamBuf buffer(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    // The answer has its own buffer with a size limit, while the buffer for databases has none.
    CMyStreamBuf answer(0, kMaxAnswer, 0, 0, 0);
    i32 rc = Download(&c, url, &answer);
    if (rc != kHttpGetOk) {
        log(logContext, kAutoUpdateWarn, "autoupdate: can't load %s from %s (ret=%d)", kScript, serverUrl, rc);
        return kAutoUpdateFailed;
    }
    CCfgTree tree;
    const char* fullUrl = nullptr;
    u32 newest = 0;
    if (tree.LoadFromStream(&answer)) {
        // A missing entry gives an empty text, which strtoul turns into 0; the test below then
        // treats it like an answer that could not be parsed.
        newest = static_cast<u32>(strtoul(tree.GetPathStringF("", "up/q7sigs"), nullptr, 10));
        fullUrl = tree.GetPathStringF(nullptr, "url/full");
    }
    if (newest == 0 || fullUrl == nullptr) {
        log(logContext, kAutoUpdateWarn, "autoupdate: can't parse %s", kScript);
        return kAutoUpdateFailed;
    }
    // Without an address of its own, the increment is looked for where the whole database lies.
    const char* diffUrl = tree.GetPathStringF(fullUrl, "url/diff");

    char installed[PATH_MAX];
    JoinPathResolveCase(installed, sizeof installed, directory, "Q7sigs.vdb", true);
    struct stat st;
    // A database must already be there: its version selects the increment and it is the base of
    // the merge. A first installation is not done here.
    if (stat(installed, &st) != 0) {
        log(logContext, kAutoUpdateWarn, "autoupdate: file %s not found", installed);
        return kAutoUpdateFailed;
    }
    u32 installedVersion = 0;
    SYSTEMTIME installedTime{};
    {
        // The inner block closes this handle before the merge and the replacement work on the same
        // path.
        CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
        if (!file.OpenSequentialRead(installed)) {
            log(logContext, kAutoUpdateWarn, "autoupdate: can't open %s", installed);
            return kAutoUpdateFailed;
        }
        if (!CheckQ7VdbFile(&file, &installedVersion, &installedTime, nullptr)) {
            log(logContext, kAutoUpdateWarn, "autoupdate: invalid vdbfile %s", installed);
            return kAutoUpdateFailed;
        }
    }
    // A newer installed version also counts as current, so the server's answer cannot cause a step
    // back.
    if (installedVersion >= newest) {
        log(logContext, kAutoUpdateInfo, "autoupdate: Q7sigs.vdb(%u) up to date", installedVersion);
        return kAutoUpdateCurrent;
    }

    // The incremental file first.
    char name[64];
    // The newest version comes first, each padded to nine digits: from 1230 to 1234 the name is
    // "q7sigs000001234-000001230.diff".
    snprintf(name, sizeof name, "q7sigs%.9u-%.9u.diff", newest, installedVersion);
    log(logContext, kAutoUpdateInfo, "autoupdate: search for %s", name);
    snprintf(url, sizeof url, "%s%s", diffUrl, name);
    rc = Download(&c, url, &buffer);
    // When the increment is given up for the whole database, rc keeps its error code, and that
    // makes the merge part below be skipped.
    if (rc != kHttpGetOk) {
        i32 next = AfterFailedDiff(&c, rc);
        if (next == kAutoUpdateAborted)
            return next;
        if (next < 0) {
            // Any other error is retried once.
            rc = Download(&c, url, &buffer);
            if (rc != kHttpGetOk) {
                next = AfterFailedDiff(&c, rc);
                if (next == kAutoUpdateAborted)
                    return next;
                if (next < 0) {
                    log(logContext, kAutoUpdateInfo, "autoupdate: download-error (%d)", rc);
                    return kAutoUpdateFailed;
                }
            }
        }
    }
    if (rc == kHttpGetOk) {
        log(logContext, kAutoUpdateInfo, "autoupdate: download finished (%u kb)",
            static_cast<u32>(buffer.GetSize() / 1024));
        if (!SignatureMatches(&c, url, &buffer)) {
            log(logContext, kAutoUpdateWarn, "autoupdate: signature of %s refused -> start full download", name);
        } else {
            char incPath[PATH_MAX], newPath[PATH_MAX + 8];
            JoinPathResolveCase(incPath, sizeof incPath, directory, name, true);
            // The merge function takes paths, so the checked increment has to be written to disk
            // first. It is deleted right after the merge, whatever the result.
            if (!WriteReplacing(incPath, &buffer)) {
                log(logContext, kAutoUpdateInfo, "autoupdate: can't create %s", incPath);
                return kAutoUpdateFailed;
            }
            // The merge writes to a name beside the installed file, so the current database stays
            // untouched until the result has passed Install's check.
            snprintf(newPath, sizeof newPath, "%s.new", installed);
            i32 patched = patch(installed, newPath, incPath);
            unlink(incPath);
            if (patched != 0) {
                unlink(newPath);
                log(logContext, kAutoUpdateInfo, "autoupdate: error patch vdb (%d) -> start full download", patched);
            } else {
                // The merged file is read back into the buffer that held the increment and then
                // deleted; Install writes it out again by way of WriteReplacing.
                bool read = ReadFileInto(newPath, &buffer);
                unlink(newPath);
                if (read) {
                    rc = Install(&c, &buffer, Source::Merge, installed, installedVersion, installedTime);
                    // Only -1, an invalid merge result, goes on to the whole download. Success and
                    // a failed replacement both end the update here, while an unreadable merge
                    // result also falls through.
                    if (rc >= 0)
                        return rc;
                }
            }
        }
    }

    // The whole database.
    snprintf(name, sizeof name, "q7sigs%.9u.vdb", newest);
    log(logContext, kAutoUpdateInfo, "autoupdate: search for %s", name);
    // For version 1234 the name is "q7sigs000001234.vdb".
    snprintf(url, sizeof url, "%s%s", fullUrl, name);
    rc = Download(&c, url, &buffer);
    if (rc != kHttpGetOk) {
        // There is no second attempt for the whole database; an abort is only told apart from a
        // real failure.
        if (Aborted(c)) {
            log(logContext, kAutoUpdateInfo, "autoupdate: abort signaled");
            return kAutoUpdateAborted;
        }
        log(logContext, kAutoUpdateWarn, "autoupdate: can't find full-vdb (%s)", url);
        return kAutoUpdateFailed;
    }
    if (!SignatureMatches(&c, url, &buffer)) {
        log(logContext, kAutoUpdateWarn, "autoupdate: can't load vdb-file (signature invalid)");
        return kAutoUpdateFailed;
    }
    // With Source::Whole, Install never returns -1, so its value is one of the public result
    // codes.
    return Install(&c, &buffer, Source::Whole, installed, installedVersion, installedTime);
}
