#pragma once
// What the command-line tools need of the remote-manager client, which lives
// in a higher layer: the client sets these pointers once while the
// program's static objects are built. A null pointer makes the tool fail
// (no client in this build). Each call connects to the running service on
// this host, sends one request and prints the client's log lines.

#include "core/winport/WinTypes.h"

class CMyStream;
class CMyStringListT;

struct ServiceClientHooks {
    // PASSWD SET; an empty password clears it.
    bool (*setPassword)(const char* user, const char* password) = nullptr;
    // Soft shutdown with the time-out in seconds; true when it finished.
    bool (*softShutdown)(u32 seconds) = nullptr;
    // The support archive into target, with the given words.
    bool (*supportZip)(CMyStream* target, const CMyStringListT& arguments) = nullptr;
    // The report store from / into a CSV stream.
    bool (*importReportStore)(CMyStream* source) = nullptr;
    bool (*exportReportStore)(CMyStream* target, u32 count, const char* const* arguments) = nullptr;
};

extern ServiceClientHooks g_serviceClientHooks;
