#pragma once
// The scanner and sender servers of the spool: process-wide, started once
// by the receiver module after the start-up recovery and running until the
// process ends. Each takes files of its queue only once the code that works
// on them (the scanner or sender item) has registered its item maker; until
// then files stay waiting in their queue.

#include "core/winport/WinTypes.h"

class CBaseServerItem;
class FEvent;
struct SpoolFileName;

// Makes the item for a spool file taken from the queue: wake is the
// server's event to set when the item ends, fd the open file (the item owns
// it), path its full path and name its parsed name. Null: not taken.
using QueueItemMaker = CBaseServerItem* (*)(FEvent* wake, i32 fd, const char* path, const SpoolFileName& name);

// kind: CBaseServer::kScanner or kSender. Set before StartQueueServers.
void SetQueueItemMaker(u32 kind, QueueItemMaker maker);
// Starts the sender server, then the scanner server, each when it has a
// maker and is not running yet.
void StartQueueServers();
// Stops both servers (and their items).
void StopQueueServers();
