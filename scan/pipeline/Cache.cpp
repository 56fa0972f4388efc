/*
 * Settles what the download sessions share. The first update that finds a configuration snapshot,
 * or a direct SetTempDirectory call, fixes the temporary directory; MakeTempName then builds spool
 * names under its "scan/". The service-wide pointer is published separately and stays null until
 * set.
 */
#include "scan/pipeline/Cache.h"

#include <sys/stat.h>

#include "config/ConfigSnapshot.h"
#include "scan/pipeline/TempName.h"
#include "scan/scanner/Scanner.h"

namespace {

Cache* g_serviceCache = nullptr;

} // namespace

Cache::Cache(ProtoClientMgr* clientPool, Scanner* scanner)
    : FLogInterface("Cache", "cache"), Module("cache", "config"), m_clientPool(clientPool), m_scanner(scanner) {
    m_tempDirectory.SetCStr("tmp/");
}

Cache::~Cache() = default;

void Cache::ApplyConfiguration() {
    if (!m_firstCall) return;
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    // The flag stays set here, so a later update tries again.
    if (snapshot == nullptr) return;
    if (snapshot->dirs.tmp.Length() != 0) SetTempDirectory(SnapshotText(snapshot->dirs.tmp));
    m_firstCall = false;
    ConfigSnapshot::ReleaseRef(snapshot);
}

void Cache::SetTempDirectory(const char* directory) {
    m_tempDirectory.SetCStr(directory);
    // The length test keeps an empty name from indexing before its start; spool files then go to
    // "scan/" under the working directory.
    if (m_tempDirectory.Length() != 0 && m_tempDirectory.Data()[m_tempDirectory.Length() - 1] != '/')
        m_tempDirectory.AppendChar('/');
    m_firstCall = false;
    // The spool files live in "scan/" below it, readable by the service
    // alone; the service's directory set-up normally made it already.
    FString_G scanDirectory;
    scanDirectory.AssignFString(m_tempDirectory);
    scanDirectory.AppendCString("scan");
    // Makes one level only, so the temporary directory itself must exist; the result is ignored
    // because "scan" usually exists.
    mkdir(scanDirectory.CStr(), 0700);
    Log("temporary directory '%s'", m_tempDirectory.CStr());
}

void Cache::MakeTempName(FString& out) const {
    FString_G directory;
    directory.AssignFString(m_tempDirectory);
    directory.AppendCString("scan/");
    MakeContentTempName(directory.CStr(), out);
}

void Cache::SetSpoolRingSize(u32 size) {
    const u32 smallest = (64u << 10) + kMinSpoolRingRoom;
    const u32 largest = (1u << 20) - 1;
    // For example, 1 MiB becomes 1048575 (0xFFFFF), and 0 becomes 69632.
    m_spoolRingSize = size < smallest ? smallest : size > largest ? largest : size;
}

Scanner* Cache::GetScanner() const { return m_scanner != nullptr ? m_scanner : GetServiceScanner(); }

Cache* GetServiceCache() { return __atomic_load_n(&g_serviceCache, __ATOMIC_ACQUIRE); }
// Release pairs with the getter's acquire: a thread that sees the pointer sees the constructed
// Cache. The previous one is not deleted.
void SetServiceCache(Cache* cache) { __atomic_store_n(&g_serviceCache, cache, __ATOMIC_RELEASE); }
