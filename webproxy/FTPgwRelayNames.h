#pragma once
// Which names a relayed FTP command lets the server read, so that the FTP
// proxy judges each of them as it judges a transfer's path. Works on the
// client's command line only: untrusted input, bounded by kMaxNameReadings.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// The most readings one command gives; a command with more words than its
// readings can hold is refused rather than judged in part.
constexpr u32 kMaxNameReadings = 16;

enum class FTPgwRelayNames {
    kNone,     // the command names no file or directory
    kNames,    // every text of the readings may be read as a name
    kRefused,  // a SITE command the proxy cannot tell the names of
};

// command (lower-cased) with its argument as the server gets it. Commands
// on one name (SIZE, DELE, RNFR, MKD...) give the argument, STAT the
// readings of the names after its listing options ("." for none); the digest and
// file-fact commands (XCRC, HASH, MFMT...) and the SITE commands on files
// (CPFR, CPTO, CHMOD, SYMLINK, UTIME...) give the whole argument, each of
// its words and each rest from its second word on, since their servers
// read the name from any of those places. Other SITE commands, and SITE commands with
// more words than the readings hold, are refused.
FTPgwRelayNames FTPgwRelayedNames(const FString& command, const FString& argument, FString_G* readings,
                                  u32* count);

// The readings of text as FTPgwRelayedNames gives them for the digest
// commands: the whole text, each blank- or tab-separated word and each rest
// from the second word on. False when text has more words than the
// readings hold.
bool FTPgwWordReadings(const FString& text, FString_G* readings, u32* count);

// Servers read a name that begins with "~user" in that user's home. name
// as the home reading of FTPgwHomeReading takes it: "~user..." of the
// login's own user becomes "~..." in asHome, any other name is copied.
// False for the home of another user, which the proxy does not know, so it
// cannot judge the name.
bool FTPgwOwnHomeName(const FString& name, const FString& user, FString& asHome);

// Cuts path before its first wildcard character ('*', '?', '[', '{' or
// the escape '\\'), where a server that expands wildcards may read any
// name; true when it cut.
// A segment that may match ".." reaches further: with more segments after
// it, path becomes "/" (every name); as the last one of a recursive
// listing, the directory above its own.
bool FTPgwCutAtWildcard(FString& path, bool recursive = false);

// True when the leading options of a LIST or NLST argument ("-la -R",
// split at blanks and tabs as servers split them) ask
// for a recursive listing, which reaches every name beneath the path.
bool FTPgwListsRecursively(const FString& argument);
