/*
 * Creates, copies and frees self-contained answer blocks. DnsAnswerBuilder reserves the whole
 * entry area first and packs strings behind it, so Add can append to both without moving anything,
 * and Finish fixes the used size. The entries hold absolute pointers, which is why a block may be
 * duplicated with CopyDnsAnswer but not with a bare memcpy. A caller can therefore build in an
 * oversized work buffer and keep a copy cut to the used size.
 */
#include "net/dns/DnsAnswer.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Moves p (a pointer into the block at from) to the same place in the block
// at to.
template <typename T> T* Rebase(T* p, const void* from, void* to) {
    // An A entry has no data, and its null must stay null.
    if (p == nullptr) return nullptr;
    const u8* base = static_cast<const u8*>(from);
    const u8* at = reinterpret_cast<const u8*>(p);
    // With from at 1000 and to at 5000, a pointer to 1064 becomes 5064.
    return reinterpret_cast<T*>(static_cast<u8*>(to) + (at - base));
}

// Returns null instead of throwing; the array form has to match the delete[] in FreeDnsAnswer.
u8* AllocBlock(u32 size) { return new (std::nothrow) u8[size]; }

}  // namespace

DnsAnswer* CopyDnsAnswer(const DnsAnswer* answer) {
    if (answer == nullptr) return nullptr;
    // The header is read from the copy below, so at least that much is copied even if size says
    // less.
    u32 size = answer->size < sizeof(DnsAnswer) ? u32(sizeof(DnsAnswer)) : answer->size;
    u8* block = AllocBlock(size);
    if (block == nullptr) return nullptr;
    memcpy(block, answer, size);
    DnsAnswer* copy = reinterpret_cast<DnsAnswer*>(block);
    copy->size = size;
    DnsEntry* entries = copy->Entries();
    // After the memcpy the pointers still aim into the source block and would dangle once it is
    // freed.
    for (u32 i = 0; i < copy->count; i++) {
        entries[i].owner = Rebase(entries[i].owner, answer, block);
        entries[i].data = Rebase(entries[i].data, answer, block);
    }
    return copy;
}

void FreeDnsAnswer(DnsAnswer*& answer) {
    delete[] reinterpret_cast<u8*>(answer);
    answer = nullptr;
}

DnsAnswer* NewHeaderOnlyAnswer(u16 code, u16 id) {
    u8* block = AllocBlock(sizeof(DnsAnswer));
    if (block == nullptr) return nullptr;
    DnsAnswer* answer = reinterpret_cast<DnsAnswer*>(block);
    answer->size = sizeof(DnsAnswer);
    answer->server = 0;
    answer->code = code;
    answer->id = id;
    answer->count = 0;
    return answer;
}

DnsAnswer* NewSyntheticAnswer(u16 type, const char* owner, u32 address, const char* target) {
    u32 ownerLength = u32(strnlen(owner, 255));
    u32 targetLength = target ? u32(strnlen(target, 255)) : 0;
    // Room for one entry and two strings, each with its zero. Owner "localhost" without a target
    // needs 16 + 32 + 9 + 0 + 2 = 59 bytes where an entry takes 32.
    u32 capacity = u32(sizeof(DnsAnswer) + sizeof(DnsEntry)) + ownerLength + targetLength + 2;
    u8* block = AllocBlock(capacity);
    if (block == nullptr) return nullptr;
    DnsAnswerBuilder builder(block, capacity, 1);
    if (type == kDnsTypePTR)
        builder.Add(kDnsTypePTR, 1, 0, owner, target ? target : "", targetLength, true, 0);
    else
        builder.Add(kDnsTypeA, 1, 0, owner, nullptr, 0, false, address);
    return builder.Finish();
}

DnsAnswerBuilder::DnsAnswerBuilder(u8* buffer, u32 capacity, u32 maxEntries)
    : m_answer(reinterpret_cast<DnsAnswer*>(buffer)), m_maxEntries(maxEntries) {
    u32 entryArea = u32(sizeof(DnsAnswer) + u64(maxEntries) * sizeof(DnsEntry));
    m_strings = buffer + entryArea;
    // Too small a buffer leaves no string room. The first Add then fails on its owner, which needs
    // at least a zero byte, before it writes an entry.
    m_stringCapacity = capacity > entryArea ? capacity - entryArea : 0;
    m_answer->size = sizeof(DnsAnswer);
    m_answer->server = 0;
    m_answer->code = 0;
    m_answer->id = 0;
    m_answer->count = 0;
}

