// The store callback of the mail gateways: an infected body saved under the
// scan setting's quarantine store path with an information header, and the
// link to it made from the store's url. The ID in both is an MD5 over the
// body, the time, a process-wide counter and the client's address. A stored
// mail is written beside its place and appears under its name only whole.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "codecs/digest/CMsgDigest.h"
#include "codecs/mime/CMimeMail.h"
#include "config/ConfigSnapshot.h"
#include "core/sync/FMutex.h"
#include "core/text/MailDate.h"
#include "core/winport/TemporaryBeside.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/TempNames.h"
#include "mailproxy/gateway/MailGW.h"
#include "scan/scanner/Scanner.h"
#include "smtp/settings/MailScanSettings.h"
#include "streams/log/CZvLogFile.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

volatile i32 g_storeCounter = 0;
constexpr u32 kStoreBlock = 16384;
// A computed path that exists already gets a new ID; after this many the
// store gives up.
constexpr u32 kStoreTries = 16;

void PutLe16(u8* out, u16 v) {
    out[0] = static_cast<u8>(v);
    out[1] = static_cast<u8>(v >> 8);
}

void PutLe32(u8* out, u32 v) {
    for (int i = 0; i < 4; i++) out[i] = static_cast<u8>(v >> (8 * i));
}

// The ID of one store: the body's digest state fed with the time, the next
// counter value and the client's address.
void MakeStoreId(const CMsgDigest& bodyDigest, const SYSTEMTIME& now, u32 client, char id[33]) {
    CMsgDigest digest = bodyDigest;
    u8 extra[24];
    const u16 fields[8] = {now.wYear, now.wMonth, now.wDayOfWeek, now.wDay, now.wHour, now.wMinute, now.wSecond,
                           now.wMilliseconds};
    for (int i = 0; i < 8; i++) PutLe16(extra + 2 * i, fields[i]);
    PutLe32(extra + 16, static_cast<u32>(__atomic_add_fetch(&g_storeCounter, 1, __ATOMIC_SEQ_CST)));
    PutLe32(extra + 20, client);
    digest.Update(extra, sizeof extra);
    digest.Final();
    digest.ToHex(id);
}

// Stored mails are written as "<root>infected.store.<hex>" first, root being
// the store path up to the last '/' before its first '%': a place that does
// not depend on the ID and is swept of what a killed process left there.
constexpr const char* kStoreTemporaryBase = "infected.store";

timespec Now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// Temporary files last written before this process began are leftovers of
// one that was killed; those written since belong to running stores.
const timespec g_processStart = Now();
FMutex g_sweepLock;
FString_G g_sweptRoot;

void StoreTemporaryBase(const FString& pattern, FString& out) {
    const u32 percent = pattern.FindChar(0, '%');
    const u32 slash = pattern.ReverseFindChar(percent, '/');
    if (slash == 0xFFFFFFFFu) {
        out.Empty();
    } else {
        out.AssignFString(FString::SubString(pattern, 0, slash + 1));
    }
    out.AppendCString(kStoreTemporaryBase);
}

// Removes what killed processes left beside base, once per base and process.
void SweepStoreLeftovers(const FString& base) {
    g_sweepLock.Lock();
    const bool swept = g_sweptRoot.Length() == base.Length() &&
                       memcmp(g_sweptRoot.Data(), base.Data(), base.Length()) == 0;
    if (!swept) {
        g_sweptRoot.AssignFString(base);
        RemoveTemporariesBeside(g_sweptRoot.CStr(), &g_processStart);
    }
    g_sweepLock.Unlock();
}

void CreateParentOf(const FString& path) {
    const u32 slash = path.ReverseFindChar(path.Length(), '/');
    if (slash != 0xFFFFFFFFu && slash > 0) {
        FString_G directory = FString::SubString(path, 0, slash);
        CreateDirectoryTree(directory.CStr());
    }
}

void FillTemplate(const FString& pattern, const char* id, FString& out) {
    out.AssignFString(pattern);
    out.ReplaceNoCase("%TINYID%", 8, id, 3);
    out.ReplaceNoCase("%ID%", 4, id, 32);
}

const char* HeaderOr(const CMimeMail* mail, const char* name) {
    const char* value = mail != nullptr ? mail->GetHeader(name, nullptr) : nullptr;
    return value != nullptr ? value : "<none>";
}

}  // namespace

