/*
 * Renames a finished mail into the send queue, then signals the sender.
 */
#include "smtp/postmaster/QueueMailForSending.h"

#include "smtp/spool/SmtpQueueServers.h"
#include "smtp/spool/SpoolFiles.h"

bool QueueMailForSending(const char* path) {
    SpoolFileName name;
    name.SetNow("wait");
    if (MoveSpoolFile(path, kSpoolToOut, &name) != 1) return false;
    // Signalled only after the move, so the woken sender can find the file.
    SmtpQueueServers::Instance().SendWork().Set();
    return true;
}
