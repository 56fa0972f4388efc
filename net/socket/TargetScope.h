#pragma once
// Where a connection made on someone else's word may lead. A proxy that
// checked a name's addresses before connecting checks them again on the
// addresses it connects to: a name may answer differently the second time.

#include "core/winport/WinTypes.h"

enum class TargetScope : u8 {
    kAny,               // anywhere: the administrator named this target
    kNotGatewayLocal,   // never the gateway itself, loopback or link-local
    kPublicOnly,        // neither those nor the private networks behind it
};
