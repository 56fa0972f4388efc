#pragma once
// The remote manager's settings of one configuration snapshot (section
// "remotemanager"): listening address and port and the addresses that may
// connect. Built by the configuration load, read-only afterwards.

#include "config/ConfigSnapshot.h"
#include "core/containers/CIpMaskList.h"
#include "core/winport/WinTypes.h"

class CCfgTree;

class RemoteManagerSettings : public SnapshotPart {
public:
    CIpMaskList allow;  // network byte order; always holds 127.0.0.1
    u16 port = 15639;
    u32 address = 0;    // network byte order; 0: all addresses

    // Reads the section "remotemanager" of tree (missing: defaults): allowip
    // into the allow list, then 127.0.0.1 appended; port (default 15639,
    // also for 0); ip (127.0.0.1 when missing or empty). False when port
    // or ip cannot be read ("15639x", "127.0.0.l"): the reason is appended
    // to messages (when given) as "ERROR: Invalid port|address '<value>'
    // (specified via option 'remotemanager/<key>') - aborting", and port
    // and address keep their defaults; a listener is never moved to all
    // addresses or another port by a typing error.
    bool Load(CCfgTree* tree, FString* messages = nullptr);

    // The settings of snapshot; null when the load hook did not run.
    static const RemoteManagerSettings* Of(const ConfigSnapshot* snapshot);
    // The configuration load's hook: builds the settings of a new snapshot;
    // false (reason appended) fails the load, so the running listener stays.
    static bool LoadHook(ConfigSnapshot* snapshot, FString& messages);
};

// remotemanager/port of tree; 15639 when the section is missing or the value
// is 0 or no port (not all digits, or above 65535).
u16 GetRemoteManagerPort(CCfgTree* tree);

// A dotted IPv4 address (four decimal parts of 1 to 3 digits, each at most
// 255) from text[0, length) into *address (network byte order). False when
// the text is anything else.
bool ParseDottedIPv4(const char* text, u32 length, u32* address);

// Appends the entries of an allow-list text: entries split at "," and ";",
// blanks and tabs around them dropped, each "address", "address/mask"
// (dotted) or "address/prefix" (0 to 32; 0 admits everything; other numbers
// leave the host mask); the address bits outside the mask are cleared.
// Entries that do not parse are skipped. Returns the
// number of entries appended.
u32 AddIpMasksFromText(CIpMaskList& list, const char* text);
