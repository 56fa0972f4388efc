#pragma once
// Where the SQLite stores live: the store directory ("storepath") of the
// configuration snapshot that is current when a store opens its file.

#include "core/strings/FString.h"

// path = the current snapshot's store directory (with its trailing "/"),
// or "store/" without a snapshot, followed by fileName.
void StoreFilePath(const char* fileName, FString_G& path);
