/*
 * Turns the sections' fields into network bytes and back. A Write sends the four-byte header with
 * m_length as held, then the body. A Read takes the header through ReadHeader, then the fields in
 * the same order, and succeeds only if the body's size agrees with the header's length. The Add
 * methods raise m_length along with their lists; a list changed directly leaves m_length as it
 * was, and the written header would then disagree with the body. Reads append to the lists, so
 * they expect a freshly constructed section, and a failed Read can leave it partly filled.
 */
#include "wccp/WccpSections.h"

namespace WCCPpacket {

bool PutU8(CMyStream* s, u8 v) { return s->Write(&v, 1) == 1; }

bool PutU16(CMyStream* s, u16 v) {
    u8 b[2] = {u8(v >> 8), u8(v)};
    return s->Write(b, 2) == 2;
}

bool PutU32(CMyStream* s, u32 v) {
    u8 b[4] = {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)};
    return s->Write(b, 4) == 4;
}

bool GetU8(CMyStream* s, u8& v) { return s->ReadExact(&v, 1); }

bool GetU16(CMyStream* s, u16& v) {
    u8 b[2];
    // On a short read v keeps its old value, because it is assigned only once both bytes have
    // arrived.
    if (!s->ReadExact(b, 2)) return false;
    v = u16((b[0] << 8) | b[1]);
    return true;
}

bool GetU32(CMyStream* s, u32& v) {
    u8 b[4];
    if (!s->ReadExact(b, 4)) return false;
    // The casts come before the shifts because a bare u8 promotes to signed int, where a top byte
    // of 0x80 or more would reach the sign bit.
    v = (u32(b[0]) << 24) | (u32(b[1]) << 16) | (u32(b[2]) << 8) | b[3];
    return true;
}

// Seeking by 0 from origin 1 reports the position without moving it. A failed seek or size query,
// or a position past the end, yields 0, so ReadHeader then accepts only a section of length 0.
u64 BytesLeft(CMyStream* s) {
    u64 pos = s->Seek(0, 1);
    u64 size = s->GetSize();
    if (pos == CMyStream::kSeekFailed || size == CMyStream::kSeekFailed || size < pos) return 0;
    return size - pos;
}

// ---- base ----

bool CWCCP2_Section::WriteHeader(CMyStream* s) { return PutU16(s, m_type) && PutU16(s, m_length); }

// Enough for a section with an empty body; the alternate assignment section inherits it unchanged.
bool CWCCP2_Section::Write(CMyStream* s) { return WriteHeader(s); }

bool CWCCP2_Section::ReadHeader(CMyStream* s) {
    u16 type;
    u16 length;
    if (!GetU16(s, type) || !GetU16(s, length)) return false;
    // The length is held against the stream before any body field is read. m_length changes only
    // when all three tests pass, but the four header bytes stay consumed on a refusal, so a caller
    // that wants to try another section type has to seek back itself.
    if (type > 15 || length > BytesLeft(s) || type != m_type) return false;
    m_length = length;
    return true;
}

bool CWCCP2_Section::Read(CMyStream* s) { return ReadHeader(s) && m_length == 0; }

// ---- security info ----

bool CWCCP2_SecurityInfoSection::Write(CMyStream* s) {
    if (!WriteHeader(s) || !PutU32(s, option)) return false;
    // The 16 bytes of implementation follow only for option 1; for other options the body ends
    // after the option word.
    return option != 1 || s->Write(implementation, 16) == 16;
}

bool CWCCP2_SecurityInfoSection::Read(CMyStream* s) {
    if (!ReadHeader(s) || !GetU32(s, option)) return false;
    // The option decides the one length allowed: 4 for the option word alone, or 4 + 16 = 20 with
    // the implementation bytes. Other options are refused, as their body size is unknown here.
    if (option == 0) return m_length == 4;
    if (option == 1) return m_length == 20 && s->ReadExact(implementation, 16);
    return false;
}

// ---- service info ----

bool CWCCP2_ServiceInfoSection::Write(CMyStream* s) {
    if (!WriteHeader(s) || !PutU8(s, serviceType) || !PutU8(s, serviceId) || !PutU8(s, priority) ||
        !PutU8(s, protocol) || !PutU32(s, flags))
        return false;
    for (u16 port : ports)
        if (!PutU16(s, port)) return false;
    return true;
}

