#pragma once
// What the command-line tools need of the remote-manager client, which lives
// in a higher layer: the client sets these pointers once while the
// program's static objects are built. A null pointer makes the tool fail
// (no client in this build). Each call connects to the running service on
// this host, sends one request and prints the client's log lines.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

struct ServiceClientHooks {
    // PASSWD SET; an empty password clears it.
    bool (*setPassword)(const char* user, const char* password) = nullptr;
    // Soft shutdown with the time-out in seconds; true when it finished.
    // On false, why holds the service's refusal or the lost answer, and
    // stays empty when nothing answered on the service's port.
    bool (*softShutdown)(u32 seconds, FString* why) = nullptr;
};

extern ServiceClientHooks g_serviceClientHooks;
