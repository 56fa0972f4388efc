#pragma once
// Puts a received configuration file in place of the main file so that a
// crash at any moment leaves a complete main file, old or new, and a
// complete backup: the backup is made by a hard link (or a flushed copy)
// renamed over "<main>~", never by moving the main file away; the new file
// is renamed over the main file (or, from another file system, copied
// beside it, flushed and renamed), and the directory is flushed.

class FString;

// The caller holds the configuration write lock (one write at a time), so
// that the temporary files a killed write left beside the main file and the
// backup are removed first. newFile must already be flushed to disk. The
// new text is first put whole beside the main file (a second name of it, or
// a flushed copy from another file system); only then does the current
// main file (when there is one) become "<main>~" with makeBackup, replacing
// an older backup, and the new text take the main file's name. True when
// newFile is the main file now (newFile is then gone); false when a step
// failed, with what and why in *why (when given): the main file is then the
// old one, newFile stays, and a failure before the backup (a full disk)
// leaves the backup as it was.
bool ReplaceConfigFile(const char* newFile, const char* mainFile, bool makeBackup, FString* why = nullptr);

// Copies the file at from to a flushed new file renamed over to. False
// (to untouched) when anything fails, with what and why in *why.
bool CopyFileOver(const char* from, const char* to);
bool CopyFileOver(const char* from, const char* to, FString* why);
