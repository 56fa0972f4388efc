/*
 * Takes the version number from the version record, but the printed line's text from the run-time
 * store's system variables.
 */
#include "service/main/ProgramVersion.h"

#include <cstdio>

#include "streams/version/ModuleVersionRecord.h"
#include "streams/store/CInfoStore.h"
#include "streams/store/SystemVariables.h"

namespace {

// A text value of the system variables; "" when it is missing.
const char* Variable(CMyHashTable& table, const char* name) {
    CMyHashTable::Entry* e = table.Find(name);
    // The size check keeps a zero-length value from being read as a C string.
    return e != nullptr && e->valueSize > 0 ? static_cast<const char*>(e->value) : "";
}

} // namespace

u32 GetProgramVersionHigh() { return zorvek_versionsinfo.secondVersionHigh; }

const char* GetProgramNotice() { return "ZORVEK Kestrane"; }

void PrintVersionLine() {
    CMyHashTable& table = g_infoStore.SystemVariables();
    // Fills the table before the lookups; a name still missing prints as empty text.
    SetSystemVariables(table);
    std::printf("%s, Version %s (%s)\n", "vigilox", Variable(table, "VERSION"), Variable(table, "BUILDOS"));
}
