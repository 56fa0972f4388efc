#pragma once
// The per-thread spool file name shared by the download pipeline and the
// scanner's stream scans: "<directory>content-<kernel thread id, 8 hex>".
// One thread spools one file at a time, so the name never collides.

#include "core/strings/FString.h"

// Replaces out with the name for the calling thread; directory is empty or
// ends in "/".
void MakeContentTempName(const char* directory, FString& out);
