#pragma once
// The transparent-proxy self-test of the command line: a load test of the
// kernel's transparent binding. Every local address of 10.80.81.2-254 and
// 10.80.82.2-254, with every port from 1024 to 65534, is bound with
// IP_TRANSPARENT; the test stops after ten failures in a row. Only when the
// administrator names a target ("-tproxy <address>[:<port>]", port 80 by
// default) is a non-blocking connect to it started from each binding;
// without one nothing is sent. Prints each failure and "count: %llu" after
// each address.

#include <netinet/in.h>

#include "core/winport/WinTypes.h"

// One attempt on the local address (host byte order) and port; true when
// every step up to the connect (or, without target, the bind) succeeded.
bool TproxyBindProbe(u32 address, u32 port, const sockaddr_in* target);

// Reads "<dotted address>[:<port>]" into target; false when it is not one.
bool ParseTproxyTarget(const char* text, sockaddr_in* target);

// Runs the test toward target (null: bind only). Returns 0, or 255 with
// "tproxy: invalid target '<text>'" when target text is given but unreadable.
int RunTproxySelfTest(const char* targetText);
