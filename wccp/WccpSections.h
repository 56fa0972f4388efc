#pragma once
// The components ("sections") of WCCP v2 messages. Each section writes
// itself to a stream and reads itself back; integers travel big-endian and
// are held in host order. Reading faces datagrams from the network: every
// count and length is checked against the bytes the stream still holds.

#include "core/containers/GrowArray.h"
#include "core/containers/UInt64Array.h"
#include "core/containers/UIntArray.h"
#include "streams/stream/CMyStream.h"

namespace WCCPpacket {

// Big-endian field helpers; false on a short stream.
bool PutU8(CMyStream* s, u8 v);
bool PutU16(CMyStream* s, u16 v);
bool PutU32(CMyStream* s, u32 v);
bool GetU8(CMyStream* s, u8& v);
bool GetU16(CMyStream* s, u16& v);
bool GetU32(CMyStream* s, u32& v);
// Bytes between the stream's position and its end.
u64 BytesLeft(CMyStream* s);

class CWCCP2_Section {
public:
    CWCCP2_Section(u16 type, u16 length) : m_type(type), m_length(length) {}
    virtual ~CWCCP2_Section() = default;
    // Header (type, length as held), then the body. False on a short write.
    virtual bool Write(CMyStream* s);
    // Header and body; false on a short stream, a wrong type or a length
    // that does not match the body.
    virtual bool Read(CMyStream* s);

    u16 GetType() const { return m_type; }
    u16 GetSectionLength() const { return m_length; }

protected:
    // Reads the header: type at most 15, length within the stream, type of
    // this class. The header's length is stored in m_length.
    bool ReadHeader(CMyStream* s);
    bool WriteHeader(CMyStream* s);

    u16 m_type;
    u16 m_length;
};

class CWCCP2_SecurityInfoSection : public CWCCP2_Section {
public:
    CWCCP2_SecurityInfoSection() : CWCCP2_Section(0, 4) {}
    bool Write(CMyStream* s) override;
    bool Read(CMyStream* s) override;

    u32 option = 0;  // 0 none, 1 MD5
    u8 implementation[16] = {};
};

class CWCCP2_ServiceInfoSection : public CWCCP2_Section {
public:
    CWCCP2_ServiceInfoSection() : CWCCP2_Section(1, 24) {}
    bool Write(CMyStream* s) override;
    bool Read(CMyStream* s) override;

    u8 serviceType = 0;
    u8 serviceId = 0;
    u8 priority = 0;
    u8 protocol = 0;
    u32 flags = 0;
    u16 ports[8] = {};
};

class CWCCP2_RouterIdentitySection : public CWCCP2_Section {
public:
    CWCCP2_RouterIdentitySection() : CWCCP2_Section(2, 16) {}
    bool Write(CMyStream* s) override;
    bool Read(CMyStream* s) override;

    void GetRouterElement(u32& routerIdOut, u32& receiveIdOut) const {
        routerIdOut = routerId;
        receiveIdOut = receiveId;
    }
    bool AddReceivedFrom(u32 address);

    u32 routerId = 0;
    u32 receiveId = 0;
    u32 sentTo = 0;
    UIntArray receivedFrom;
};

// The body of a web-cache identity, also the element of a router view.
struct WebCacheElement {
    u32 address = 0;
    u16 hashRevision = 0;
    u16 flags = 0;
    u8 buckets[32] = {};
    u16 weight = 0;
    u16 status = 0;
};
constexpr u16 kWebCacheElementSize = 44;
bool WriteWebCacheElement(CMyStream* s, const WebCacheElement& e);
bool ReadWebCacheElement(CMyStream* s, WebCacheElement& e);

class CWCCP2_WebCacheIdentitySection : public CWCCP2_Section {
public:
    CWCCP2_WebCacheIdentitySection() : CWCCP2_Section(3, kWebCacheElementSize) {}
    bool Write(CMyStream* s) override;
    bool Read(CMyStream* s) override;

