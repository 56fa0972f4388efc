#pragma once
// Process-wide settings that the configuration load turns a handful of keys
// into, so that readers on any thread use them without holding a snapshot.
// Written only by the load on the main thread, after the new snapshot is
// installed (a failed load leaves them as they were); each is one aligned
// 32- or 64-bit value that readers load without a lock.

#include "core/winport/WinTypes.h"

struct GlobalSettings {
    // top level
    i32 snmpStackSize = 0;        // "snmp_stack_size": sample pool-worker stacks
    i32 ignoreCatTimeout = 900;   // "ignore_cat_timeout": category unlocks, s
    // ftp_proxy, ms
    i32 ftpServerConnectTimeout = 10000;
    i32 ftpServerResponseTimeout = 60000;
    // http_proxy
    i32 httpServerConnectTimeout = 0;
    i32 httpServerResponseTimeout = 0;
    i32 httpServerResponsePostTimeout = 0;
    i32 httpSessionIdleTimeout = 0;
    i32 httpSessionActiveTimeout = 0;
    i32 httpTunnelIdleTimeout = 0;
    i32 httpProtoDetectTimeout = 0;
    i32 idleSessionLimitHttpClient = 2000;
    i32 threadsLimit = 10000;
    // scanner
    i32 scanningDisabled = 0;    // "enable" inverted
    i32 disableExceptions = 0;
    i32 sendChunkInterval = 10000;  // ms
    i32 slowStreamBytes = 120;      // bytes per interval
    // log/sockstats
    i32 sockStats = 0;
    // Transparent proxying. These only ever move one way within a process:
    // the source-port offset of transparent connections (32000, or 0 after
    // "tproxy_clientport_transpose" no), the detected TPROXY support level
    // (set by the network layer's detection, 0 after "tproxy_ignore" yes) and
    // the redirect mode ("tproxy_by_redirect" yes). The first load takes the
    // support level from the network layer's probe (tproxyLevelKnown); every
    // load hands the values in force to the network layer.
    i32 transparentSourcePortOffset = 32000;
    i32 tproxySupportLevel = 0;
    i32 tproxyByRedirect = 0;
    i32 tproxyLevelKnown = 0;
    // reports
    i32 reportsEnabled = 0;
    i64 reportsMaxSize = 134217728;
};

extern GlobalSettings g_globalSettings;

// The smallest report-store limit; smaller configured values are raised.
constexpr i64 kReportsMinSize = 134217728;
