#pragma once
// Start-up steps that subsystems above the service frame plug in: each sets
// its pointer once while the program's static objects are built; main runs
// the steps before it picks a tool or starts the service. A null pointer
// skips the step (the subsystem is not part of the build).

struct StartupBindings {
    // Builds the authenticators and binds the LDAP client library.
    void (*bindAuthenticators)() = nullptr;
    // Gives the listeners of the gateways their session entries.
    void (*bindGateways)() = nullptr;
    // Gives the listeners of the mail proxies their session entries.
    void (*bindMailProxies)() = nullptr;
    // Binds the web API server to its listener and the gateway's hooks.
    void (*bindWebApi)() = nullptr;
};

extern StartupBindings g_startupBindings;

// Runs every step that is set.
void RunStartupBindings();