    WebCacheElement element;
};

class CWCCP2_RouterViewSection : public CWCCP2_Section {
public:
    CWCCP2_RouterViewSection() : CWCCP2_Section(4, 20) { webCaches.Reset(0, 4); }
    bool Write(CMyStream* s) override;
    bool Read(CMyStream* s) override;
    bool AddWebCache(const WebCacheElement& e);

    u32 memberChangeNumber = 0;
    u32 keyAddress = 0;
    u32 keyChangeNumber = 0;
    UIntArray routerIds;
    GrowArray<WebCacheElement> webCaches;
};

class CWCCP2_WebCacheViewSection : public CWCCP2_Section {
public:
    CWCCP2_WebCacheViewSection() : CWCCP2_Section(5, 12) { routers.Reset(0, 4); }
    bool Write(CMyStream* s) override;
    bool Read(CMyStream* s) override;
    bool AddWebCache(u32 address);
    // Router id in the low half, receive id in the high half.
    bool AddRouter(u32 routerId, u32 receiveId);
    void ClearRouters();

    u32 changeNumber = 0;
    UInt64Array routers;
    UIntArray webCaches;
};

struct RouterAssignElement {
    u32 routerId;
    u32 receiveId;
    u32 changeNumber;
};

class CWCCP2_AssignmentInfoSection : public CWCCP2_Section {
public:
    CWCCP2_AssignmentInfoSection() : CWCCP2_Section(6, 272) { routers.Reset(0, 4); }
    bool Write(CMyStream* s) override;
    bool Read(CMyStream* s) override;
    void SetKey(u32 address, u32 changeNumber) {
        keyAddress = address;
        keyChangeNumber = changeNumber;
    }
    bool AddRouter(u32 routerId, u32 receiveId, u32 changeNumber);
    bool AddWebCache(u32 address);
    // Bucket i gets i modulo n (n taken as a byte; 0 counts as 1).
    void FillBuckets(u32 n);

    u32 keyAddress = 0;
    u32 keyChangeNumber = 0;
    GrowArray<RouterAssignElement> routers;
    UIntArray webCaches;
    u8 buckets[256] = {};
};

class CWCCP2_RouterQuerySection : public CWCCP2_Section {
public:
    CWCCP2_RouterQuerySection() : CWCCP2_Section(7, 16) {}
    bool Write(CMyStream* s) override;
    bool Read(CMyStream* s) override;

    u32 routerId = 0;
    u32 receiveId = 0;
    u32 sentTo = 0;
    u32 target = 0;
};

class CWCCP2_CapabilitiesInfoSection : public CWCCP2_Section {
public:
    CWCCP2_CapabilitiesInfoSection() : CWCCP2_Section(8, 0) { elements.Reset(0, 4); }
    bool Write(CMyStream* s) override;
    bool Read(CMyStream* s) override;
    // Type in bits 0-15, value length in 16-31, value in 32-63.
    bool AddCapability(u16 type, u16 valueLength, u32 value);

    UInt64Array elements;
};

class CWCCP2_AlternateAssignmentSection : public CWCCP2_Section {
public:
    CWCCP2_AlternateAssignmentSection() : CWCCP2_Section(13, 0) {}
    bool Read(CMyStream* s) override;
};

class CWCCP2_AssignmentMapSection : public CWCCP2_Section {
public:
    CWCCP2_AssignmentMapSection() : CWCCP2_Section(14, 4) {}
    bool Write(CMyStream* s) override;
    bool Read(CMyStream* s) override;

    u32 elementCount = 0;
};

class CWCCP2_CommandExtensionSection : public CWCCP2_Section {
public:
    CWCCP2_CommandExtensionSection() : CWCCP2_Section(15, 8) {}
    bool Write(CMyStream* s) override;
    bool Read(CMyStream* s) override;

    u16 commandType = 1;
    u16 commandLength = 4;
    u32 data = 0;
};

}  // namespace WCCPpacket
