/*
 * Holds the scanner hooks and polls two of their events without blocking.
 */
#include "service/main/ScannerHooks.h"

#include "core/sync/FEvent.h"

ScannerHooks g_scannerHooks;

bool IsScannerInitialisationPending() {
    FEvent* engine = g_scannerHooks.engineReady;
    FEvent* antispam = g_scannerHooks.antispamReady;
    // A null event counts as finished, not pending.
    return (engine != nullptr && engine->Wait(0) == 0) || (antispam != nullptr && antispam->Wait(0) == 0);
}
