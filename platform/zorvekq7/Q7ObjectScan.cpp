#include "platform/zorvekq7/Q7ObjectScan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/text/Checksum.h"
#include "platform/zorvekq7/Q7SigSet.h"
#include "streams/stream/CMyStream.h"

namespace {

// Bytes read per step of the one pass. Small enough that the chunk stays in
// the core's L2 cache from the copy out of the file through the checksum to
// the string searches, so that each byte comes from memory once.
constexpr u32 kChunk = 256 << 10;

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr u32 kEicarLength = sizeof kEicar - 1;

struct Hit {
    bool found = false;
    u32 id = 0;
    u32 nameOffset = 0;
};

// Looks for the set's patterns in the window, which holds the object's bytes
// from windowStart. A pattern at a fixed offset counts only when the window
// covers it whole; the windows overlap by the longest pattern, so every
// position is covered whole by some window.
void SearchWindow(const CQ7SigSet* set, const u8* window, u64 length, u64 windowStart, Hit* hit) {
    for (u32 i = 0; i < set->patternCount && !hit->found; i++) {
        const Q7Pattern& p = set->patterns[i];
        bool match;
        if (p.offset == kQ7Anywhere) {
            match = memmem(window, length, p.bytes, p.length) != nullptr;
        } else {
            u64 at = static_cast<u64>(p.offset);
            match = at >= windowStart && at + p.length <= windowStart + length &&
                    memcmp(window + (at - windowStart), p.bytes, p.length) == 0;
        }
        if (match) *hit = {true, p.id, p.nameOffset};
    }
}

} // namespace

Q7ScanJob Q7MakeScanJob(const CQ7SigSet* set, const Q8Options* options, Q8ObjectBlock* top) {
    return Q7ScanJob{set, options, top, 0, options->limit ? options->limit : kQ7DefaultBudget, false};
}

void Q7SetDetection(Q8ResultBlock* result, u32 id, const char* name) {
    result->found = 1;
    result->signatureId = id;
    snprintf(result->name, sizeof result->name, "%s", name);
}

u32 Q7ScanObject(Q7ScanJob* job, CMyStream* object, u32 depth, Q8ResultBlock* result) {
    if (job->objects >= kQ7MaxObjects) return kQ8NotScanned;
    job->objects++;
    u64 size = object->GetSize();
    if (size == CMyStream::kSeekFailed || object->Seek(0, 0) != 0) return kQ8ReadError;
    const CQ7SigSet* set = job->set;
    u32 overlap = set->longestPattern > kEicarLength ? set->longestPattern : kEicarLength;
    // Most objects (archive members above all) are small: the window is
    // sized to the object, up to one chunk.
    u32 chunk = size < kChunk ? static_cast<u32>(size) : kChunk;
    u8* window = static_cast<u8*>(malloc(chunk + overlap));
    if (!window) return kQ8NoMemory;

    // One pass: the CRC-32 of the whole object, the EICAR string and the
    // first pattern signature.
    u32 crc = 0xFFFFFFFF;
    u8 lead[4] = {0, 0, 0, 0};
    bool eicar = false;
    Hit hit;
    u64 kept = 0;  // bytes carried over from the previous window
    u64 done = 0;
    while (done < size) {
        u32 want = size - done < chunk ? static_cast<u32>(size - done) : chunk;
        if (!object->ReadExact(window + kept, want)) {
            free(window);
            return kQ8ReadError;
        }
        if (done == 0) memcpy(lead, window, want < 4 ? want : 4);
        crc = Crc32Update(window + kept, want, crc);
        u64 length = kept + want;
        u64 windowStart = done - kept;
        if (!eicar) eicar = memmem(window, length, kEicar, kEicarLength) != nullptr;
        if (!hit.found) SearchWindow(set, window, length, windowStart, &hit);
        done += want;
        kept = length < overlap - 1 ? length : overlap - 1;
        memmove(window, window + length - kept, kept);
    }
    free(window);
    crc = ~crc;

    // A whole-object signature decides first, then a known-clean object
    // passes (EICAR excepted); members of an archive come before its own
    // bytes, so a detection in a stored member is reported with its name.
    if (size <= 0xFFFFFFFF && !eicar) {
        if (set->IsKnownClean(crc, static_cast<u32>(size))) return kQ8Ok;
        if (const Q7CrcRecord* r = set->FindCrc(crc, static_cast<u32>(size))) {
            char name[80];
            set->NameAt(r->nameOffset, name, sizeof name);
            Q7SetDetection(result, r->id, name);
            return kQ8Ok;
        }
    }
    // A budget that ran out inside the archive still lets its own bytes
    // decide: a detection there is a sure answer; without one the object
    // was not scanned whole.
    u32 members = kQ8Ok;
    if (size >= 4 && memcmp(lead, "PK\3\4", 4) == 0 && depth < kQ7MaxDepth) {
        members = Q7ScanZipMembers(job, object, depth, result);
        if ((members != kQ8Ok && members != kQ8NotScanned) || result->found) return members;
    }
    if (eicar) {
        Q7SetDetection(result, kQ8SigEicar, "EICAR-Test-File");
    } else if (hit.found) {
        char name[80];
        set->NameAt(hit.nameOffset, name, sizeof name);
        Q7SetDetection(result, hit.id, name);
    } else if ((job->options->flagsB & kQ8OptionExecutableBad) && size >= 2 && lead[0] == 'M' && lead[1] == 'Z') {
        Q7SetDetection(result, kQ8SigExecutable, "executable found");
    }
    return result->found ? kQ8Ok : members;
}
