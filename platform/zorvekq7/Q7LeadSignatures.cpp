#include "platform/zorvekq7/Q7LeadSignatures.h"

#include <cstring>

#include "platform/zorvekq7/Q7Matcher.h"
#include "unpack/frame/ArchiveBehindLeadingBytes.h"

namespace {

constexpr u32 kMaxSignatures = 16;

// The automaton, built on first use; its tables go with the library.
struct LeadMatcher {
    CQ7Matcher matcher;
    u32 lengths[kMaxSignatures] = {};
    bool ok = false;

    LeadMatcher() {
        u32 count = 0;
        const ArchiveSignature* behind = ArchiveSignaturesBehindLeadingBytes(&count);
        if (count + 1 > kMaxSignatures) return;
        const u8* patterns[kMaxSignatures];
        patterns[kQ7LeadZip] = reinterpret_cast<const u8*>("PK\3\4");
        lengths[kQ7LeadZip] = 4;
        for (u32 i = 0; i < count; i++) {
            patterns[i + 1] = reinterpret_cast<const u8*>(behind[i].bytes);
            lengths[i + 1] = behind[i].length;
        }
        // The automaton reports one signature per end: none may end
        // another, or the walk would miss it.
        for (u32 i = 0; i <= count; i++)
            for (u32 j = 0; j <= count; j++)
                if (i != j && lengths[i] <= lengths[j] &&
                    memcmp(patterns[i], patterns[j] + lengths[j] - lengths[i], lengths[i]) == 0)
                    return;
        ok = matcher.Build(patterns, lengths, count + 1);
    }
};

const LeadMatcher& Lead() {
    static const LeadMatcher lead;
    return lead;
}

}  // namespace

bool Q7LeadSignaturesReady() { return Lead().ok; }

bool Q7NextLeadSignature(Q7LeadWalk* walk, u64* at, u32* which) {
    const LeadMatcher& lead = Lead();
    if (!lead.ok || walk->done >= walk->length) return false;
    u32 found;
    walk->done += lead.matcher.Run(walk->bytes + walk->done, walk->length - walk->done, &walk->state, &found);
    if (found == CQ7Matcher::kNone) return false;
    *which = found;
    *at = walk->done - lead.lengths[found];
    return true;
}

void Q7NoteBehind(const u8* bytes, u64 length, u64 at, u32 which, Q7Behind* behind) {
    if (at == 0) return;
    if (which != kQ7LeadZip) {
        behind->other = true;
        return;
    }
    // The whole header present, a version an unpacker knows, a name that
    // fits the header.
    const u8* p = bytes + at;
    const u32 nameLength = length - at >= 30 ? static_cast<u32>(p[26] | p[27] << 8) : 0;
    if (nameLength != 0 && nameLength <= 1024 && p[4] <= 63 && p[5] == 0) behind->zip = true;
}
