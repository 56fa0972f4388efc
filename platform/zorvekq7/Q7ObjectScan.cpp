#include "platform/zorvekq7/Q7ObjectScan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/containers/BlockPool.h"
#include "core/text/Checksum.h"
#include "platform/zorvekq7/Q7Headers.h"
#include "platform/zorvekq7/Q7SigSet.h"
#include "platform/zorvekq7/Q7ZipLocalHeaders.h"
#include "streams/stream/CMyStream.h"
#include "streams/stream/CMyStreamWindow.h"
#include "unpack/frame/ArchiveStartSearch.h"

const char kQ7ReasonDepth[] = "archive nested too deep";
const char kQ7ReasonMembers[] = "archive has too many members";
const char kQ7ReasonObjects[] = "too many objects in one scan";
const char kQ7ReasonBudget[] = "unpacked size over the scan limit";
const char kQ7ReasonMemberSize[] = "archive member too large";
const char kQ7ReasonRatio[] = "archive compression ratio over the limit";
const char kQ7ReasonEncrypted[] = "encrypted archive";
const char kQ7ReasonDamaged[] = "damaged archive";
const char kQ7ReasonMethod[] = "archive compression method not supported";
const char kQ7ReasonUnreadable[] = "archive type not unpacked";

namespace {

// Bytes read per step of the one pass. Small enough that the chunk stays in
// the core's L2 cache from the copy out of the file through the checksum to
// the automaton, so that each byte comes from memory once.
constexpr u32 kChunk = 256 << 10;

// Idle windows kept for the next scans: one per scan at once is enough. A
// window this large from the C library would be a fresh mapping each scan,
// faulted in and unmapped again, and unmapping it makes every processor
// the process runs on flush its TLB.
constexpr u32 kKeptWindows = 16;

BlockPool& Windows() {
    static BlockPool* pool = new BlockPool(kKeptWindows);
    return *pool;
}

struct Hit {
    bool found = false;
    u32 id = 0;
    u32 nameOffset = 0;
};

// Runs the automaton over fresh bytes: EICAR, and the first pattern
// signature found.
void SearchAnywhere(const CQ7SigSet* set, const u8* bytes, u64 length, u32* state, bool* eicar, Hit* hit) {
    for (u64 at = 0; at < length && !*eicar;) {
        u32 found;
        at += set->matcher.Run(bytes + at, length - at, state, &found);
        if (found == CQ7Matcher::kNone) break;
        if (found == 0) {
            *eicar = true;
        } else if (!hit->found) {
            const Q7Pattern& p = set->patterns[set->anywhere[found - 1]];
            *hit = {true, p.id, p.nameOffset};
        }
    }
}

// Checks the fixed-offset patterns that the window, holding the object's
// bytes from windowStart, covers whole; *next is the first not yet decided
// (they are ordered by offset). The windows overlap by the longest of them
// less one byte, so each is covered whole by the first window that reaches
// its end.
void SearchFixed(const CQ7SigSet* set, const u8* window, u64 length, u64 windowStart, u32* next, Hit* hit) {
    for (; *next < set->fixedCount; ++*next) {
        const Q7Pattern& p = *set->fixed[*next];
        u64 at = static_cast<u64>(p.offset);
        if (at + p.length > windowStart + length) return;  // later windows
        if (!hit->found && at >= windowStart && memcmp(window + (at - windowStart), p.bytes, p.length) == 0)
            *hit = {true, p.id, p.nameOffset};
    }
}

} // namespace

Q7ScanJob Q7MakeScanJob(const CQ7SigSet* set, const Q8Options* options, Q8ObjectBlock* top) {
    return Q7ScanJob{set, options, top, 0, options->limit ? options->limit : kQ7DefaultBudget, nullptr};
}

void Q7PassOver(Q7ScanJob* job, const char* reason) {
    if (!job->notScanned) job->notScanned = reason;
}

u64 Q7RatioLeft(u64 size, u64 spent) {
    u64 allowed = size > kQ7RatioFloor / kQ7MaxRatio ? size * kQ7MaxRatio : kQ7RatioFloor;
    return spent < allowed ? allowed - spent : 0;
}

void Q7SetDetection(Q8ResultBlock* result, u32 id, const char* name) {
    result->found = 1;
    result->signatureId = id;
    snprintf(result->name, sizeof result->name, "%s", name);
}