bool CWCCP2_ServiceInfoSection::Read(CMyStream* s) {
    if (!ReadHeader(s) || !GetU8(s, serviceType) || !GetU8(s, serviceId) || !GetU8(s, priority) ||
        !GetU8(s, protocol) || !GetU32(s, flags))
        return false;
    for (u16& port : ports)
        if (!GetU16(s, port)) return false;
    // Four single bytes, 4 bytes of flags and 8 ports of 2 bytes make 24; the body has no variable
    // part.
    return m_length == 24;
}

// ---- router identity ----

bool CWCCP2_RouterIdentitySection::Write(CMyStream* s) {
    if (!WriteHeader(s) || !PutU32(s, routerId) || !PutU32(s, receiveId) || !PutU32(s, sentTo) ||
        !PutU32(s, receivedFrom.GetCount()))
        return false;
    for (u32 i = 0; i < receivedFrom.GetCount(); ++i)
        if (!PutU32(s, receivedFrom.At(i))) return false;
    return true;
}

bool CWCCP2_RouterIdentitySection::Read(CMyStream* s) {
    u32 count;
    if (!ReadHeader(s) || !GetU32(s, routerId) || !GetU32(s, receiveId) || !GetU32(s, sentTo) || !GetU32(s, count))
        return false;
    // The fixed part is three ids plus the count, 4 bytes each. With two addresses the total is 16
    // + 2 * 4 = 24, which the header must state. The sum is 64 bits wide so that a huge count
    // cannot wrap it round to a matching value.
    u64 consumed = 16;
    // The count is not checked beforehand; an exaggerated one ends the loop with false as soon as
    // the stream runs out of bytes.
    for (u32 i = 0; i < count; ++i) {
        u32 address;
        if (!GetU32(s, address) || !receivedFrom.Append(address)) return false;
        consumed += 4;
    }
    return consumed == m_length;
}

bool CWCCP2_RouterIdentitySection::AddReceivedFrom(u32 address) {
    // The length grows only after the append succeeded, so a failed append leaves the section
    // consistent.
    if (!receivedFrom.Append(address)) return false;
    m_length = u16(m_length + 4);
    return true;
}

// ---- web-cache identity ----

bool WriteWebCacheElement(CMyStream* s, const WebCacheElement& e) {
    // Goes field by field, so integers leave in network order whatever the host's. The sizes 4 + 2
    // + 2 + 32 + 2 + 2 add up to kWebCacheElementSize, which the length checks depend on.
    return PutU32(s, e.address) && PutU16(s, e.hashRevision) && PutU16(s, e.flags) && s->Write(e.buckets, 32) == 32 &&
           PutU16(s, e.weight) && PutU16(s, e.status);
}

bool ReadWebCacheElement(CMyStream* s, WebCacheElement& e) {
    return GetU32(s, e.address) && GetU16(s, e.hashRevision) && GetU16(s, e.flags) && s->ReadExact(e.buckets, 32) &&
           GetU16(s, e.weight) && GetU16(s, e.status);
}

bool CWCCP2_WebCacheIdentitySection::Write(CMyStream* s) {
    return WriteHeader(s) && WriteWebCacheElement(s, element);
}

bool CWCCP2_WebCacheIdentitySection::Read(CMyStream* s) {
    return ReadHeader(s) && ReadWebCacheElement(s, element) && m_length == kWebCacheElementSize;
}

// ---- router view ----

bool CWCCP2_RouterViewSection::Write(CMyStream* s) {
    if (!WriteHeader(s) || !PutU32(s, memberChangeNumber) || !PutU32(s, keyAddress) || !PutU32(s, keyChangeNumber) ||
        !PutU32(s, routerIds.GetCount()))
        return false;
    for (u32 i = 0; i < routerIds.GetCount(); ++i)
        if (!PutU32(s, routerIds.At(i))) return false;
    if (!PutU32(s, u32(webCaches.GetCount()))) return false;
    for (u64 i = 0; i < webCaches.GetCount(); ++i)
        if (!WriteWebCacheElement(s, webCaches.At(i))) return false;
    return true;
}

bool CWCCP2_RouterViewSection::Read(CMyStream* s) {
    u32 count;
    if (!ReadHeader(s) || !GetU32(s, memberChangeNumber) || !GetU32(s, keyAddress) || !GetU32(s, keyChangeNumber) ||
        !GetU32(s, count))
        return false;
    // Three numbers and both list counts take 20 bytes, so the second count is already included
    // before it is read. One router id and one web cache give 20 + 4 + 44 = 68.
    u64 consumed = 20;
    for (u32 i = 0; i < count; ++i) {
        u32 id;
        if (!GetU32(s, id) || !routerIds.Append(id)) return false;
        consumed += 4;
    }
    if (!GetU32(s, count)) return false;
    for (u32 i = 0; i < count; ++i) {
        WebCacheElement e;
        if (!ReadWebCacheElement(s, e) || !webCaches.Append(e)) return false;
        consumed += kWebCacheElementSize;
    }
    return consumed == m_length;
}

