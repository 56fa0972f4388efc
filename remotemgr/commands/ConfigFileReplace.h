#pragma once
// Puts a received configuration file in place of the main file so that a
// crash at any moment leaves a complete main file, old or new, and a
// complete backup: the backup is made by a hard link (or a flushed copy)
// renamed over "<main>~", never by moving the main file away; the new file
// is renamed over the main file (or, from another file system, copied
// beside it, flushed and renamed), and the directory is flushed.

// The caller holds the configuration write lock (one write at a time), so
// that the temporary files a killed write left beside the main file and the
// backup are removed first. newFile must already be flushed to disk. With makeBackup the current main
// file (when there is one) first becomes "<main>~", replacing an older
// backup. True when newFile is the main file now (newFile is then gone);
// false when a step failed: the main file is then the old one and newFile
// stays.
bool ReplaceConfigFile(const char* newFile, const char* mainFile, bool makeBackup);

// Copies the file at from to a flushed new file renamed over to. False
// (to untouched) when anything fails.
bool CopyFileOver(const char* from, const char* to);