namespace {

// Whether the object begins an archive no reader here takes, or holds one
// behind leading bytes within the bytes searched for a ZIP's start (as far
// as the download pipeline looks when it decides to hold a body back).
// behind: what the search for a ZIP's start saw in the same bytes.
bool UnreadArchiveWithinLeadSearch(CMyStream* object, u64 size, const Q7Behind& behind) {
    const u32 length = size < kQ7ZipLeadSearch ? static_cast<u32>(size) : kQ7ZipLeadSearch;
    if (length == 0) return false;
    // In place when the object is in memory or mapped.
    const u8* bytes = nullptr;
    void* copy = nullptr;
    const bool found =
        object->GetRange(0, &bytes, length, &copy) == length && Q7HasUnreadArchiveHead(bytes, length, &behind);
    free(copy);
    return found;
}

// The first start of an archive after byte 0 where unpackers find one
// (FindArchiveStart: 7z's first 8 MiB, a ZIP anywhere), read in pieces
// (in place when bytes holds the object); false when there is none.
bool FindLaterArchive(CMyStream* object, u64 size, const u8* bytes, u64* start) {
    constexpr u32 kPiece = 1u << 20;
    u8* piece = bytes ? nullptr : static_cast<u8*>(malloc(kPiece));
    if (!bytes && !piece) return false;
    bool found = false;
    for (u64 at = 1; at < size;) {
        const u32 want = size - at < kPiece ? static_cast<u32>(size - at) : kPiece;
        const u8* view = bytes ? bytes + at : piece;
        if (!bytes && !(object->Seek(static_cast<i64>(at), 0) == at && object->ReadExact(piece, want))) break;
        const bool complete = at + want == size;
        u32 where = 0;
        const ArchiveStartResult r = FindArchiveStart(view, want, at, complete, &where);
        // A header the piece holds too little of to judge is judged again
        // from its start; one that a whole piece cannot settle is taken.
        if (r == kArchiveStartFound || (r == kArchiveStartUndecided && where == 0)) {
            *start = at + where;
            found = true;
            break;
        }
        if (complete) break;
        at += r == kArchiveStartUndecided ? where : want - kArchiveSearchCarry;
    }
    free(piece);
    return found;
}

} // namespace

