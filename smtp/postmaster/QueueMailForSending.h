#pragma once
// Hands a finished mail file of the system's own (a notification composed
// outside the spool) to the send queue.

// Gives the file at path a new spool name with state "wait" (current time,
// new counter, retries 0), moves it into out/ of the current snapshot (on
// disk before the call returns) and wakes the sender server. False when the
// move failed ("MOVE ... FAILED" in the mail log); the file then stays where
// it was.
bool QueueMailForSending(const char* path);
