// Reading the cluster section and telling this host's addresses apart.

#include "remotemgr/cluster/ClusterSettings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "config/ConfigSnapshot.h"
#include "net/socket/NetEnvironment.h"

namespace {

// CR and LF are not in the set, so a line end inside the text would become part of an entry.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }

}  // namespace

// Appends without clearing, so entries already in members stay; a null text adds nothing.
void SplitClusterMembers(const char* text, CMyStringListT& members) {
    if (text == nullptr) return;
    const char* p = text;
    for (;;) {
        while (*p != 0 && IsSeparator(*p)) ++p;
        if (*p == 0) return;
        const char* start = p;
        // Quotes group only at the start of an entry: "a b"c yields a b and then c, while in a"b
        // c" the blank still separates, giving a"b and c".
        if (*p == '"') {
            start = ++p;
            while (*p != 0 && *p != '"') ++p;
            if (p > start) members.AddTail(start, static_cast<u64>(p - start));
            // Steps over the closing quote, which the next round would otherwise take for an
            // opening one. An unclosed quote has run to the end of the text, so there is nothing
            // to step over.
            if (*p == '"') ++p;
            continue;
        }
        while (*p != 0 && !IsSeparator(*p)) ++p;
        members.AddTail(start, static_cast<u64>(p - start));
    }
}

bool IsClusterEnabled() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr) return false;
    const bool enabled = strcasecmp(snapshot->GetPathStringF("no", "cluster/enable"), "yes") == 0;
    ConfigSnapshot::ReleaseRef(snapshot);
    return enabled;
}

void GetClusterMembers(CMyStringListT& members) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr) return;
    if (strcasecmp(snapshot->GetPathStringF("no", "cluster/enable"), "yes") == 0)
        SplitClusterMembers(snapshot->GetPathStringF("", "cluster/members"), members);
    ConfigSnapshot::ReleaseRef(snapshot);
}

i32 GetClusterHostsDownLimit() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr) return 2;
    const char* text = snapshot->GetPathStringF(nullptr, "cluster/hosts_down_limit");
    i32 limit = 2;
    if (text != nullptr) {
        const long value = strtol(text, nullptr, 10);
        // Text that does not start with a number parses as 0, not as the default 2. The cap comes
        // before the cast: with a 64-bit long, 3000000000 becomes 2147483647.
        limit = value < 0 ? 0 : value > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<i32>(value);
    }
    ConfigSnapshot::ReleaseRef(snapshot);
    return limit;
}

bool IsClusterMember(const char* address) {
    if (address == nullptr || address[0] == 0) return false;
    CMyStringListT members;
    GetClusterMembers(members);
    for (const CMyStringListT::Node* node = members.head; node != nullptr; node = node->next)
        if (strcmp(node->Text(), address) == 0) return true;
    return false;
}

bool IsOwnAddress(const char* address) {
    in_addr wanted;
    if (address == nullptr || inet_pton(AF_INET, address, &wanted) != 1) return false;
    const u32 host = ntohl(wanted.s_addr);
    return (host >> 24) == 127 || IsLocalInterfaceAddress(host);
}

bool ReadClusterSecret(FString& secret) {
    // Emptied before anything can fail, so a false return never leaves an earlier secret behind.
    secret.Empty();
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr) return false;
    FString_G path;
    path.SetCStr(snapshot->GetPathStringF("", "cluster/secret_file"));
    ConfigSnapshot::ReleaseRef(snapshot);
    if (path.IsEmpty()) return false;
    FILE* file = fopen(path.CStr(), "rb");
    if (file == nullptr) return false;
    char line[1024];
    // Takes at most 1023 characters, so a longer first line is cut there; an empty file gives null
    // and ends in false.
    const bool read = fgets(line, sizeof(line), file) != nullptr;
    fclose(file);
    if (!read) return false;
    char* start = line;
    while (*start == ' ' || *start == '\t') ++start;
    size_t length = strlen(start);
    while (length > 0 && strchr(" \t\r\n", start[length - 1]) != nullptr) --length;
    if (length == 0) return false;
    secret.Append(start, static_cast<u32>(length));
    return true;
}