long MailGW::StoreInfectedMail(void* context, FString& link, CMyStream* body, const char* name,
                               const ScanResult& result) {
    MailGW* self = static_cast<MailGW*>(context);
    const MailScanSettings* settings = self->scanSettings;
    link.Empty();
    if (settings == nullptr || settings->quarantinePath.FindChar(0, '%') == 0xFFFFFFFFu) return 0;
    if (settings->quarantineUrl.FindChar(0, '%') == 0xFFFFFFFFu) return 0;

    SYSTEMTIME now;
    GetLocalTime(&now);
    const ConnectionInfo* info = self->GetConnectionInfo();
    const u32 client = info != nullptr ? info->clientAddress.GetIPv4() : 0;

    CMsgDigest digest;
    digest.Init(0);
    u64 length = 0;
    body->Seek(0, 0);
    u8 block[kStoreBlock];
    for (;;) {
        const u32 got = body->Read(block, sizeof block);
        if (got == 0 || got == 0xFFFFFFFFu) break;
        digest.Update(block, got);
        length += got;
    }
    CMsgDigest md5sum = digest;
    md5sum.Final();
    char md5Hex[33];
    md5sum.ToHex(md5Hex);

    FString_G base;
    StoreTemporaryBase(settings->quarantinePath, base);
    SweepStoreLeftovers(base);
    char temp[PATH_MAX + 24];
    int fd = base.Length() < PATH_MAX ? CreateTemporaryBeside(base.CStr(), temp, sizeof temp, 0600) : -1;
    if (fd < 0 && errno == ENOENT) {
        CreateParentOf(base);
        fd = CreateTemporaryBeside(base.CStr(), temp, sizeof temp, 0600);
    }
    if (fd < 0) {
        self->Log("can't store infected mail at '%s'", base.CStr());
        return 0;
    }

    char date[64];
    FormatRfc822Date(date, &now, TRUE);
    FString_G hostName;
    hostName.SetCStr(self->configuration != nullptr ? SnapshotText(self->configuration->hostName) : "");
    if (hostName.Length() == 0) {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        hostName.SetCStr(host);
    }
    Scanner* scanner = GetServiceScanner();
    const ScanEngineVersions* versions = scanner != nullptr ? &scanner->GetVersions() : nullptr;
    const FSockAddr* clientAddress = info != nullptr ? &info->clientAddress : nullptr;
    FString_G header;
    header.Format("Content-length: %llu\r\nmd5sum: %s\r\nFilename: %s\r\nTo: %s\r\nFrom: %s\r\nSubject: %s\r\n"
                  "source: %s:%d\r\ndestination: %s:%d\r\nsignatureId: %d\r\nSigname: %s\r\nVdbbuild: %d\r\n"
                  "Q7version: %s\r\nDate: %s\r\nHostname: %s\r\n\r\n",
                  static_cast<unsigned long long>(length), md5Hex, name != nullptr ? name : "",
                  HeaderOr(self->storeMail, "To"), HeaderOr(self->storeMail, "From"),
                  HeaderOr(self->storeMail, "Subject"),
                  clientAddress != nullptr ? clientAddress->ToString().CStr() : "0.0.0.0",
                  clientAddress != nullptr ? clientAddress->GetPort() : 0, self->server.GetPeer().ToString().CStr(),
                  self->server.GetPeer().GetPort(), static_cast<int>(result.signatureId),
                  result.name.Length() > 0 ? reinterpret_cast<const char*>(result.name.Data()) : "",
                  versions != nullptr ? static_cast<int>(versions->databaseSerial) : 0,
                  versions != nullptr ? versions->engineVersion : "", date, hostName.CStr());
    bool ok;
    {
        CMyStreamHandle file(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), CMyStreamHandle::kNotOwned);
        ok = file.Write(header.Data(), header.Length()) == header.Length();
        body->Seek(0, 0);
        ok = ok && body->CopyTo(&file, length) == length && file.Flush() >= 0;
        ok = file.Close() && ok;
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    // The whole file gets its name, one that no other file has: a computed
    // path that exists already gets a new ID.
    FString_G path;
    bool stored = false;
    for (u32 attempt = 0; attempt < kStoreTries && ok && !stored; attempt++) {
        char id[33];
        MakeStoreId(digest, now, client, id);
        FillTemplate(settings->quarantinePath, id, path);
        FillTemplate(settings->quarantineUrl, id, link);
        CreateParentOf(path);
        stored = LinkTemporaryAsNew(temp, path.CStr());
        if (!stored && errno != EEXIST) break;
    }
    if (!stored) {
        unlink(temp);
        self->Log("can't store infected mail at '%s'", path.Length() > 0 ? path.CStr() : temp);
        link.Empty();
    }
    return 0;
}
