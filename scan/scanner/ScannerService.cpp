// The service's one scanner: built with the program's static objects, it
// plugs itself into the service frame (engine-ready event, database reload
// commands, queue counters, update runs, "-version -vdb").

#include <cstdio>

#include "scan/scanner/Scanner.h"
#include "service/main/Main.h"
#include "service/main/ScannerHooks.h"

namespace {

// Takes the installation directory from the service object at the first
// configuration: the service object may be built after this one.
class ServiceScanner : public Scanner {
public:
    ServiceScanner() : Scanner("") {}
    void Update() override {
        if (!m_directorySet) {
            m_directorySet = true;
            FString_G installDir;
            installDir.AssignFString(g_main.GetPaths().installDir);
            SetInstallDirectory(installDir.CStr());
        }
        Scanner::Update();
    }

private:
    bool m_directorySet = false;
};

ServiceScanner& TheScanner() {
    // Never destroyed: scan threads use it until the process ends.
    static ServiceScanner* scanner = new ServiceScanner();
    return *scanner;
}

// An engine that has not loaded gets this long for the attempt the
// command starts.
constexpr u32 kEngineLoadWaitMs = 60000;

bool ReloadVirusDatabase(FString* text) {
    return TheScanner().ReloadVirusDatabase(false, kEngineLoadWaitMs, text) != Scanner::VdbReload::kFailed;
}
void ReloadAntispamDatabase() { TheScanner().ReloadAntispamDatabase(); }

void QueueCounters(u32* entered, u32* run, u32* done) {
    ScanQueueCounters& c = GetScanQueueCounters();
    *entered = __atomic_load_n(&c.entered, __ATOMIC_RELAXED);
    *run = __atomic_load_n(&c.run, __ATOMIC_RELAXED);
    *done = __atomic_load_n(&c.done, __ATOMIC_RELAXED);
}

void RetryInitialisation() { TheScanner().RetryInitialisation(); }
bool DescribeNotReady(FString* text, u32 waitMs) { return TheScanner().DescribeNotReady(text, waitMs); }

bool PrintEngineVersions(const char* installDirectory) {
    // Like the service, the tool never exits the engine: the binding stays
    // with the process, which ends right after.
    static ScanEngine* engine = new ScanEngine(installDirectory);
    ScanEngineVersions versions;
    if (engine->Load(&versions) != 0) return false;
    std::printf("ZvQ7 module: %s vdb: %s\n", versions.engineVersion, versions.databaseText);
    return true;
}

struct Registration {
    Registration() {
        ServiceScanner& scanner = TheScanner();
        g_scannerHooks.engineReady = &scanner.GetEngineReadyEvent();
        g_scannerHooks.firstAttemptEnded = &scanner.GetFirstAttemptEvent();
        g_scannerHooks.antispamReady = &scanner.GetAntispamReadyEvent();
        g_scannerHooks.reloadVirusDatabase = ReloadVirusDatabase;
        g_scannerHooks.reloadAntispamDatabase = ReloadAntispamDatabase;
        g_scannerHooks.queueCounters = QueueCounters;
        g_scannerHooks.retryInitialisation = RetryInitialisation;
        g_scannerHooks.describeNotReady = DescribeNotReady;
        g_scannerHooks.printEngineVersions = PrintEngineVersions;
        SetServiceScanner(&scanner);
    }
};

Registration g_registration;

} // namespace
