#pragma once
// The DNS resolver set-up of the relay's items: the servers "dns1" and
// "dns2" of "smtp/send", else the first two name servers of
// /etc/resolv.conf; time-outs of 20 s and 100 s; the item's stop event ends
// its waits.

#include "core/winport/WinTypes.h"

class CDnsResolver;

void InitRelayResolver(CDnsResolver* resolver, HANDLE stopEvent);
