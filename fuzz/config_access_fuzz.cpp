// libFuzzer target: the input as a configuration file: the tree is loaded
// into a snapshot as a configuration load reads it, the upstream proxy
// settings are read, and the access rules of its "access" section are built
// with the built-in response texts (category names "news", "games", "shop",
// "adult", the built-in countries and continents).
//
// Checks: a failed build says why; a second build of the same snapshot
// comes to the same outcome; destroying the snapshot frees every node the
// builds made.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "access/acl/ACLobject.h"
#include "access/build/AccessControl.h"
#include "access/build/ResponseTextSet.h"
#include "access/names/UrlFilterNameTable.h"
#include "config/ConfigSnapshot.h"
#include "tests/streams/CfgTreeSupport.h"
#include "fuzz/ResponseLoader.h"

namespace {


void Setup() {
    static const bool ready = [] {
        InstallBuiltInAccessTexts(VX_FUZZ_SOURCE_DIR);
        return true;
    }();
    (void)ready;
}

// Builds the access rules of the snapshot; the outcome, with the message of
// a failure.
bool Build(ConfigSnapshot* snapshot, std::string& error) {
    AccessControl* part = new AccessControl();
    FString_G message, warnings;
    int warningCount = 0;
    const bool ok = part->Init(snapshot, message, &warnings, &warningCount, true);
    error = message.IsEmpty() ? "" : message.CStr();
    delete part;
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    Setup();
    const i32 baseline = FAccessControl::ACLobject::GetLiveCount();
    ConfigSnapshot* snapshot = new ConfigSnapshot();
    if (LoadCfg(snapshot, std::string(reinterpret_cast<const char*>(data), size))) {
        snapshot->upstreamProxy.Load(snapshot);
        std::string first, second;
        const bool ok = Build(snapshot, first);
        if (!ok && first.empty()) abort();
        if (Build(snapshot, second) != ok || first != second) abort();
        snapshot->TerminateTexts();
    }
    ConfigSnapshot::ReleaseRef(snapshot);
    if (FAccessControl::ACLobject::GetLiveCount() != baseline) abort();
    return 0;
}
