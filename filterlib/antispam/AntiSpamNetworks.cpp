/*
 * Keeps IPv4 ranges in an array sorted by network, where SortAndMerge has to follow the appends
 * before Find can search it, and frees the texts of DNS zones.
 */
#include "filterlib/antispam/AntiSpamTables.h"

#include <cstdlib>

bool NetworkRangeArray::Append(u32 network, u32 mask, u32 value) {
    return m_items.Append(NetworkRange{network, mask, value});
}

void NetworkRangeArray::SortAndMerge() {
    m_items.Sort([](const NetworkRange& a, const NetworkRange& b) { return CompareUnsigned(a.network, b.network); });
    u64 i = 0;
    while (i + 1 < m_items.Count()) {
        const NetworkRange& a = m_items[i];
        const NetworkRange& b = m_items[i + 1];
        u32 both = a.mask & b.mask;
        if ((a.network & both) == (b.network & both)) {
            // The range with the larger mask is the narrower one.
            m_items.RemoveAt(a.mask > b.mask ? i : i + 1);
            continue;
        }
        ++i;
    }
}

const NetworkRange* NetworkRangeArray::Find(u32 address) const {
    i64 lo = 0;
    i64 hi = static_cast<i64>(m_items.Count()) - 1;
    while (lo <= hi) {
        i64 mid = lo + (hi - lo) / 2;
        const NetworkRange& r = m_items[static_cast<u64>(mid)];
        // The address is cut by each probed range's own mask, so a network with bits outside its
        // mask can never match.
        u32 masked = address & r.mask;
        if (masked == r.network)
            return &r;
        if (r.network < masked)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

void DnsZoneTraits::Release(DnsZone& zone) {
    std::free(zone.name);
    std::free(zone.answers);
    zone = DnsZone{};
}
