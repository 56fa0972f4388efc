#pragma once
// DnsAnswer: everything one DNS answer says, in one allocation that points
// into itself: the header, the fixed-size entries, then the string area with
// owner names, target names, texts and IPv6 addresses. Blocks are handed
// around, cached and returned only as copies (CopyDnsAnswer), made with
// new u8[] and freed with FreeDnsAnswer (array delete).
//
// IPv4 addresses are u32 in network byte order (first octet in the lowest
// byte).

#include "core/winport/WinTypes.h"

// Record types the resolver knows.
constexpr u16 kDnsTypeA = 1;
constexpr u16 kDnsTypeNS = 2;
constexpr u16 kDnsTypeCNAME = 5;
constexpr u16 kDnsTypeSOA = 6;
constexpr u16 kDnsTypePTR = 12;
constexpr u16 kDnsTypeMX = 15;
constexpr u16 kDnsTypeTXT = 16;
constexpr u16 kDnsTypeAAAA = 28;

// Answer codes beyond the DNS response codes.
constexpr u16 kDnsCodeUndecodable = 6;
constexpr u16 kDnsCodeTimeout = 17;

struct DnsEntry {
    u16 type;
    u16 cls;
    u32 ttl;            // seconds
    const char* owner;  // owner name inside the block
    const void* data;   // NS/CNAME/PTR/MX target name, TXT text, 16 AAAA bytes; null for A
    u32 value;          // A: the address; MX: the preference
};

struct DnsAnswer {
    u32 size;    // used bytes of the block, header included
    u32 server;  // address of the server that answered; 0 for a synthetic answer
    u16 code;    // DNS response code, kDnsCodeUndecodable or kDnsCodeTimeout
    u16 id;
    u32 count;   // entries

    DnsEntry* Entries() { return reinterpret_cast<DnsEntry*>(this + 1); }
    const DnsEntry* Entries() const { return reinterpret_cast<const DnsEntry*>(this + 1); }

    // Prints the block to standard output for diagnosis.
    void Dump() const;
};
static_assert(sizeof(DnsAnswer) == 16, "the header is 16 bytes");

// A new copy of answer (null for null) of exactly answer->size bytes with
// every owner and data pointer re-based into the copy; null when memory runs
// out. The caller frees it with FreeDnsAnswer.
DnsAnswer* CopyDnsAnswer(const DnsAnswer* answer);
// Frees a block made by this module and nulls the pointer.
void FreeDnsAnswer(DnsAnswer*& answer);
// A header-only block: server 0, the given code and id, no entries.
DnsAnswer* NewHeaderOnlyAnswer(u16 code, u16 id);
// The time-out block: header only, code 17, id 0.
inline DnsAnswer* NewTimeoutAnswer() { return NewHeaderOnlyAnswer(kDnsCodeTimeout, 0); }
// A synthetic answer of one entry (class 1, TTL 0, server 0): an A entry
// with address for owner, or with target a PTR entry (address ignored).
DnsAnswer* NewSyntheticAnswer(u16 type, const char* owner, u32 address, const char* target);

// Builds answer blocks inside a caller's buffer: entries grow from the
// front, strings are laid out behind the entry area. Every append checks
// the capacity; a failed append leaves the block unchanged and returns false.
class DnsAnswerBuilder {
public:
    // buffer holds capacity bytes (8-byte aligned); maxEntries sizes the
    // entry area, the strings follow it.
    DnsAnswerBuilder(u8* buffer, u32 capacity, u32 maxEntries);
    DnsAnswer* Answer() { return m_answer; }
    // Adds an entry; owner is stored once when it equals the previous
    // entry's owner. dataLength bytes of data are copied (with a zero added
    // when text is set). Null when the entry area or the string area is full.
    DnsEntry* Add(u16 type, u16 cls, u32 ttl, const char* owner, const void* data, u32 dataLength, bool text,
                  u32 value);
    // Ends the block: size = header, the entry area and the used strings.
    DnsAnswer* Finish();

private:
    const char* PutString(const void* data, u32 length, bool text);

    DnsAnswer* m_answer;
    u8* m_strings;
    u32 m_stringUsed = 0;
    u32 m_stringCapacity;
    u32 m_maxEntries;
};
