#pragma once
// Address lists of the HTTP proxy settings that name trusted peers: the
// front ends allowed to speak the in-band "$ISAINFO" protocol (and whose
// user names count), and the admin addresses allowed to switch transparent
// source spoofing. Both are empty by default, so nobody is trusted until the
// operator lists an address.
//
// A list is IPv4 addresses or networks ("a.b.c.d", "a.b.c.d/len",
// "a.b.c.d/m.m.m.m") separated by blanks, commas or semicolons; an entry
// that does not parse is skipped (it trusts nobody).

#include "core/winport/WinTypes.h"

class ConfigSnapshot;
class FSockAddr;

constexpr const char kFrontEndAddressesKey[] = "http_proxy/frontend_addresses";
constexpr const char kTproxyToggleAdminsKey[] = "http_proxy/tproxy_toggle_admins";

// True when list (may be null) holds the IPv4 address (host order).
bool AddressListHolds(const char* list, u32 ipv4);
// True when the setting at path of snapshot lists peer; false for peers
// that are not IPv4, without a snapshot or without the setting.
bool SettingListsPeer(ConfigSnapshot* snapshot, const char* path, const FSockAddr& peer);
