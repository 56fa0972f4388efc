#pragma once
// The WCCP v2 messages: HereIAm, ISeeYou, RedirectAssign and RemovalQuery.
// A message owns its sections and flags its optional ones; it writes itself
// to a stream and reads itself from one. CreateMessage parses one received
// datagram (untrusted input) into the message class of its type.

#include "wccp/WccpSections.h"

namespace WCCPpacket {

constexpr u32 kHereIAm = 10;
constexpr u32 kISeeYou = 11;
constexpr u32 kRedirectAssign = 12;
constexpr u32 kRemovalQuery = 13;
constexpr u16 kVersion2 = 0x0200;

class CWCCP2_Message {
public:
    explicit CWCCP2_Message(u32 type = 0) : m_type(type) {}
    // Sum of 4 + length over the sections present (16-bit); 0 here.
    virtual u16 GetLength() { return 0; }
    virtual ~CWCCP2_Message() = default;
    // Sets the length from GetLength, writes header and sections. False on
    // the first short write.
    virtual bool Write(CMyStream* s);
    // Reads the header: type 10..13, version 0x0200, length within the
    // stream. The derived classes then read their sections.
    virtual bool Read(CMyStream* s);

    u32 GetType() const { return m_type; }
    u16 GetVersion() const { return m_version; }
    u16 GetHeaderLength() const { return m_length; }

protected:
    bool WriteHeader(CMyStream* s);
    // The header's length must equal the length of what was read.
    bool LengthMatches() { return m_length == GetLength(); }

    u32 m_type;
    u16 m_version = kVersion2;
    u16 m_length = 0;
};

class CWCCP2_HereIAmMessage : public CWCCP2_Message {
public:
    CWCCP2_HereIAmMessage() : CWCCP2_Message(kHereIAm) {}
    u16 GetLength() override;
    bool Write(CMyStream* s) override;
    bool Read(CMyStream* s) override;

    CWCCP2_SecurityInfoSection security;
    CWCCP2_ServiceInfoSection service;
    CWCCP2_WebCacheIdentitySection identity;
    CWCCP2_WebCacheViewSection view;
    CWCCP2_CapabilitiesInfoSection capabilities;
    CWCCP2_CommandExtensionSection command;
    bool hasCapabilities = false;
    bool hasCommand = false;
};

class CWCCP2_ISeeYouMessage : public CWCCP2_Message {
public:
    CWCCP2_ISeeYouMessage() : CWCCP2_Message(kISeeYou) {}
    u16 GetLength() override;
    bool Write(CMyStream* s) override;
    bool Read(CMyStream* s) override;

    CWCCP2_SecurityInfoSection security;
    CWCCP2_ServiceInfoSection service;
    CWCCP2_RouterIdentitySection identity;
    CWCCP2_RouterViewSection view;
    CWCCP2_AssignmentInfoSection assignment;
    CWCCP2_AssignmentMapSection map;
    CWCCP2_CapabilitiesInfoSection capabilities;
    CWCCP2_CommandExtensionSection command;
    bool hasAssignment = false;
    bool hasMap = false;
    bool hasCapabilities = false;
    bool hasCommand = false;
};

class CWCCP2_RedirectAssignMessage : public CWCCP2_Message {
public:
    CWCCP2_RedirectAssignMessage() : CWCCP2_Message(kRedirectAssign) {}
    u16 GetLength() override;
    bool Write(CMyStream* s) override;
    bool Read(CMyStream* s) override;

    CWCCP2_SecurityInfoSection security;
    CWCCP2_ServiceInfoSection service;
    CWCCP2_AssignmentInfoSection assignment;
    CWCCP2_AlternateAssignmentSection alternate;
    bool useAssignment = true;  // false: the alternate assignment
};

class CWCCP2_RemovalQueryMessage : public CWCCP2_Message {
public:
    CWCCP2_RemovalQueryMessage() : CWCCP2_Message(kRemovalQuery) {}
    u16 GetLength() override;
    bool Write(CMyStream* s) override;
    bool Read(CMyStream* s) override;

    CWCCP2_SecurityInfoSection security;
    CWCCP2_ServiceInfoSection service;
    CWCCP2_RouterQuerySection query;
};

// Parses one message at the stream's position: a new object of the class of
// the header's type, owned by the caller, or null when the bytes are not a
// complete, consistent message.
CWCCP2_Message* CreateMessage(CMyStream* s);

}  // namespace WCCPpacket
