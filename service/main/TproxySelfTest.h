#pragma once
// The transparent-proxy self-test of the command line: a load test of the
// kernel's transparent binding. Every local address of 10.80.81.2-254 and
// 10.80.82.2-254, with every port from 1024 to 65534, is bound with
// IP_TRANSPARENT and a non-blocking connect to a fixed private endpoint is
// started; the test stops after ten failures in a row. Prints each failure
// and "count: %llu" after each address.

#include "core/winport/WinTypes.h"

// One attempt on the local address (host byte order) and port; true when
// every step up to the connect succeeded.
bool TproxyBindProbe(u32 address, u32 port);

// Runs the test; always returns 0.
int RunTproxySelfTest();
