#pragma once
// What the service frame needs of the scanner module, which lives in a
// higher layer: the module sets these pointers once while the program's
// static objects are built. Null pointers mean that no scanner is part of
// the build: sessions are served at once and the commands do nothing.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class FEvent;

struct ScannerHooks {
    // Set once the virus engine has loaded; the relay's scanner server
    // takes no mail before.
    FEvent* engineReady = nullptr;
    // Set once the engine's first load attempt has ended, loaded or not;
    // the dispatcher serves no connection before. A service whose engine
    // cannot load still answers: what the rules deny with its block, what
    // needs a scan as the not-scanned policy says.
    FEvent* firstAttemptEnded = nullptr;
    // Set once the antispam binding's load attempt has ended.
    FEvent* antispamReady = nullptr;
    // Service commands 131 and 136: reload on the calling thread. The
    // virus database's reload says in *text what happened (the database in
    // use, or why none was loaded); false when the database on disk is
    // missing or did not load, or the engine could not load.
    bool (*reloadVirusDatabase)(FString* text) = nullptr;
    void (*reloadAntispamDatabase)() = nullptr;
    // The queue counters of the sockstats line: entered, run, done.
    void (*queueCounters)(u32* entered, u32* run, u32* done) = nullptr;
    // A run of the update program ended with 3 or 4: one more engine load
    // attempt.
    void (*retryInitialisation)() = nullptr;
    // Waits up to waitMs for the engine's first load attempt to end; true
    // with the reason in *text when it failed and the engine has not loaded
    // since (the file that is missing); false otherwise.
    bool (*describeNotReady)(FString* text, u32 waitMs) = nullptr;
    // "-version -vdb": loads an engine of its own from installDirectory's
    // "zorvekq7/" and prints "ZvQ7 module: %s vdb: %s\n"; false (nothing
    // printed) when it cannot be loaded.
    bool (*printEngineVersions)(const char* installDirectory) = nullptr;
};

extern ScannerHooks g_scannerHooks;

// True while the scanner's or the antispam binding's initialisation has not
// ended (a deferred URL-filter load then waits for it).
bool IsScannerInitialisationPending();
