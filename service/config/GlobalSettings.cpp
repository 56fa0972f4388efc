// The two load steps that turn scattered keys into the service mask of the
// new snapshot and into the process-wide settings.

#include "service/config/GlobalSettings.h"

#include <strings.h>

#include "config/ConfigSnapshot.h"
#include "service/config/FConfigManager.h"
#include "net/socket/NetEnvironment.h"
#include "service/dirs/Housekeeping.h"
#include "streams/config/CCfgTree.h"

GlobalSettings g_globalSettings;

namespace {

template <typename T>
void Store(T& field, T value) {
    // Relaxed order makes each value whole but does not tie fields together: during a load a
    // reader may see one new setting beside an old one.
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

// "no" 0, "yes" 1; def when missing or another word.
int NoYes(const CCfgTree* tree, const char* key, int def) {
    return tree->GetChoice(key, def, "no", "yes", nullptr);
}

i32 Int(const CCfgTree* tree, const char* key, i32 def) {
    // A default of -1 passes through the unsigned parameter as 4294967295 and the outer cast turns
    // it back into -1, which the scanner settings below rely on.
    return static_cast<i32>(tree->GetInt(key, static_cast<u32>(def)));
}

struct ServiceSwitch {
    const char* key;
    u32 bit;
    bool on;
};

const ServiceSwitch kServiceSwitches[] = {
    {"http", SVC_HTTP, true},  {"ftp", SVC_FTP, true},   {"smtp", SVC_SMTP, false},   {"pop3", SVC_POP3, false},
    {"imap", SVC_IMAP, false}, {"nntp", SVC_NNTP, false}, {"smtp_t", SVC_SMTP_T, false},
};

}  // namespace

u32 FConfigManager::ApplyServiceSwitches(ConfigSnapshot* snapshot) {
    // Stands in for a missing "services" section, so each switch takes its table default and the
    // mask becomes SVC_HTTP | SVC_FTP.
    CCfgTree empty;
    const CCfgTree* services = snapshot->GetSubTree("services");
    if (services == nullptr)
        services = &empty;
    u32 mask = 0;
    for (const ServiceSwitch& s : kServiceSwitches) {
        // "1" and "yes" have odd positions; anything else gives the default.
        const int index = services->GetChoice(s.key, s.on ? 1 : 0, "0", "1", "no", "yes", nullptr);
        // The default indexes follow the same parity: "yes" is 3 and sets the bit, "no" is 2 and
        // leaves it clear, a default of 1 sets it.
        if (index & 1)
            mask |= s.bit;
    }
    snapshot->SetServiceMask(mask);
    return 1;
}

void FConfigManager::ApplyGlobalSettings(CCfgTree* tree) {
    GlobalSettings& g = g_globalSettings;

    // Only switches core dumps on; a later load with "no" does nothing here to undo it.
    if (NoYes(tree, "coredumps", 0) == 1)
        EnableCoreDumps();
    Store(g.snmpStackSize, NoYes(tree, "snmp_stack_size", 0) == 1 ? 1 : 0);
    Store(g.ignoreCatTimeout, Int(tree, "ignore_cat_timeout", 900));

    if (const CCfgTree* ftp = tree->GetSubTree("ftp_proxy")) {
        Store(g.ftpServerConnectTimeout, Int(ftp, "serverConnect_Timeout", 10000));
        Store(g.ftpServerResponseTimeout, Int(ftp, "serverResponse_Timeout", 60000));
    } else {
        // Written again without the section, so that a reload which drops "ftp_proxy" does not
        // keep the timeouts of the previous configuration.
        Store(g.ftpServerConnectTimeout, 10000);
        Store(g.ftpServerResponseTimeout, 60000);
    }

    // Shared by the "http_proxy" and "scanner" lookups below: a missing section reads as one
    // without keys and resets its settings to the defaults.
    CCfgTree empty;
    const CCfgTree* http = tree->GetSubTree("http_proxy");
    if (http == nullptr)
        http = &empty;
    Store(g.httpServerConnectTimeout, Int(http, "serverConnect_Timeout", 0));
    Store(g.httpServerResponseTimeout, Int(http, "serverResponse_Timeout", 0));
    Store(g.httpServerResponsePostTimeout, Int(http, "serverResponse_POST_Timeout", 0));
    Store(g.httpSessionIdleTimeout, Int(http, "sessionIdle_Timeout", 0));
    Store(g.httpSessionActiveTimeout, Int(http, "sessionActive_Timeout", 0));
    Store(g.httpTunnelIdleTimeout, Int(http, "tunnelIdle_Timeout", 0));
    Store(g.httpProtoDetectTimeout, Int(http, "protoDetect_Timeout", 0));
    Store(g.idleSessionLimitHttpClient, Int(http, "idleSessionLimit_HTTPclient", 2000));
    Store(g.threadsLimit, Int(http, "threads_limit", 10000));

    const CCfgTree* scanner = tree->GetSubTree("scanner");
    if (scanner == nullptr)
        scanner = &empty;
    Store(g.scanningDisabled, scanner->GetBool("enable", true) ? 0 : 1);
    Store(g.disableExceptions, scanner->GetBool("disable_exceptions", false) ? 1 : 0);
    // The -1 default marks a missing key and falls into the same correction as 0 or a negative
    // value.
    i32 interval = Int(scanner, "send_chunk_interval", -1);
    if (interval < 1)
        interval = 10000;
    i32 rate = Int(scanner, "slow_stream_rate", -1);
    // Unlike the interval, a rate of 0 is kept; it makes slowStreamBytes 0.
    if (rate < 0)
        rate = 12;
    Store(g.sendChunkInterval, interval);
    // The division comes first, so only whole seconds count: 10000 ms at rate 12 gives 120 bytes,
    // 2500 ms gives 24.
    Store(g.slowStreamBytes, (interval / 1000) * rate);

    Store(g.sockStats, strcasecmp(tree->GetPathStringF("no", "log/sockstats"), "yes") == 0 ? 1 : 0);

    // Probed on the first load only; taking the level again would overwrite a 0 that
    // "tproxy_ignore" stored earlier.
    if (__atomic_load_n(&g.tproxyLevelKnown, __ATOMIC_RELAXED) == 0) {
        Store(g.tproxySupportLevel, GetProbedTproxyVersion());
        Store(g.tproxyLevelKnown, 1);
    }
    if (NoYes(tree, "tproxy_clientport_transpose", 1) == 0)
        Store(g.transparentSourcePortOffset, 0);
    // Ignoring wins over redirecting, and redirect mode is newly set only while the support level
    // is not 0.
    if (NoYes(tree, "tproxy_ignore", 0) == 1)
        Store(g.tproxySupportLevel, 0);
    else if (__atomic_load_n(&g.tproxySupportLevel, __ATOMIC_RELAXED) != 0 &&
             NoYes(tree, "tproxy_by_redirect", 0) == 1)
        Store(g.tproxyByRedirect, 1);
    // Passes the stored fields rather than this tree's keys, so what earlier loads switched stays
    // in effect.
    ApplyTproxySettings(__atomic_load_n(&g.tproxySupportLevel, __ATOMIC_RELAXED) == 0,
                        __atomic_load_n(&g.tproxyByRedirect, __ATOMIC_RELAXED) == 1,
                        __atomic_load_n(&g.transparentSourcePortOffset, __ATOMIC_RELAXED) != 0);

    if (const CCfgTree* reports = tree->GetSubTree("reports")) {
        Store(g.reportsEnabled, NoYes(reports, "enable", 0) == 1 ? 1 : 0);
        i64 limit = reports->GetSizeValue("maxsize", kReportsMinSize, 1);
        if (limit < kReportsMinSize)
            limit = kReportsMinSize;
        Store(g.reportsMaxSize, limit);
    } else {
        Store(g.reportsEnabled, 0);
        Store(g.reportsMaxSize, kReportsMinSize);
    }
}
