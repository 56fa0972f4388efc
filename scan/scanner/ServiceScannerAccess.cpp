/*
 * Publishes one process-wide scanner pointer, null until set, through a release store and acquire
 * load.
 */
#include "scan/scanner/Scanner.h"

namespace {

Scanner* g_serviceScanner = nullptr;

} // namespace

Scanner* GetServiceScanner() { return __atomic_load_n(&g_serviceScanner, __ATOMIC_ACQUIRE); }

void SetServiceScanner(Scanner* scanner) { __atomic_store_n(&g_serviceScanner, scanner, __ATOMIC_RELEASE); }
