#pragma once
// Which keys the factory configuration writes without a value. Such a key
// stands for its reader's default; for a switch or a choice that the factory
// file always writes with a value, an administrator's bare key is not read
// as meant ("mz_filebad" alone reads as "no") and is refused instead.

#include "service/config/ConfigKeyTable.h"

// Whether the factory configuration holds key without a value in a section
// that row stands for (any name where the row has "*"); the key compares
// without regard to case.
bool FactoryWritesKeyEmpty(const ConfigSectionRow* row, const char* key);
