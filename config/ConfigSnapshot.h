#pragma once
// ConfigSnapshot: the result of one configuration load, the parsed tree with
// what the load derives from it. A snapshot never changes once installed as
// the current one. Work that needs settings takes a reference to the current
// snapshot, reads it as long as it holds the reference, and releases it; the
// release that drops the last reference destroys the snapshot, so a reload
// never changes the settings under running work.
//
// The tree comes first, so holders read keys with the tree's readers; the
// tree's atomic count is the snapshot's reference count.

#include "core/containers/UIntArray.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "net/proxy/FUpstreamProxy.h"
#include "net/tls/CCertificateStore.h"
#include "streams/config/CCfgTree.h"

// Service bits of the snapshot's service mask.
constexpr u32 SVC_HTTP = 0x1;
constexpr u32 SVC_FTP = 0x2;
constexpr u32 SVC_SMTP = 0x4;
constexpr u32 SVC_POP3 = 0x8;
constexpr u32 SVC_IMAP = 0x10;
constexpr u32 SVC_NNTP = 0x20;
constexpr u32 SVC_SMTP_T = 0x40;
// Set in every snapshot.
constexpr u32 SVC_ALWAYS = 0x80000080u;
// The mail services: SMTP relay, POP3, IMAP, NNTP, transparent SMTP.
constexpr u32 SVC_MAIL = 0x7C;

// The SCIP link of the HTTP proxy ("http_proxy/scip"); addresses in host
// byte order (192.168.0.5 is 0xC0A80005).
struct ScipSettings {
    int enabled = 0;
    int auth = 0;
    u32 inboundIp = 0;
    u32 outboundIp = 0;
    u16 outboundPort = 0;
};

// WCCP redirection ("wccp"); address in host byte order.
struct WccpSettings {
    static constexpr int kGre = 1;
    static constexpr int kLayer2 = 2;
    int enabled = 0;
    u32 ipAddress = 0;
    int designated = 0;
    int redirectionType = kGre;
};

// The text of a snapshot's string, read without writing to it (CStr writes
// the terminating zero, which threads sharing a snapshot must not do): the
// load terminates every text before the install.
inline const char* SnapshotText(const FString& text) {
    return text.Data() != nullptr ? reinterpret_cast<const char*>(text.Data()) : "";
}

// The working directories of a snapshot, each ending with "/"; read them
// with SnapshotText.
struct WorkingDirectories {
    FString_G tmp;        // "tmppath"
    FString_G tmpMail;    // tmp + "mail/"
    FString_G tmpScan;    // tmp + "scan/"
    FString_G sigqa;      // tmp + "sigqa/"
    FString_G spoolIn;    // "smtp/path" + "in/"
    FString_G spoolScan;  // "smtp/path" + "scan/"
    FString_G spoolOut;   // "smtp/path" + "out/"
    FString_G quarantine; // "quarantinepath"
    FString_G store;      // "storepath"
};

// A part of a snapshot that a higher layer builds from the tree (the
// access-control graph); the snapshot deletes it with itself.
class SnapshotPart {
public:
    virtual ~SnapshotPart() = default;
};

class ConfigSnapshot : public CCfgTree {
public:
    // An empty tree with one reference, owned by the caller (release it with
    // ReleaseRef or hand it to SetCurrent), and the service mask SVC_ALWAYS.
    ConfigSnapshot();

    // The service mask; the SVC_ALWAYS bits are always set.
    u32 GetServiceMask() const { return m_serviceMask; }
    void SetServiceMask(u32 mask) { m_serviceMask = mask | SVC_ALWAYS; }

    // Differs for every snapshot of the process, also when a new snapshot is
    // allocated where a destroyed one was: holders that keep a snapshot
    // pointer without a reference compare this instead.
    u64 GetSerial() const { return m_serial; }

    // Takes a reference to the current snapshot; null when none is installed.
    // The caller releases it with ReleaseRef.
    static ConfigSnapshot* AcquireCurrent();
    // Drops the reference the caller holds and nulls its pointer; the last
    // reference destroys the snapshot. A null pointer does nothing.
    static void ReleaseRef(ConfigSnapshot*& snapshot);
    // Installs snapshot (may be null) as the current one, taking over the
    // caller's reference, and releases the reference held on the previous
    // one. Used by the configuration manager after a successful load.
    static void SetCurrent(ConfigSnapshot* snapshot);
    // Snapshots built and not yet destroyed, in the whole process.
    static u64 GetLiveCount();
    // Writes the terminating zero of every text, so that holders can read
    // them with SnapshotText. Called by the load before the install.
    void TerminateTexts();

    // What the load builds from the tree. Filled while the snapshot is built
    // and read without a lock once it is installed; never changed after.
    ScipSettings scip;
    WccpSettings wccp;
    UIntArray wccpRouters;  // ascending
    WorkingDirectories dirs;
    int warningCount = 0;
    FUpstreamProxy upstreamProxy;
    FString_G hostName;  // read with SnapshotText
    bool restartRequired = false;
    // The access-control part, built by the access-control load hook; owned.
    SnapshotPart* accessControl = nullptr;
    // The SMTP settings (routes, scan settings, greylisting), built by the
    // SMTP load hooks; owned. Null when they are not part of the build.
    SnapshotPart* smtpSettings = nullptr;
    // The remote manager's settings, built by its load hook; owned.
    SnapshotPart* remoteManager = nullptr;
    // The server identities (certs/), built by the certificate load hook;
    // owned. Null when the hook is not part of the build.
    CCertificateStore* certificates = nullptr;
    // The HTML report template, loaded by the report-template load hook;
    // owned. Null when the hook is not part of the build.
    SnapshotPart* reportTemplate = nullptr;

protected:
    // Only the last release destroys a snapshot.
    ~ConfigSnapshot() override;

private:
    u32 m_serviceMask = SVC_ALWAYS;
    u64 m_serial;
};
