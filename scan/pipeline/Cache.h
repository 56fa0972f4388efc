#pragma once
// Cache: the download pipeline's module ("cache", depends on "config"). It
// owns what every download session shares: the temporary directory (fixed
// by the first configuration), the names of the per-thread spool files, the
// table of recently seen URLs, and the upstream client pool and scanner the
// sessions use. Each upstream response goes through one Cache::Session
// (scan/pipeline/CacheSession.h).

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "core/containers/BlockPool.h"
#include "scan/pipeline/RecentUrlTable.h"
#include "service/base/Module.h"
#include "streams/ffile/FLogInterface.h"

class ProtoClientMgr;
class Scanner;

class Cache : public FLogInterface, public Module {
public:
    class Session;

    // clientPool: where sessions get their upstream clients (not owned).
    // scanner: the scanner sessions use; null takes GetServiceScanner() at
    // each scan.
    explicit Cache(ProtoClientMgr* clientPool = nullptr, Scanner* scanner = nullptr);
    ~Cache() override;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // The module update: ApplyConfiguration.
    void Update() override { ApplyConfiguration(); }
    // On the first call only: takes the temporary directory ("tmppath") of
    // the current configuration; later reloads do not change it.
    void ApplyConfiguration();

    // The temporary directory, ending in "/" ("tmp/" until configured).
    const FString_G& GetTempDirectory() const { return m_tempDirectory; }
    // Sets the temporary directory (a "/" is added when missing) and marks
    // the first configuration as done; for programs without a configuration.
    void SetTempDirectory(const char* directory);
    // "<temporary directory>content-<thread id, 8 hex>" for the calling
    // thread.
    void MakeTempName(FString& out) const;

    RecentUrlTable& GetUrlTable() { return m_urls; }
    ProtoClientMgr* GetClientPool() const { return m_clientPool; }
    void SetClientPool(ProtoClientMgr* pool) { m_clientPool = pool; }
    // The scanner of the sessions: the one given, else the service's.
    Scanner* GetScanner() const;

    // How long a session holds an executable or archive back for a
    // background scan that has not ended: afterwards it is relayed as not
    // scanned, so that no download trickles for ever.
    static constexpr u32 kDefaultScanWaitLimitMs = 300000;
    u32 GetScanWaitLimit() const { return m_scanWaitLimitMs; }
    void SetScanWaitLimit(u32 ms) { m_scanWaitLimitMs = ms; }

    // The ring a session relays a spooled body through (holding the last
    // 64 KiB back): large, so that every read from the server and write to
    // the spool file moves many pages and the caller gets large pieces (a
    // larger ring measured no faster); below 1 MiB, so that a piece's length
    // fits the five hexadecimal digits of a chunk header. A session
    // allocates it only for a spooled body.
    static constexpr u32 kDefaultSpoolRingSize = 512u << 10;
    // Room the ring keeps beyond the held-back bytes, at least.
    static constexpr u32 kMinSpoolRingRoom = 4096;
    u32 GetSpoolRingSize() const { return m_spoolRingSize; }
    // Sizes below 64 KiB + kMinSpoolRingRoom or from 1 MiB on are taken as
    // the nearest allowed size.
    void SetSpoolRingSize(u32 size);

    // The idle relay rings and memory spools the sessions reuse (at most
    // kIdleBlocks of each, about 49 MiB with the default sizes): as many as
    // sessions relay at once under load, so that a load does not free and
    // map rings again and again; the idle ones go back when the load ends.
    static constexpr u32 kIdleBlocks = 64;
    BlockPool& GetRingPool() { return m_ringPool; }
    BlockPool& GetSpoolPool() { return m_spoolPool; }

private:
    bool m_firstCall = true;
    FString_G m_tempDirectory;
    RecentUrlTable m_urls;
    ProtoClientMgr* m_clientPool;
    Scanner* m_scanner;
    u32 m_scanWaitLimitMs = kDefaultScanWaitLimitMs;
    u32 m_spoolRingSize = kDefaultSpoolRingSize;
    BlockPool m_ringPool{kIdleBlocks};
    BlockPool m_spoolPool{kIdleBlocks};
};

// The service's cache module; null in a program that has none (tests build
// their own).
Cache* GetServiceCache();
void SetServiceCache(Cache* cache);
