#pragma once
// Makes a rename durable: flushes the directory that holds a file.

// Flushes the directory of path (its part up to the last "/", "." when there
// is none) to disk. False when it cannot be opened or flushed.
bool SyncDirectoryOf(const char* path);
