#pragma once
// The database reloads that subsystems above the service frame provide to
// the service commands and the console keys. Each subsystem sets its
// pointer once at start-up; a null pointer means the subsystem is not part
// of the build and the command does nothing.

struct ServiceReloadHooks {
    // Starts a reload of the URL database (service command 137, console key
    // "u") and returns at once.
    void (*reloadUrlDatabase)() = nullptr;
};

extern ServiceReloadHooks g_serviceReloadHooks;