bool CWCCP2_RouterViewSection::AddWebCache(const WebCacheElement& e) {
    if (!webCaches.Append(e)) return false;
    m_length = u16(m_length + kWebCacheElementSize);
    return true;
}

// ---- web-cache view ----

bool CWCCP2_WebCacheViewSection::Write(CMyStream* s) {
    if (!WriteHeader(s) || !PutU32(s, changeNumber) || !PutU32(s, u32(routers.GetCount()))) return false;
    // Each packed pair goes out low half first, so the router id precedes the receive id on the
    // wire, the order in which Read takes them.
    for (u64 i = 0; i < routers.GetCount(); ++i)
        if (!PutU32(s, u32(routers.At(i))) || !PutU32(s, u32(routers.At(i) >> 32))) return false;
    if (!PutU32(s, webCaches.GetCount())) return false;
    for (u32 i = 0; i < webCaches.GetCount(); ++i)
        if (!PutU32(s, webCaches.At(i))) return false;
    return true;
}

bool CWCCP2_WebCacheViewSection::Read(CMyStream* s) {
    u32 count;
    if (!ReadHeader(s) || !GetU32(s, changeNumber) || !GetU32(s, count)) return false;
    // Covers the change number and both counts; each router then adds 8 bytes and each web cache
    // 4.
    u64 consumed = 12;
    for (u32 i = 0; i < count; ++i) {
        u32 routerId;
        u32 receiveId;
        if (!GetU32(s, routerId) || !GetU32(s, receiveId) || !routers.Append(routerId | (u64(receiveId) << 32)))
            return false;
        consumed += 8;
    }
    if (!GetU32(s, count)) return false;
    for (u32 i = 0; i < count; ++i) {
        u32 address;
        if (!GetU32(s, address) || !webCaches.Append(address)) return false;
        consumed += 4;
    }
    return consumed == m_length;
}

bool CWCCP2_WebCacheViewSection::AddWebCache(u32 address) {
    if (!webCaches.Append(address)) return false;
    m_length = u16(m_length + 4);
    return true;
}

bool CWCCP2_WebCacheViewSection::AddRouter(u32 routerId, u32 receiveId) {
    // The receive id is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined. Router id 1 with receive id 2 becomes 0x0000000200000001.
    if (!routers.Append(routerId | (u64(receiveId) << 32))) return false;
    m_length = u16(m_length + 8);
    return true;
}

void CWCCP2_WebCacheViewSection::ClearRouters() {
    // The count must be taken before Reset empties the list. With three routers and no web caches
    // the length drops from 36 back to 12.
    m_length = u16(m_length - 8 * routers.GetCount());
    routers.Reset(0, routers.GetGrowStep());
}

// ---- assignment info ----

bool CWCCP2_AssignmentInfoSection::Write(CMyStream* s) {
    if (!WriteHeader(s) || !PutU32(s, keyAddress) || !PutU32(s, keyChangeNumber) ||
        !PutU32(s, u32(routers.GetCount())))
        return false;
    for (u64 i = 0; i < routers.GetCount(); ++i) {
        const RouterAssignElement& r = routers.At(i);
        if (!PutU32(s, r.routerId) || !PutU32(s, r.receiveId) || !PutU32(s, r.changeNumber)) return false;
    }
    if (!PutU32(s, webCaches.GetCount())) return false;
    for (u32 i = 0; i < webCaches.GetCount(); ++i)
        if (!PutU32(s, webCaches.At(i))) return false;
    return s->Write(buckets, 256) == 256;
}

bool CWCCP2_AssignmentInfoSection::Read(CMyStream* s) {
    u32 count;
    if (!ReadHeader(s) || !GetU32(s, keyAddress) || !GetU32(s, keyChangeNumber) || !GetU32(s, count)) return false;
    // Key address, key change number and two counts make 16 bytes, and the 256 buckets at the end
    // bring it to 272. Two routers and three web caches give 272 + 24 + 12 = 308.
    u64 consumed = 272;
    for (u32 i = 0; i < count; ++i) {
        RouterAssignElement r;
        if (!GetU32(s, r.routerId) || !GetU32(s, r.receiveId) || !GetU32(s, r.changeNumber) || !routers.Append(r))
            return false;
        consumed += 12;
    }
    if (!GetU32(s, count)) return false;
    for (u32 i = 0; i < count; ++i) {
        u32 address;
        if (!GetU32(s, address) || !webCaches.Append(address)) return false;
        consumed += 4;
    }
    if (!s->ReadExact(buckets, 256)) return false;
    return consumed == m_length;
}

