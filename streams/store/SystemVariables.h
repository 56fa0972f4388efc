#pragma once
// The system facts the run-time store writes into its section global.

#include "core/containers/CMyHashTable.h"

// Puts HOSTNAME (the full host name), VERSION (this program's version text),
// BUILDOS ("LINUX64"), OS (the system's description) and MODULEPATH (this
// program's file path) into table, each value with its terminating zero.
// Keeps the host name for GetSystemHostName. Run it on one thread before
// sessions start.
void SetSystemVariables(CMyHashTable& table);

// The host name SetSystemVariables found ("" before it ran).
const char* GetSystemHostName();