u32 Q7ScanObject(Q7ScanJob* job, CMyStream* object, u32 depth, Q8ResultBlock* result, const u8* bytes) {
    if (job->objects >= kQ7MaxObjects) {
        Q7PassOver(job, kQ7ReasonObjects);
        return kQ8NotScanned;
    }
    job->objects++;
    u64 size = object->GetSize();
    if (size == CMyStream::kSeekFailed || object->Seek(0, 0) != 0) return kQ8ReadError;
    const CQ7SigSet* set = job->set;
    u32 overlap = set->longestFixed > 1 ? set->longestFixed - 1 : 0;
    // An object in memory is read in place, a chunk at a time. One of up
    // to one chunk is taken whole through GetRange: in place when the
    // stream holds it in memory (no copy), else one copy, as a read would
    // make. Larger objects pass through a window sized to one chunk.
    const u8* whole = bytes;
    void* wholeCopy = nullptr;
    if (!whole && size > 0 && size <= kChunk && object->GetRange(0, &whole, size, &wholeCopy) != size) {
        free(wholeCopy);
        return kQ8ReadError;
    }
    u32 chunk = size < kChunk ? static_cast<u32>(size) : kChunk;
    const u32 windowSize = chunk + overlap + 1;
    u8* window = whole ? nullptr : Windows().Take(windowSize);
    if (!whole && !window) return kQ8NoMemory;

    // One pass: the CRC-32 of the whole object (when a record of its size
    // can use it), the head, and the automaton (EICAR and the pattern
    // signatures) with the fixed-offset patterns.
    const bool wantCrc = set->HasRecordOfSize(size);
    u32 crc = 0xFFFFFFFF;
    u8 head[kQ7HeadBytes];
    u32 headLength = 0;
    bool eicar = false;
    Hit hit;
    u32 state = CQ7Matcher::kStart;
    u32 nextFixed = 0;
    u64 kept = 0;  // bytes carried over from the previous window
    u64 done = 0;
    while (done < size) {
        u32 want = size - done < chunk ? static_cast<u32>(size - done) : chunk;
        const u8* fresh = whole ? whole + done : nullptr;
        if (!whole) {
            fresh = window + kept;
            if (!object->ReadExact(window + kept, want)) {
                Windows().Give(window, windowSize);
                return kQ8ReadError;
            }
        }
        if (done == 0) {
            headLength = want < kQ7HeadBytes ? want : kQ7HeadBytes;
            memcpy(head, fresh, headLength);
        }
        if (wantCrc) crc = Crc32Update(fresh, want, crc);
        if (!eicar) SearchAnywhere(set, fresh, want, &state, &eicar, &hit);
        u64 length = kept + want;
        // In place, the window is the object from its start up to here.
        if (nextFixed < set->fixedCount)
            SearchFixed(set, whole ? whole : window, whole ? done + want : length, whole ? 0 : done - kept,
                        &nextFixed, &hit);
        done += want;
        if (overlap && !whole) {
            kept = length < overlap ? length : overlap;
            memmove(window, window + length - kept, kept);
        }
    }
    Windows().Give(window, windowSize);
    free(wholeCopy);
    // The archive probes read at offsets of their own; the position is left
    // at the end, where reading the object leaves it.
    if (whole && object->Seek(static_cast<i64>(size), 0) != size) return kQ8ReadError;
    crc = ~crc;

    // A whole-object signature decides first, then a known-clean object
    // passes (EICAR excepted); members of an archive come before its own
    // bytes, so a detection in a stored member is reported with its name.
    if (wantCrc && !eicar) {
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
    bool zip = headLength >= 4 && memcmp(head, "PK\3\4", 4) == 0;
    // An executable is scanned as one: the bytes of an archive signature
    // within its code or data make it no archive.
    const bool executable = headLength >= 2 && head[0] == 'M' && head[1] == 'Z';
    if (depth >= kQ7MaxDepth) {
        if (zip || Q7HasArchiveHead(head, headLength)) Q7PassOver(job, kQ7ReasonDepth);
    } else if (zip) {
        members = Q7ScanZipMembers(job, object, 0, depth, result);
    } else if (!Q7ScanArchiveMembers(job, object, depth, Q7HasArchiveHead(head, headLength), result, &members)) {
        // Leading bytes before a ZIP (a stub, or any prefix): unzip and
        // bsdtar read it all the same.
        u64 start = 0;
        Q7Behind behind;
        if (Q7FindZipStart(object, size, &start, &behind))
            members = Q7ScanZipMembers(job, object, start, depth, result);
        else if (!executable && FindLaterArchive(object, size, bytes, &start)) {
            // An archive further on, where 7z (or unzip, for a ZIP) opens
            // it: scanned from its start.
            CMyStreamWindow later;
            members = later.Attach(object, start, size - start) ? Q7ScanObject(job, &later, depth, result)
                                                                 : kQ8ReadError;
        } else if (!executable && UnreadArchiveWithinLeadSearch(object, size, behind)) {
            Q7PassOver(job, kQ7ReasonUnreadable);
        }
    }
    if ((members != kQ8Ok && members != kQ8NotScanned) || result->found) return members;
    if (eicar) {
        Q7SetDetection(result, kQ8SigEicar, "EICAR-Test-File");
    } else if (hit.found) {
        char name[80];
        set->NameAt(hit.nameOffset, name, sizeof name);
        Q7SetDetection(result, hit.id, name);
    } else if ((job->options->flagsB & kQ8OptionExecutableBad) && headLength >= 2 && head[0] == 'M' &&
               head[1] == 'Z') {
        Q7SetDetection(result, kQ8SigExecutable, "executable found");
    }
    return result->found ? kQ8Ok : members;
}

bool Q7ScanMember(Q7ScanJob* job, const char* typeName, const char* memberName, CMyStream* content, u64 size,
                  u32 depth, const Q8ResultBlock* fixed, Q8ResultBlock* result, u32* rc) {
    char name[320];
    snprintf(name, sizeof name, "%s:%s", typeName, memberName);
    Q8ObjectBlock nested{};
    nested.size = sizeof nested;
    nested.version = 1;
    nested.kind = kQ8ObjectMemory;
    nested.name = name;
    nested.length = size;
    nested.context = job->top->context;
    Q8ObjectCallback callback = job->options->callback;
    if (callback) callback(kQ8EventEnter, &nested, nullptr);
    Q8ResultBlock inner{};
    inner.size = sizeof inner;
    inner.version = 1;
    if (fixed)
        inner = *fixed;
    else
        *rc = Q7ScanObject(job, content, depth + 1, &inner);
    bool go = callback ? callback(kQ8EventLeave, &nested, &inner) != 0 : inner.found == 0;
    if (inner.found) {
        Q7SetDetection(result, inner.signatureId, inner.name);
        return false;
    }
    return go && *rc == kQ8Ok;
}
