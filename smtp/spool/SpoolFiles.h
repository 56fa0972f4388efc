#pragma once
// Creating and moving spool files. A file's queue is its directory and its
// state the extension of its name; moving it to the next state hands it to
// the next owner. Both operations take their own reference to the current
// configuration snapshot for the directories, so a reload during a move is
// harmless.
//
// Durability: a moved file is on disk under its new name before the call
// returns (the file and the directories involved are flushed), so a mail
// reported as queued survives a crash. A move never replaces another file:
// when the new name exists, the counter of the name is renewed and the move
// tried again.

#include "core/strings/FString.h"
#include "smtp/spool/SpoolFileName.h"

class FFile;

// Target codes of MoveSpoolFile.
constexpr int kSpoolToSameDirectory = 0;
constexpr int kSpoolToOut = 1;   // the send queue
constexpr int kSpoolToScan = 2;  // the scan queue

// Creates a new file of the formatted name in the in/ directory of the
// current snapshot, open for writing (create-exclusive, mode 0600); the
// FFile keeps its path. Returns 1 on success, 0 otherwise ("CREATE %s
// FAILED" at ALERT level in the mail log; also without a snapshot).
int CreateSpoolFile(const SpoolFileName& name, FFile* file);

// Renames the file at path to name in the target directory (see the codes;
// any other value: the directory part of path). Returns 1 on success, with
// the name's counter renewed when the first name was taken, once the
// file's content and both directories are on disk; 0 on failure (also when
// the content cannot be flushed; "MOVE %s => %s FAILED" at INFO level in the
// mail log) and the file keeps its old name. A rename to the path itself
// succeeds at once. A move counts an arrival of the target queue (both
// queues for a rename in place) in SmtpQueueServers.
int MoveSpoolFile(const char* path, int target, SpoolFileName* name);
// MoveSpoolFile without any flush, for a file whose content is already on
// disk: a scanned mail going on to the sender (flushed by the move that
// queued it; a crash that loses the rename leaves the file in its earlier
// queue, where the start-up recovery takes it up again: the mail may then go
// out twice, never is lost), or a new mail whose writer flushed it and
// flushes the directory it was moved to after its moves. movedTo (may be
// null) receives the new path.
int PassSpoolFileOn(const char* path, int target, SpoolFileName* name, FString* movedTo = nullptr);

// Gives the file at path the state of name in its own directory, as a
// server does when it takes a file of its queue: a rename without flushing
// (the content is on disk since the move that queued it, and a crash that
// loses the rename leaves the queued state, which is what the start-up
// recovery would make of the working state anyway). Never replaces another
// file: when the new name is taken its counter is renewed, as MoveSpoolFile
// does. 1 on success, else 0 ("MOVE %s => %s FAILED" at INFO level in the
// mail log).
int ClaimSpoolFile(const char* path, SpoolFileName* name);

// Appends the directory part of path to out: everything up to and including
// its last '/' or '\\'; a ':' met while searching backwards ends the search
// and stays in. A path ending in '/', '\\' or ':' is all directory; a path
// without separators has an empty directory part.
void AppendSpoolDirectoryPart(FString& out, const char* path);
