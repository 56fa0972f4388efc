/*
 * Turns the four message kinds into bytes and back. A message is an 8-byte header followed by
 * sections in a fixed order, and GetLength, Write and Read of a class must agree on which sections
 * are present. Sending goes through WriteHeader, which takes the length from GetLength; receiving
 * goes through CreateMessage, which picks the class by the header's type and lets it read itself.
 * Flags such as hasCommand record which optional sections exist.
 */
#include "wccp/WccpMessages.h"

#include <new>

namespace WCCPpacket {

namespace {

// The 4 bytes are added to what GetSectionLength reports, so a section with a body of 20 bytes
// counts as 24.
u16 Size(const CWCCP2_Section& section) { return u16(4 + section.GetSectionLength()); }

// Tries an optional section: on failure the stream goes back to where the
// attempt started.
bool TryRead(CMyStream* s, CWCCP2_Section& section) {
    // Seek with origin 1 and offset 0 moves nothing and returns the current position. Only the
    // stream is restored on failure; the section may be partly filled, so the caller's flag must
    // decide whether it is used.
    u64 start = s->Seek(0, 1);
    if (section.Read(s)) return true;
    s->Seek(i64(start), 0);
    return false;
}

}  // namespace

bool CWCCP2_Message::WriteHeader(CMyStream* s) {
    // The length is computed anew at each write, so sections added since the object was built are
    // counted. It leaves out the header's own 8 bytes.
    m_length = GetLength();
    return PutU32(s, m_type) && PutU16(s, m_version) && PutU16(s, m_length);
}

bool CWCCP2_Message::Write(CMyStream* s) { return WriteHeader(s); }

bool CWCCP2_Message::Read(CMyStream* s) {
    if (!GetU32(s, m_type) || !GetU16(s, m_version) || !GetU16(s, m_length)) return false;
    // The length is compared with what follows the header: in a datagram of 100 bytes, 92 are
    // left, so 93 is refused. A smaller value passes here; the message classes compare lengths
    // again at the end of their Read.
    return m_type >= kHereIAm && m_type <= kRemovalQuery && m_version == kVersion2 && m_length <= BytesLeft(s);
}

// ---- HereIAm ----

u16 CWCCP2_HereIAmMessage::GetLength() {
    // The sections counted here must be the ones Write puts out under the same flags, or
    // SendMessage in CWCCP.cpp finds a different size and drops the message.
    u16 n = u16(Size(security) + Size(service) + Size(identity) + Size(view));
    if (hasCapabilities) n = u16(n + Size(capabilities));
    if (hasCommand) n = u16(n + Size(command));
    return n;
}

bool CWCCP2_HereIAmMessage::Write(CMyStream* s) {
    if (!WriteHeader(s) || !security.Write(s) || !service.Write(s) || !identity.Write(s) || !view.Write(s)) return false;
    if (hasCapabilities && !capabilities.Write(s)) return false;
    return !hasCommand || command.Write(s);
}

bool CWCCP2_HereIAmMessage::Read(CMyStream* s) {
    if (!CWCCP2_Message::Read(s) || !security.Read(s) || !service.Read(s) || !identity.Read(s) || !view.Read(s))
        return false;
    if (BytesLeft(s) > 0) {
        // The optional sections are tried in the order in which Write puts them out. A failed try
        // rewinds, so a message with a command but no capabilities is still read.
        hasCapabilities = TryRead(s, capabilities);
        hasCommand = TryRead(s, command);
    }
    return LengthMatches();
}

// ---- ISeeYou ----

u16 CWCCP2_ISeeYouMessage::GetLength() {
    u16 n = u16(Size(security) + Size(service) + Size(identity) + Size(view));
    if (hasAssignment) n = u16(n + Size(assignment));
    if (hasMap) n = u16(n + Size(map));
    if (hasCapabilities) n = u16(n + Size(capabilities));
    if (hasCommand) n = u16(n + Size(command));
    return n;
}

bool CWCCP2_ISeeYouMessage::Write(CMyStream* s) {
    if (!WriteHeader(s) || !security.Write(s) || !service.Write(s) || !identity.Write(s) || !view.Write(s)) return false;
    // An assignment and an assignment map exclude each other.
    if (hasAssignment && hasMap) return false;
    if (hasAssignment && !assignment.Write(s)) return false;
    if (hasMap && !map.Write(s)) return false;
    if (hasCapabilities && !capabilities.Write(s)) return false;
    return !hasCommand || command.Write(s);
}

bool CWCCP2_ISeeYouMessage::Read(CMyStream* s) {
    if (!CWCCP2_Message::Read(s) || !security.Read(s) || !service.Read(s) || !identity.Read(s) || !view.Read(s))
        return false;
    hasAssignment = TryRead(s, assignment);
    // The map is tried only at the place where no assignment was found, which keeps the two
    // exclusive when reading as well.
    if (!hasAssignment) hasMap = TryRead(s, map);
    if (BytesLeft(s) > 0) {
        hasCapabilities = TryRead(s, capabilities);
        hasCommand = TryRead(s, command);
    }
    return LengthMatches();
}

// ---- RedirectAssign ----

u16 CWCCP2_RedirectAssignMessage::GetLength() {
    // Exactly one of the two forms is counted, chosen by the same flag as in Write.
    return u16(Size(security) + Size(service) + (useAssignment ? Size(assignment) : Size(alternate)));
}

bool CWCCP2_RedirectAssignMessage::Write(CMyStream* s) {
    if (!WriteHeader(s) || !security.Write(s) || !service.Write(s)) return false;
    return useAssignment ? assignment.Write(s) : alternate.Write(s);
}

bool CWCCP2_RedirectAssignMessage::Read(CMyStream* s) {
    if (!CWCCP2_Message::Read(s) || !security.Read(s) || !service.Read(s)) return false;
    useAssignment = TryRead(s, assignment);
    // Unlike the optional sections above, one of the two forms has to be present; if neither can
    // be read, the message is refused.
    if (!useAssignment && !TryRead(s, alternate)) return false;
    return LengthMatches();
}

// ---- RemovalQuery ----

u16 CWCCP2_RemovalQueryMessage::GetLength() { return u16(Size(security) + Size(service) + Size(query)); }

bool CWCCP2_RemovalQueryMessage::Write(CMyStream* s) {
    return WriteHeader(s) && security.Write(s) && service.Write(s) && query.Write(s);
}

bool CWCCP2_RemovalQueryMessage::Read(CMyStream* s) {
    return CWCCP2_Message::Read(s) && security.Read(s) && service.Read(s) && query.Read(s) && LengthMatches();
}

// ---- parsing ----

CWCCP2_Message* CreateMessage(CMyStream* s) {
    u64 start = s->Seek(0, 1);
    if (start == CMyStream::kSeekFailed) return nullptr;
    // The base class reads just the header to learn the type. The stream then returns to the
    // start, because the chosen class reads the header again as part of its own Read.
    CWCCP2_Message header;
    if (!header.Read(s)) return nullptr;
    CWCCP2_Message* message = nullptr;
    switch (header.GetType()) {
        // The nothrow form turns a lack of memory into null, so it takes the same path as an
        // invalid packet and does not throw in the receive thread.
        case kHereIAm: message = new (std::nothrow) CWCCP2_HereIAmMessage; break;
        case kISeeYou: message = new (std::nothrow) CWCCP2_ISeeYouMessage; break;
        case kRedirectAssign: message = new (std::nothrow) CWCCP2_RedirectAssignMessage; break;
        case kRemovalQuery: message = new (std::nothrow) CWCCP2_RemovalQueryMessage; break;
        default: return nullptr;
    }
    if (message == nullptr) return nullptr;
    s->Seek(i64(start), 0);
    if (!message->Read(s)) {
        delete message;
        return nullptr;
    }
    return message;
}

}  // namespace WCCPpacket
