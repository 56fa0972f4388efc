#include "remotemgr/InternalChannel.h"

#include <atomic>

namespace {

// Far above the remote manager's own limit of sessions from the service's
// users, which the web API's connections count against.
constexpr u32 kSlots = 256;
std::atomic<u64> g_slots[kSlots];

}  // namespace

bool RegisterInternalChannel(u64 inode) {
    if (inode == 0) return false;
    for (std::atomic<u64>& slot : g_slots) {
        u64 empty = 0;
        if (slot.compare_exchange_strong(empty, inode)) return true;
    }
    return false;
}

void ReleaseInternalChannel(u64 inode) {
    if (inode == 0) return;
    for (std::atomic<u64>& slot : g_slots) {
        u64 expected = inode;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

bool IsInternalChannel(u64 inode) {
    if (inode == 0) return false;
    for (const std::atomic<u64>& slot : g_slots)
        if (slot.load() == inode) return true;
    return false;
}
