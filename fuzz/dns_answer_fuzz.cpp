// libFuzzer target: decodes the input as a DNS answer datagram for each
// query type the resolver asks, and checks the block: its size fits the
// entries, every owner and data pointer lies inside it, every name is a
// terminated text of at most 255 characters, and a copy re-bases cleanly.
// The first byte picks the resolver flags.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "net/dns/DnsWire.h"

namespace {

bool Inside(const DnsAnswer* a, const void* p, size_t n) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(a);
    const uint8_t* at = static_cast<const uint8_t*>(p);
    return at >= base && at + n <= base + a->size;
}

void Check(const DnsAnswer* a) {
    if (a->size < sizeof(DnsAnswer) + a->count * sizeof(DnsEntry)) abort();
    for (u32 i = 0; i < a->count; i++) {
        const DnsEntry& e = a->Entries()[i];
        if (!Inside(a, e.owner, 1)) abort();
        size_t n = strnlen(e.owner, a->size);
        if (n > 255 || !Inside(a, e.owner, n + 1)) abort();
        if (e.type == kDnsTypeAAAA) {
            if (!Inside(a, e.data, 16)) abort();
        } else if (e.data) {
            size_t d = strnlen(static_cast<const char*>(e.data), a->size);
            if (!Inside(a, e.data, d + 1)) abort();
            if (e.type != kDnsTypeTXT && d > 255) abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kDnsMaxDatagram + 1) return 0;
    u32 flags = data[0] & 6;
    static const u16 kTypes[] = {kDnsTypeA, kDnsTypeNS, kDnsTypeCNAME, kDnsTypeSOA, kDnsTypePTR,
                                 kDnsTypeMX, kDnsTypeTXT, kDnsTypeAAAA};
    // An exact-size copy, so that any read past the message is caught.
    uint8_t* message = static_cast<uint8_t*>(malloc(size - 1 ? size - 1 : 1));
    memcpy(message, data + 1, size - 1);
    for (u16 type : kTypes) {
        DnsQuestion question;
        DnsAnswer* answer = DecodeDnsAnswer(message, u32(size - 1), type, flags, &question);
        if (answer == nullptr) abort();
        if (question.present && strlen(question.name) > 255) abort();
        Check(answer);
        DnsAnswer* copy = CopyDnsAnswer(answer);
        Check(copy);
        FreeDnsAnswer(copy);
        FreeDnsAnswer(answer);
    }
    char name[256];
    DecodeDnsName(message, u32(size - 1), 0, name, sizeof(name));
    free(message);
    return 0;
}
