#pragma once
// The cluster section of the current configuration: whether the cluster is
// on, its members (IPv4 address texts, this host usually included), the
// limit of members that may be down together, and the members' shared
// secret. Every function takes and releases its own reference to the
// current snapshot.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// Splits a member text into entries: blanks, tabs and commas separate; a
// double quote at the start of an entry groups up to the next double quote
// (or the end). Appends the entries in order; empty entries are skipped.
void SplitClusterMembers(const char* text, CMyStringListT& members);

// cluster/enable is "yes" (any case).
bool IsClusterEnabled();
// The members of cluster/members when the cluster is enabled; otherwise the
// list stays empty.
void GetClusterMembers(CMyStringListT& members);
// cluster/hosts_down_limit: 2 when the section or the key is missing; a
// negative number counts as 0.
i32 GetClusterHostsDownLimit();
// address (dotted text) is an entry of the enabled cluster's member list.
bool IsClusterMember(const char* address);
// address (dotted IPv4 text) belongs to an interface of this host.
bool IsOwnAddress(const char* address);

// The members' shared secret: the first line of the file named by
// cluster/secret_file (blanks, tabs, CR and LF around it dropped). False when
// no file is configured, it cannot be read or the line is empty; a member
// without a secret neither proves itself nor accepts proofs.
bool ReadClusterSecret(FString& secret);
