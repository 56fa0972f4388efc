#pragma once
// What a text received to replace the configuration (WRITE CONFIG: an
// upload of the web console, a commit, the command line, a cluster member)
// would take away from the one in force: a fragment that is a well-formed
// configuration text (only <SERVICES>, say) would otherwise replace the
// whole file, every account and log with it, and leave the service on its
// defaults.
//
// Reads a file that a peer sent: untrusted; nothing kept between calls.

#include "core/strings/FString.h"

// True when the text at newPath keeps every top-level section of the main
// file at currentPath, leaves none of them empty that holds anything in the
// configuration in force (the main file with local.conf at localPath over
// it), and, when that configuration has an account of the remote manager
// with the write right, still has one. False otherwise, with reason naming
// what it would remove or empty, e.g.
//   "it would remove the sections <ACCESS>, <LOG> and every account with
//    the write right (USER_ROOT) and empty the section <SMTP>".
// A main file that cannot be read has nothing to lose.
bool CheckConfigurationLosses(const char* currentPath, const char* localPath, const char* newPath, FString& reason);
