// Update discovery and download: the update-info request, the cache folder
// update/cache, the checks a file passes before it is kept (signature,
// package header and checksum), the offline storage and the cache clean-up.
//
// Everything the update server sends is untrusted: a file reaches the cache
// only after its detached signature and, for packages, its header and
// checksum were found right.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "codecs/compress/Bzip2Stream.h"
#include "core/text/Checksum.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"
#include "streams/version/OsVersionInfo.h"
#include "unpack/frame/ArchiveItemText.h"
#include "unpack/frame/CArchiveHandle.h"
#include "unpack/update/UpdateSignature.h"
#include "updater/AutoUpdate.h"
#include "updater/UpdateFiles.h"
#include "updater/UpdatePackageHeader.h"

namespace {

// Result of DownloadToFile when the file cannot be written.
constexpr i32 kDownloadWriteFailed = -30;

// The meaning of a result of DownloadToFile, after the code in a log line.
const char* DownloadResultText(i32 code) {
    return code == kDownloadWriteFailed ? "the downloaded file could not be written" : HttpGetResultText(code);
}

// Downloads url into the file at path (created or emptied); the client's
// code, or kDownloadWriteFailed when the file cannot be written.
i32 DownloadToFile(HttpGetRequest* request, const char* url, const char* path) {
    CMyStreamHandle file(0, 0, 0);
    // Creating the file comes before the request, so a path that cannot be written costs no
    // network traffic.
    if (!CMyStream::CreateFile(&file, path)) return kDownloadWriteFailed;
    snprintf(request->url, sizeof request->url, "%s", url);
    request->output = &file;
    i32 rc = HttpGet(request);
    // The handle lives only in this call while the request is used again, so the pointer must not
    // outlast it.
    request->output = nullptr;
    // A failed close means the content may not have reached the file. It replaces the result only
    // after a good transfer, so an earlier download error keeps its own code.
    if (!file.Close() && rc == kHttpGetOk) rc = kDownloadWriteFailed;
    if (rc != kHttpGetOk) unlink(path);
    return rc;
}

bool CopyFile(const char* from, const char* to) {
    CMyStreamHandle in(0, 0, 0);
    CMyStreamHandle out(0, 0, 0);
    if (!in.OpenSequentialRead(from) || !CMyStream::CreateFile(&out, to)) return false;
    const u64 size = in.GetSize();
    in.Seek(0, 0);
    // A short copy counts as a failure, and so does a close that fails after the last byte.
    return in.CopyTo(&out, size) == size && out.Close();
}

u64 NowSeconds() { return static_cast<u64>(time(nullptr)); }

} // namespace

