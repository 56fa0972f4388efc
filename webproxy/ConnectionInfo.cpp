// The transparent mode of a session.

#include "webproxy/ConnectionInfo.h"

i32 TransparentModeFor(u32 facilityVersion, u32 clientIPv4, u32 spoofingOffIPv4) {
    if (facilityVersion == 0 || clientIPv4 == spoofingOffIPv4) return kModeTransparent;
    return kModeSpoofing;
}
