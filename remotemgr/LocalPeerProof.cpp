/*
 * Finds the user and socket inode behind a local TCP connection by scanning a kernel socket table,
 * and tells whether this process holds a given socket by reading its own descriptor links. An
 * inode found by the first function can be passed to the second, which answers false for the 0 of
 * an owner not found.
 */
#include "remotemgr/LocalPeerProof.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// "0100007F:1F90": the address as the kernel prints the raw 32-bit value,
// the port in host order.
bool ParseEndpoint(const char* text, u32* address, u16* port) {
    char* end = nullptr;
    unsigned long a = strtoul(text, &end, 16);
    if (end == nullptr || *end != ':' || end - text != 8) return false;
    unsigned long p = strtoul(end + 1, &end, 16);
    if (p > 0xFFFF) return false;
    *address = static_cast<u32>(a);
    *port = static_cast<u16>(p);
    return true;
}

}  // namespace

LocalPeerOwner FindLocalPeerOwner(const char* table, u32 peerAddress, u16 peerPort, u32 localAddress,
                                  u16 localPort) {
    LocalPeerOwner owner;
    FILE* file = fopen(table, "re");
    if (file == nullptr) return owner;
    char line[512];
    while (fgets(line, sizeof(line), file) != nullptr) {
        char local[64];
        char remote[64];
        unsigned state = 0;
        unsigned uid = 0;
        // Starred fields are not counted, so a full row yields 5; the heading row yields fewer and
        // is skipped.
        unsigned long long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (sscanf(line, " %*[0-9]: %63s %63s %x %*s %*s %*s %u %*u %llu", local, remote, &state, &uid, &inode) != 5)
            continue;
        u32 la = 0;
        u32 ra = 0;
        u16 lp = 0;
        u16 rp = 0;
        if (!ParseEndpoint(local, &la, &lp) || !ParseEndpoint(remote, &ra, &rp)) continue;
        // The row wanted is the peer's, whose local end is the peer address. Our own end of a
        // loopback connection has a row with the ends swapped, which would name the wrong owner.
        if (la == peerAddress && lp == peerPort && ra == localAddress && rp == localPort) {
            owner.found = true;
            owner.uid = uid;
            owner.inode = inode;
            break;
        }
    }
    fclose(file);
    return owner;
}

bool IsOwnSocketInode(u64 inode) {
    if (inode == 0) return false;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    char want[48];
    snprintf(want, sizeof(want), "socket:[%llu]", static_cast<unsigned long long>(inode));
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char path[300];
        char target[64];
        snprintf(path, sizeof(path), "/proc/self/fd/%s", entry->d_name);
        ssize_t n = readlink(path, target, sizeof(target) - 1);
        if (n <= 0) continue;
        // readlink writes no terminator; the byte held back above leaves room for it.
        target[n] = 0;
        if (strcmp(target, want) == 0) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}