// Checksums the raw text of the network card's address, line end included: 17 characters and a
// newline make 18 bytes, which fit the buffer. The result is 0 when there is no eth0 or nothing
// can be read. FetchUpdateInfo sends it as the first query value.
u32 CAutoUpdate::ReadMachineId() {
    int fd = open("/sys/class/net/eth0/address", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char bytes[24];
    const ssize_t n = read(fd, bytes, sizeof bytes);
    close(fd);
    if (n <= 0) return 0;
    CksumState state = {0, 0};
    CksumUpdate(&state, bytes, static_cast<u32>(n));
    return CksumFinal(&state);
}

void CAutoUpdate::ShowDownloadProgress(uintptr_t context, u64 total, u64 received) {
    CAutoUpdate* self = reinterpret_cast<CAutoUpdate*>(context);
    // FetchFile sets this time to one second ahead before a download, so a transfer that ends
    // sooner prints nothing.
    if (NowSeconds() < self->m_nextProgress) return;
    // An unknown size arrives as all ones. That and zero print as 0 %, which also keeps the
    // division below from dividing by zero. With 5000 of 20000 bytes received the line says 25 %.
    const bool known = total != ~0ull && total != 0;
    printf("Download-Status: %u %%\n", known ? static_cast<u32>(received * 100 / total) : 0u);
    self->m_nextProgress += 1;
}

const char* CAutoUpdate::InfoValue(const char* key) { return m_info->GetPathStringF(nullptr, "%s", key); }

void CAutoUpdate::ReadOfferedVersions() {
    // A missing key reads as "0" and text without leading digits parses to 0, so an offer the
    // server leaves out becomes version 0.
    const auto number = [&](const char* key) {
        const char* text = m_info->GetPathStringF("0", "up/%s", key);
        return static_cast<u32>(strtoul(text, nullptr, 10));
    };
    // Starting from a fresh set keeps numbers of an earlier reply out: without antispam the three
    // fields below are not assigned at all.
    m_offered = VersionSet();
    m_offered.updater = number("update");
    m_offered.product = number(m_productId.CStr());
    m_offered.engine = number("q7modul");
    m_offered.vdbBuild = number("q7sigs");
    if (m_product->hasAntispam) {
        m_offered.antispam = number("antispam");
        m_offered.sdbBuild = number("sdb");
        m_offered.udbBuild = number("udb");
    }
    // The texts are made from the numbers, so this has to follow the last assignment.
    m_offered.MakeTexts();
    // An absent or unknown word leaves the mode as it was before the reply.
    if (const char* mode = InfoValue("binaryupdate")) {
        if (strcasecmp(mode, "no") == 0) m_binaryMode = kBinaryNo;
        if (strcasecmp(mode, "yes") == 0) m_binaryMode = kBinaryYes;
        if (strcasecmp(mode, "modulesonly") == 0) m_binaryMode = kBinaryModulesOnly;
    }
}

// Puts a file, and its signature if one lies beside it, into the storage folder under the given
// name. Failures are only logged, so the update on this machine goes on without the copy.
void CAutoUpdate::StoreForClient(const char* path, const char* name) {
    // Offline machines read the storage: every file there appears only
    // whole, and what a killed run left beside it goes.
    FString_G target;
    target.Format("%s/%s", m_storage.CStr(), name);
    if (!ReplaceFileDurably(path, target.CStr(), 0644))
        m_log.Print(LOGT_WARN, "Cannot store '%s' in '%s'", name, m_storage.CStr());
    // The offline machine checks the signature as well: it travels along.
    FString_G sig;
    sig.Format("%s.sig", path);
    // The update-info comes here without a signature file, so a missing one is no error.
    if (access(sig.CStr(), F_OK) == 0) {
        target.Append(".sig", 4);
        if (!ReplaceFileDurably(sig.CStr(), target.CStr(), 0644))
            m_log.Print(LOGT_WARN, "Cannot store '%s.sig' in '%s'", name, m_storage.CStr());
    }
}

// Lets the storage setting name an archive instead of a folder. When it is a regular file with
// items in it, they are unpacked and m_storage is pointed at the new folder; otherwise m_storage
// stays unchanged. It must run before a path is built from m_storage.
void CAutoUpdate::UnpackStorageArchive() {
    struct stat info;
    if (stat(m_storage.CStr(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    CMyStreamHandle file(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
    if (!file.OpenSequentialRead(m_storage.CStr())) return;
    CArchiveHandle archive;
    if (archive.Open(&file, nullptr, nullptr, nullptr) != 0 || archive.GetItemCount() == 0) return;
    FString_G folder;
    // The process id names the folder: process 4660 gets 00001234. An existing folder of that name
    // is used again.
    folder.Format("update/tmp/%08x", static_cast<u32>(getpid()));
    if (mkdir(folder.CStr(), 0700) != 0 && errno != EEXIST) return;
    m_unpackDir.AssignFString(folder);
    m_log.Print(LOGT_INFO, "Unpacking archive '%s' to '%s'", m_storage.CStr(), folder.CStr());
    FString_G name, target;
    for (bool more = archive.FindFirst(nullptr); more; more = archive.FindNext(nullptr)) {
        // Item names come in a form that cannot leave the folder; one with
        // a sub-folder does not open and fails like any other item.
        ArchiveItemNameUtf8(archive, name);
        target.Format("%s/%s", folder.CStr(), name.CStr());
        CMyStreamHandle out(0, 0, 0);
        bool ok = CMyStream::CreateFile(&out, target.CStr());
        ok = ok && archive.ExtractItem(&out, nullptr, true) >= 0;
        // The close stands first so that it runs even after a failed extraction, before the file
        // is unlinked.
        ok = out.Close() && ok;
        if (!ok) {
            m_log.Print(LOGT_WARN, "Failed to uncompress '%s'", name.CStr());
            unlink(target.CStr());
        }
    }
    // The switch happens even if some items failed. Such a file is then missing from the folder,
    // and FetchFile reports it when it is asked for.
    m_storage.AssignFString(folder);
}

// Gets the update-info, from the storage in client mode and from the server otherwise, and fills
// m_info and m_offered. Returns 1 when both are ready, kUpdNoInfo when no server is set or the
// download fails, and 0 when the reply cannot be loaded or the server is being updated itself.
i32 CAutoUpdate::FetchUpdateInfo() {
    FString_G replyPath;
    if (m_mode == kModeClient) {
        UnpackStorageArchive();
        replyPath.Format("%s/%s", m_storage.CStr(), m_productId.CStr());
    } else if (m_server.Length() == 0) {
        m_log.Print(LOGT_INFO, "No update server set (autoupdate/webserver): no update fetched");
        return kUpdNoInfo;
    } else {
        OsVersionInfo os(true);
        char query[260];
        snprintf(query, sizeof query, "?A=%.8X&B=%u.%u.%u.%u.%u.%u.%u.%u&C=%u.%u.%u.%u", ReadMachineId(), os.major,
                 os.minor, os.servicePackMajor, os.servicePackMinor, 21u, os.productType, os.suiteMask, os.build,
                 m_installed.updater, m_installed.product, m_installed.engine, m_installed.vdbBuild);
        FString_G url;
        // A setting that already contains "cgi-bin" is taken as the complete script address.
        // Otherwise the script is derived from the product: server S and product P give
        // S/cgi-bin/P.pl.
        if (strstr(m_server.CStr(), "cgi-bin") != nullptr) {
            url.SetCStr(m_server.CStr());
        } else {
            url.Format("%s/cgi-bin/%s.pl", m_server.CStr(), m_productId.CStr());
        }
        // Logged before the query is added, so this line shows neither the machine id nor the
        // installed versions.
        m_log.Print(LOGT_INFO, "Used update path '%s'", url.CStr());
        url.Append(query, static_cast<u32>(strlen(query)));
        replyPath.Format("update/tmp/%s.info", m_productId.CStr());
        const i32 rc = DownloadToFile(&m_request, url.CStr(), replyPath.CStr());
        if (rc != 0) {
            m_log.Print(LOGT_WARN, "Failed to connect to update-server (server: %s, download error: %d - %s)",
                        m_server.CStr(), rc, DownloadResultText(rc));
            return kUpdNoInfo;
        }
    }
    delete m_info;
    // A new tree for each reply, so that keys of an earlier one cannot show through. InfoValue
    // reads from this tree and needs it to exist.
    m_info = new CCfgTree();
    CMyStreamHandle stream(0, 0, 0);
    if (!stream.OpenSequentialRead(replyPath.CStr()) || !m_info->LoadFromStream(&stream)) {
        m_log.Print(LOGT_WARN, "Error loading update-info");
        return 0;
    }
    stream.Close();
    // The presence of the key decides; its value is not looked at.
    if (InfoValue("update/running") != nullptr) {
        m_log.Print(LOGT_WARN, "Server-update is currently in progress.");
        return 0;
    }
    // Only a reply that loaded and announced no running server update replaces the cached one. In
    // client mode the reply lies in the storage itself, and a rename would take it away from
    // there.
    if (m_mode != kModeClient) {
        FString_G saved;
        saved.Format("update/cache/%s", m_productId.CStr());
        rename(replyPath.CStr(), saved.CStr());
        if (m_mode == kModeServer) StoreForClient(saved.CStr(), m_productId.CStr());
    }
    // With only a full address given, difference files are looked for there too. FetchFile relies
    // on this when it picks its base.
    if (InfoValue("url/diff") == nullptr && InfoValue("url/full") != nullptr)
        m_info->SetValue("url/diff", InfoValue("url/full"), true);
    ReadOfferedVersions();
    LogVersions("NewVersions", m_offered);
    return 1;
}

bool CAutoUpdate::VerifyDownload(const char* path, const char* name) {
    const i32 rc = VerifyUpdateSignatureFile(path, nullptr, kUpdatePublicKeyFile);
    if (rc == kUpdateSigOk) return true;
    m_log.Print(LOGT_WARN, "Signature check of '%s' failed (%d)", name, rc);
    return false;
}

// Only packages are checked against the two versions. For the other kinds the signature check that
// callers make first is the whole test.
bool CAutoUpdate::CheckCachedPackage(u32 kind, u32 fromVersion, u32 toVersion, const char* path) {
    if (kind != kFetchPackage) return true;
    return CheckPackageFile(path, fromVersion, toVersion);
}

// Brings one file and its signature into the cache and sets cachePath to its place there, whatever
// the result. Returns 1 for a valid file already in the cache, 0 after a fresh fetch and -1 on
// failure. An install-only run without a valid cached file also gets 0, so 0 alone does not tell
// that the file exists.
i32 CAutoUpdate::FetchFile(u32 kind, u32 fromVersion, u32 toVersion, FString_G* cachePath, const char* name) {
    cachePath->Format("update/cache/%s", name);
    FString_G sigPath;
    sigPath.Format("%s.sig", cachePath->CStr());
    struct stat info;
    if (stat(cachePath->CStr(), &info) == 0) {
        // Being in the cache is not enough: signature and package are checked again on each use. A
        // file that fails is removed with its signature and then fetched anew, unless this is an
        // install-only run.
        if (VerifyDownload(cachePath->CStr(), name) && CheckCachedPackage(kind, fromVersion, toVersion, cachePath->CStr())) {
            m_log.Print(LOGT_INFO, "%s - File found in cache.", name);
            return 1;
        }
        unlink(cachePath->CStr());
        unlink(sigPath.CStr());
    }
    if (m_installOnly) return 0;
    FString_G part;
    // The new file is gathered in update/tmp and moves to the cache only after its checks, so an
    // interrupted fetch leaves no half file under the cache name.
    part.Format("update/tmp/%s", name);
    FString_G partSig;
    partSig.Format("%s.sig", part.CStr());
    FString_G source;
    if (m_mode == kModeClient) {
        source.Format("%s/%s", m_storage.CStr(), name);
        FString_G sourceSig;
        sourceSig.Format("%s.sig", source.CStr());
        if (stat(source.CStr(), &info) != 0) {
            m_log.Print(LOGT_WARN, "File '%s' not found in storage", name);
            return -1;
        }
        // The signature must be in the storage as well; without it the file is rejected before any
        // check.
        if (!CopyFile(source.CStr(), part.CStr()) || !CopyFile(sourceSig.CStr(), partSig.CStr())) {
            m_log.Print(LOGT_WARN, "Invalid storage-file '%s'", name);
            return -1;
        }
    } else {
        const char* base = InfoValue(kind == kFetchDbDiff ? "url/diff" : "url/full");
        source.Format("%s%s", base != nullptr ? base : "", name);
        m_nextProgress = NowSeconds() + 1;
        m_request.progress = ShowDownloadProgress;
        m_request.userData = reinterpret_cast<uintptr_t>(this);
        // The base is the update server's word: another server than the
        // configured one is never reached on this host.
        const u32 flags = m_request.flags;
        if (!HttpUrlNamesServer(source.CStr(), m_server.CStr())) m_request.flags |= kHttpGetNotGatewayLocal;
        i32 rc = DownloadToFile(&m_request, source.CStr(), part.CStr());
        FString_G sigUrl;
        sigUrl.Format("%s.sig", source.CStr());
        // The signature is asked for only once the file itself has arrived, and rc then tells how
        // the pair went.
        if (rc == 0) rc = DownloadToFile(&m_request, sigUrl.CStr(), partSig.CStr());
        m_request.progress = nullptr;
        m_request.flags = flags;
        if (rc == kHttpGetRefusedTarget) {
            m_log.Print(LOGT_WARN, "Download of '%s' refused: the update server named a server on this host",
                        source.CStr());
            unlink(part.CStr());
            return -1;
        }
        if (rc != 0) {
            m_log.Print(LOGT_WARN, "Error downloading '%s' (download error:%d - %s)", source.CStr(), rc,
                        DownloadResultText(rc));
            // DownloadToFile removes the file it failed on. This covers the other case, where the
            // file arrived and its signature did not.
            unlink(part.CStr());
            return -1;
        }
    }
    // Storage files and downloads pass the same checks as cached ones, and both parts go when one
    // of them fails.
    if (!VerifyDownload(part.CStr(), name) || !CheckCachedPackage(kind, fromVersion, toVersion, part.CStr())) {
        if (m_mode == kModeClient) {
            m_log.Print(LOGT_WARN, "Invalid storage-file '%s'", name);
        } else {
            m_log.Print(LOGT_WARN, "Invalid downloaded file '%s'", source.CStr());
        }
        unlink(part.CStr());
        unlink(partSig.CStr());
        return -1;
    }
    // The signature goes first: a file in the cache always has its own.
    if (rename(partSig.CStr(), sigPath.CStr()) != 0 || rename(part.CStr(), cachePath->CStr()) != 0) {
        m_log.Print(LOGT_WARN, "Cannot create cache-file '%s'", cachePath->CStr());
        unlink(part.CStr());
        unlink(partSig.CStr());
        return -1;
    }
    if (m_mode == kModeClient) {
        m_log.Print(LOGT_INFO, "Successfully retrieved '%s' from storage.", name);
    } else {
        m_log.Print(LOGT_INFO, "Successfully downloaded '%s'.", source.CStr());
    }
    return 0;
}

// Removes cached files older than what is installed, and files that belong to no known component.
// The number right after the prefix decides: with build 150 installed, q7sigs120 goes while
// q7sigs150 and q7sigs160 stay. Parsing stops at the first non-digit, so q7sigs120.sig is judged
// like its file.
void CAutoUpdate::CleanUpdateCache() {
    const struct {
        const char* prefix;
        u32 installed;
    } table[] = {
        {m_productId.CStr(), m_installed.product}, {m_engineModule.CStr(), m_installed.engine},
        {"q7sigs", m_installed.vdbBuild},          {m_antispamModule.CStr(), m_installed.antispam},
        {"antispam", m_installed.sdbBuild},        {"urlfilter", m_installed.udbBuild},
        {m_updaterModule.CStr(), m_installed.updater},
    };
    DIR* dir = opendir("update/cache");
    if (dir == nullptr) return;
    while (struct dirent* entry = readdir(dir)) {
        FString_G path;
        path.Format("update/cache/%s", entry->d_name);
        struct stat info;
        // Folders are passed over, which covers "." and ".." too.
        if (lstat(path.CStr(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
        // Stays true for a name that matches no row.
        bool remove = true;
        for (const auto& row : table) {
            const size_t n = strlen(row.prefix);
            // An empty prefix would match any name and end the search at the wrong row.
            if (n == 0 || strncasecmp(entry->d_name, row.prefix, n) != 0) continue;
            const u32 number = static_cast<u32>(strtoul(entry->d_name + n, nullptr, 10));
            // A name without a number after the prefix is kept. The saved update-info, named by
            // the product id alone, stays for this reason.
            remove = number != 0 && number < row.installed;
            break;
        }
        if (remove) unlink(path.CStr());
    }
    closedir(dir);
}
