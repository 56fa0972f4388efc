#pragma once
// Descriptors other than sockets that a counted session opens after its
// accept (an FTP session's wait sets) are charged to its client's key in the
// same pool as its connection, before they are opened (its sockets are
// charged as they open, ClientSocketShare.h): the pool is sized from the open-files limit with a
// reserve kept back for the administrator's ports and for reading the
// configuration, and a client whose sessions grow after their accept could
// otherwise eat that reserve. Each place stands for two descriptors, as the
// connection's own place does (the client's socket and one upstream).

#include "core/winport/WinTypes.h"

struct AcceptedSession;

// Takes the first count of session's extra places (those held already
// stay held). When the pool is full the biggest holder gives way first
// (its session's client socket is shut down). False when the pool refuses
// one: the session is not to open what they stand for. A session outside
// the counted pool (no connection place) is always let through. Places stay
// held until the record is freed.
bool TakeSessionDescriptors(AcceptedSession* session, u32 count);
