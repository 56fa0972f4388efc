// Cache::Session: how much of a body held back whole may trickle out before
// its verdict. The trickle keeps the client waiting; it must never hand it a
// whole archive member, which an unpacker extracts from the cut body.

#include "scan/pipeline/CacheSession.h"

namespace {

u32 Le(const u8* p, u32 bytes) {
    u32 value = 0;
    for (u32 i = bytes; i-- > 0;) value = value << 8 | p[i];
    return value;
}

// The bytes of a ZIP that stand before the end of its first member's data
// (all of them but its last byte may go); 0 when the head does not tell.
u64 ZipBeforeFirstMemberEnd(const u8* head, u32 n) {
    if (n < 30 || Le(head, 4) != 0x04034b50) return 0;
    const u64 data = 30 + u64{Le(head + 26, 2)} + Le(head + 28, 2);
    const u32 compressed = Le(head + 18, 4);
    // Sizes after the data (or in a ZIP64 field): its end is unknown here.
    if ((Le(head + 6, 2) & 8) != 0 || compressed == 0xFFFFFFFF) return data;
    return data + compressed > 0 ? data + compressed - 1 : 0;
}

} // namespace

void Cache::Session::LimitTrickle(bool held) {
    m_trickleLimit = ~u64{0};
    if (!held) return;
    const u32 n = static_cast<u32>(writePosition);
    // A coded body's bytes decode to an unknown amount, and any archive but
    // a ZIP may complete a small member within a few trickles (a gzip
    // member of EICAR takes 88 bytes): none of them go before the verdict.
    // A ZIP's go up to its first member's last byte; an executable's are
    // no archive members.
    if (m_decoder != nullptr)
        m_trickleLimit = 0;
    else if (n >= 4 && buffer[0] == 'P' && buffer[1] == 'K' && buffer[2] == 3 && buffer[3] == 4)
        m_trickleLimit = ZipBeforeFirstMemberEnd(buffer, n);
    else if (n < 2 || buffer[0] != 'M' || buffer[1] != 'Z')
        m_trickleLimit = 0;
}

u32 Cache::Session::PreVerdictTrickle() const {
    const u64 available = writePosition - readPosition;
    // The last byte stays back until the verdict, so that a trickle never
    // completes the file before the scan has spoken.
    u64 count = available > 1 ? available - 1 : 0;
    if (count > TrickleSize()) count = TrickleSize();
    const u64 left = readPosition < m_trickleLimit ? m_trickleLimit - readPosition : 0;
    return static_cast<u32>(count < left ? count : left);
}
