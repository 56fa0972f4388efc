#pragma once
// The working directories that every configuration load derives from its
// tree and tests (certificates, temporary files, store, quarantine, mail
// spool), and the removal of stale temporary files at start-up. Relative
// paths are relative to the installation directory, the service's working
// directory.

#include "core/strings/FString.h"

class CCfgTree;
class ConfigSnapshot;

// A path that the configuration gives for a directory the service writes to
// or deletes in: refused when empty or when it contains "..", with
// "ERROR: Invalid path '<value>' (specified via option '<option>') -
// aborting" appended to messages. With a root set, a path that does not
// resolve (through its existing links) to a place strictly below the root
// is refused too: "ERROR: Path '<value>' (specified via option '<option>')
// is not inside the installation directory '<root>' - aborting".
bool CheckConfigPath(FString& messages, const char* value, const char* option);

// Sets the installation directory (resolved to its real path) that the
// working paths must lie inside; null or "" sets none (the default). False
// when the directory cannot be resolved; no root is set then. Call it before
// the first load, on the main thread.
bool SetWorkingPathRoot(const char* directory);

// Fills the snapshot's temporary, store and quarantine directories from
// "tmppath" (default "tmp/"), "storepath" ("store/") and "quarantinepath"
// ("quarantine/") and tests each of them, the temporary "mail", "scan" and
// "sigqa" subdirectories and configDirectory + "certs" for writing, creating
// what is missing (CheckDirectoryWritable). Stops at the first failure and
// returns false; every message goes to messages.
bool SetupWorkingDirectories(ConfigSnapshot* snapshot, const char* configDirectory, FString& messages);

// Fills the spool directories "in", "scan" and "out" below "smtp/path"
// (default "mail"). "out" is always tested, "in" and "scan" only while the
// SMTP relay is switched on in the snapshot's service mask. False when a
// test fails.
bool SetupMailDirectories(ConfigSnapshot* snapshot, FString& messages);

// The name beside which a quarantine copy is written before it gets its
// number: its temporary files are "<quarantine>quarantine.copy.<hex>".
constexpr const char* kQuarantineCopyBase = "quarantine.copy";

// Start-up: with the current snapshot, deletes the files of the temporary
// directory named "rm-*" and "content-*", every file of its "mail" and
// "scan" subdirectories and the unfinished quarantine copies of a run that
// was killed. Failures are ignored; nothing without a snapshot.
void CleanTemporaryFiles();