bool CWCCP2_AssignmentInfoSection::AddRouter(u32 routerId, u32 receiveId, u32 changeNumber) {
    if (!routers.Append(RouterAssignElement{routerId, receiveId, changeNumber})) return false;
    m_length = u16(m_length + 12);
    return true;
}

bool CWCCP2_AssignmentInfoSection::AddWebCache(u32 address) {
    if (!webCaches.Append(address)) return false;
    m_length = u16(m_length + 4);
    return true;
}

void CWCCP2_AssignmentInfoSection::FillBuckets(u32 n) {
    u8 count = u8(n);
    // Keeps the modulo below from dividing by zero. With a count of 3 the buckets run 0, 1, 2, 0
    // and so on, ending with 0 in bucket 255.
    if (count == 0) count = 1;
    for (u32 i = 0; i < 256; ++i) buckets[i] = u8(i % count);
}

// ---- router query ----

bool CWCCP2_RouterQuerySection::Write(CMyStream* s) {
    return WriteHeader(s) && PutU32(s, routerId) && PutU32(s, receiveId) && PutU32(s, sentTo) && PutU32(s, target);
}

bool CWCCP2_RouterQuerySection::Read(CMyStream* s) {
    return ReadHeader(s) && GetU32(s, routerId) && GetU32(s, receiveId) && GetU32(s, sentTo) && GetU32(s, target) &&
           m_length == 16;
}

// ---- capabilities info ----

bool CWCCP2_CapabilitiesInfoSection::Write(CMyStream* s) {
    if (!WriteHeader(s)) return false;
    for (u64 i = 0; i < elements.GetCount(); ++i) {
        u64 e = elements.At(i);
        // Unpacks the layout AddCapability builds: type from the low 16 bits, value length from
        // the next 16, value from the upper half.
        if (!PutU16(s, u16(e)) || !PutU16(s, u16(e >> 16)) || !PutU32(s, u32(e >> 32))) return false;
    }
    return true;
}

bool CWCCP2_CapabilitiesInfoSection::Read(CMyStream* s) {
    if (!ReadHeader(s)) return false;
    if (m_length == 0) return true;
    if (m_length < 8) return false;
    // Elements are 8 bytes each, and the division drops any remainder. A length of 20 gives two
    // elements, and the final comparison of 16 with 20 then refuses the section.
    u32 count = m_length / 8;
    for (u32 i = 0; i < count; ++i) {
        u16 type;
        u16 valueLength;
        u32 value;
        // The value is always 4 bytes on the wire, whatever its length says.
        if (!GetU16(s, type) || !GetU16(s, valueLength) || !GetU32(s, value) ||
            !elements.Append(type | (u64(valueLength) << 16) | (u64(value) << 32)))
            return false;
    }
    return u32(count) * 8 == m_length;
}

bool CWCCP2_CapabilitiesInfoSection::AddCapability(u16 type, u16 valueLength, u32 value) {
    // Must pack exactly as Read does, because Write unpacks elements from either source the same
    // way.
    if (!elements.Append(type | (u64(valueLength) << 16) | (u64(value) << 32))) return false;
    m_length = u16(m_length + 8);
    return true;
}

// ---- alternate assignment, assignment map, command extension ----

bool CWCCP2_AlternateAssignmentSection::Read(CMyStream* s) { return ReadHeader(s) && m_length == 0; }

bool CWCCP2_AssignmentMapSection::Write(CMyStream* s) { return WriteHeader(s) && PutU32(s, elementCount); }

bool CWCCP2_AssignmentMapSection::Read(CMyStream* s) {
    // The body is the count alone; no map elements are read here, so a length other than 4 fails.
    return ReadHeader(s) && GetU32(s, elementCount) && m_length == 4;
}

bool CWCCP2_CommandExtensionSection::Write(CMyStream* s) {
    return WriteHeader(s) && PutU16(s, commandType) && PutU16(s, commandLength) && PutU32(s, data);
}

bool CWCCP2_CommandExtensionSection::Read(CMyStream* s) {
    // The command type is judged last, after the whole body has been consumed; values other than 1
    // and 2 make the section invalid.
    return ReadHeader(s) && GetU16(s, commandType) && GetU16(s, commandLength) && GetU32(s, data) && m_length == 8 &&
           (commandType == 1 || commandType == 2);
}

}  // namespace WCCPpacket
