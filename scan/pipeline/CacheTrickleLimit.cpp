// Cache::Session: how much of a body held back whole may trickle out before
// its verdict. The trickle keeps the client waiting; it must never hand it a
// whole archive member, which an unpacker extracts from the cut body.

#include "scan/pipeline/CacheSession.h"

#include "core/text/ByteSearch.h"

namespace {

u32 Le(const u8* p, u32 bytes) {
    u32 value = 0;
    for (u32 i = bytes; i-- > 0;) value = value << 8 | p[i];
    return value;
}

// The bytes of a ZIP that stand before its first member's data (its local
// header and name); 0 when the head does not hold them. A member's data
// gives an unpacker its content as far as it goes: a stored member short of
// its end is all but its last bytes, and a deflated one ends where its
// stream ends, whatever sizes the header gives.
u64 ZipBeforeFirstMemberData(const u8* head, u32 n) {
    if (n < 30 || Le(head, 4) != 0x04034b50) return 0;
    const u64 data = 30 + u64{Le(head + 26, 2)} + Le(head + 28, 2);
    return data <= n ? data : 0;
}

// The bytes of an executable's head before the first archive that
// self-extractors append (and unpackers find behind the stub); the whole
// head when none begins in it. Nothing past the head goes before the
// verdict: an archive may begin there.
u64 ExecutableBeforeArchive(const u8* head, u32 n) {
    static const struct {
        const char* bytes;
        u32 length;
    } kArchives[] = {{"PK\3\4", 4}, {"Rar!\x1A\x07", 6}, {"7z\xBC\xAF\x27\x1C", 6}, {"MSCF", 4}};
    u64 limit = n;
    for (const auto& a : kArchives) {
        const u8* at = MemFind(head, n, a.bytes, a.length);
        if (at != nullptr && static_cast<u64>(at - head) < limit) limit = static_cast<u64>(at - head);
    }
    return limit;
}

} // namespace

void Cache::Session::LimitTrickle(bool held) {
    m_trickleLimit = ~u64{0};
    if (!held) return;
    const u32 n = static_cast<u32>(writePosition);
    // A coded body's bytes decode to an unknown amount, and any archive but
    // a ZIP may complete a small member within a few trickles (a gzip
    // member of EICAR takes 88 bytes): none of them go before the verdict.
    // A ZIP's go up to its first member's data; an executable's up to an
    // archive appended to it, within its head.
    if (m_decoder != nullptr)
        m_trickleLimit = 0;
    else if (n >= 4 && buffer[0] == 'P' && buffer[1] == 'K' && buffer[2] == 3 && buffer[3] == 4)
        m_trickleLimit = ZipBeforeFirstMemberData(buffer, n);
    else if (n >= 2 && buffer[0] == 'M' && buffer[1] == 'Z')
        m_trickleLimit = ExecutableBeforeArchive(buffer, n);
    else
        m_trickleLimit = 0;
}

u32 Cache::Session::PreVerdictTrickle() const {
    const u64 available = writePosition - readPosition;
    // The last byte stays back until the verdict, so that a trickle never
    // completes the file before the scan has spoken.
    u64 count = available > 1 ? available - 1 : 0;
    if (count > TrickleSize()) count = TrickleSize();
    u64 limit = m_trickleLimit;
    // A body watched for an archive further on: only bytes judged free of
    // an archive start go before the verdict (positions are the body's).
    if (m_relayWatch.IsOn() && !m_rawCopy.IsOpen() && m_relayWatch.ClearUpTo() < limit)
        limit = m_relayWatch.ClearUpTo();
    const u64 left = readPosition < limit ? limit - readPosition : 0;
    return static_cast<u32>(count < left ? count : left);
}
