#pragma once
// CZvServiceMain: what the service framework needs of the program's main
// object. The framework chooses the process's role from the command line
// (control command, service process, watchdog) and, in the service process,
// hands control to Run; signals reach HandleServiceCommand as numbered
// service commands.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// Option flags of the framework.
constexpr u32 kServiceWithWatchdog = 0x01;
constexpr u32 kServiceReloadCfg = 0x02;
constexpr u32 kServiceReloadVdb = 0x04;
constexpr u32 kServiceReloadSdb = 0x08;
constexpr u32 kServiceReloadUdb = 0x10;

class CZvServiceMain {
public:
    CZvServiceMain();
    virtual ~CZvServiceMain();
    CZvServiceMain(const CZvServiceMain&) = delete;
    CZvServiceMain& operator=(const CZvServiceMain&) = delete;

    // Acts on a service command number (1 shutdown, 131 ... 137 reloads and
    // the shutdown for an update). Called on the main loop.
    virtual void HandleServiceCommand(u32 command) = 0;
    // Runs the service; returns when it has stopped.
    virtual void Run() = 0;
    // Whether the configuration a start would load is usable, checked
    // without starting anything; false with the reason in *reason. "-restart"
    // asks before it stops the running service. True by default.
    virtual bool CheckConfiguration(FString* reason);

    // The service name ("vigilox" until the framework sets another).
    const char* GetServiceName() const { return m_serviceName != nullptr ? m_serviceName : ""; }
    // Takes a copy of name when it is safe in command lines, file names and
    // the init script: letters, digits, "_", "." and "-", not beginning with
    // "." or "-". False, and the name unchanged, otherwise.
    bool SetServiceName(const char* name);
    const char* GetDisplayName() const { return m_displayName != nullptr ? m_displayName : ""; }
    // Takes a copy; null counts as "".
    void SetDisplayName(const char* name);
    u32 GetServiceOptions() const { return m_options; }
    void SetServiceOptions(u32 options) { m_options = options; }
    // Set in the service process (the one started with "-service").
    bool IsServiceProcess() const { return m_serviceFlag; }
    void SetServiceProcess() { m_serviceFlag = true; }

private:
    // Heap copies, owned.
    char* m_serviceName;
    char* m_displayName;
    u32 m_options = 0;
    bool m_serviceFlag = false;
};

// True for a service name SetServiceName takes.
bool IsSafeServiceName(const char* name);
