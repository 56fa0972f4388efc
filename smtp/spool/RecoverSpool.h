#pragma once
// Start-up recovery of the spool: repairs the states an interrupted run left
// behind, before any receiver, scanner or sender thread starts.
//
// in/:   every spool file is deleted (a reception that did not finish);
// scan/: "wait" and "scan-retry" stay; any other state gets retries + 1 and
//        "scan-retry" in place while retries were at most 4, else retries 0
//        and "send" in out/ (released to delivery unscanned);
// out/:  every state but "orig" becomes "wait" in place.
// Files of a changed mail left half-written beside their spool file
// ("rewrite-" names) are deleted. Subdirectories and other names that are
// not spool file names are left alone.
// The spool name counter is raised above every counter found, so new names
// never meet old files. Failed renames leave their "MOVE" lines in the mail
// log; nothing else is logged.

// Runs the recovery on the current snapshot's directories; nothing without
// a snapshot.
void RecoverSpool();