const char* DnsAnswerBuilder::PutString(const void* data, u32 length, bool text) {
    u32 need = length + (text ? 1 : 0);
    // m_stringUsed never exceeds the capacity, so the subtraction cannot wrap.
    if (need > m_stringCapacity - m_stringUsed) return nullptr;
    char* at = reinterpret_cast<char*>(m_strings + m_stringUsed);
    if (length) memcpy(at, data, length);
    if (text) at[length] = 0;
    m_stringUsed += need;
    return at;
}

DnsEntry* DnsAnswerBuilder::Add(u16 type, u16 cls, u32 ttl, const char* owner, const void* data, u32 dataLength,
                                bool text, u32 value) {
    if (m_answer->count >= m_maxEntries) return nullptr;
    // Remembered so that an owner already stored can be taken back when its data does not fit.
    u32 usedBefore = m_stringUsed;
    DnsEntry* entries = m_answer->Entries();
    const char* ownerCopy = nullptr;
    // An owner equal to the previous entry's owner is not stored again.
    if (m_answer->count > 0 && strcmp(entries[m_answer->count - 1].owner, owner) == 0)
        ownerCopy = entries[m_answer->count - 1].owner;
    else
        ownerCopy = PutString(owner, u32(strlen(owner)), true);
    // No rollback is needed here, as a failed PutString has not moved m_stringUsed.
    if (ownerCopy == nullptr) return nullptr;
    const void* dataCopy = nullptr;
    if (data != nullptr) {
        dataCopy = PutString(data, dataLength, text);
        if (dataCopy == nullptr) {
            m_stringUsed = usedBefore;
            return nullptr;
        }
    }
    // The count goes up after both strings are in place, so a failed Add never leaves a
    // half-filled entry.
    DnsEntry* entry = &entries[m_answer->count++];
    entry->type = type;
    entry->cls = cls;
    entry->ttl = ttl;
    entry->owner = ownerCopy;
    entry->data = dataCopy;
    entry->value = value;
    return entry;
}

DnsAnswer* DnsAnswerBuilder::Finish() {
    // The reserved entry area counts in full, used or not: 4 reserved entries of 32 bytes and 20
    // string bytes give 16 + 128 + 20 = 164.
    m_answer->size = u32(m_strings - reinterpret_cast<u8*>(m_answer)) + m_stringUsed;
    return m_answer;
}

void DnsAnswer::Dump() const {
    printf("%u.%u.%u.%u id=%u ret=%u size=%u\n", server & 0xFF, (server >> 8) & 0xFF, (server >> 16) & 0xFF,
           server >> 24, id, code, size);
    const DnsEntry* e = Entries();
    for (u32 i = 0; i < count; i++, e++) {
        const char* owner = e->owner ? e->owner : "";
        // Pads the owner to 19 columns; "example.com" has 11 characters and gets 8 blanks. Longer
        // owners are printed whole.
        int pad = int(strlen(owner)) < 19 ? 19 - int(strlen(owner)) : 0;
        // For an AAAA entry this points at 16 raw bytes without a final zero, so that case must
        // not print it as text.
        const char* target = e->data ? static_cast<const char*>(e->data) : "";
        printf("%.4u ", e->ttl);
        switch (e->type) {
        case kDnsTypeA:
            printf("a     %s%*s %u.%u.%u.%u\n", owner, pad, "", e->value & 0xFF, (e->value >> 8) & 0xFF,
                   (e->value >> 16) & 0xFF, e->value >> 24);
            break;
        case kDnsTypeNS: printf("ns    %s%*s %s\n", owner, pad, "", target); break;
        case kDnsTypeCNAME: printf("cname %s%*s %s\n", owner, pad, "", target); break;
        case kDnsTypePTR: printf("ptr   %s%*s %s\n", owner, pad, "", target); break;
        case kDnsTypeMX: printf("mx    %s%*s %s %u\n", owner, pad, "", target, e->value); break;
        case kDnsTypeTXT: printf("txt   %s%*s %s\n", owner, pad, "", target); break;
        case kDnsTypeAAAA: {
            const u8* a = static_cast<const u8*>(e->data);
            printf("aaaa  %s%*s %.4X:%.4X:%.4X:%.4X:%.4X:%.4X:%.4X:%.4X\n", owner, pad, "", a[0] << 8 | a[1],
                   a[2] << 8 | a[3], a[4] << 8 | a[5], a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11],
                   a[12] << 8 | a[13], a[14] << 8 | a[15]);
            break;
        }
        default: printf("unknown %u\n", e->type); break;
        }
    }
}
