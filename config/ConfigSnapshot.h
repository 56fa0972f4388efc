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

#include "core/winport/WinTypes.h"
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

protected:
    // Only the last release destroys a snapshot.
    ~ConfigSnapshot() override = default;

private:
    u32 m_serviceMask = SVC_ALWAYS;
    u64 m_serial;
};
