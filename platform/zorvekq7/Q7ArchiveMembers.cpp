// The part of the object scan for every archive type beyond ZIP: the
// archive handle detects the type and reads the members, each extracted
// into memory within the scan's limits and scanned as a nested object.
// Archives are untrusted; the readers check what they read, and every
// extraction is capped (the handle's output limit) before it starts.

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "core/text/Charset.h"
#include "platform/zorvekq7/Q7ObjectScan.h"
#include "streams/stream/CMyStreamBuf.h"
#include "unpack/frame/CArchiveHandle.h"

namespace {

// How much of a member over the limits is unpacked and scanned.
constexpr u64 kQ7Peek = 1ull << 20;

// The first word of the type's description ("7-Zip", "GZip", "TAR" ...).
void TypeLabel(u32 type, char* out, u32 size) {
    const char* text = GetArchiveTypeName(type);
    if (!text) text = "ARCHIVE";
    u32 n = 0;
    while (text[n] && text[n] != ' ' && n + 1 < size) {
        out[n] = text[n];
        n++;
    }
    out[n] = 0;
}

// The member's name as UTF-8, cut to its first 200 characters.
void MemberName(const wchar_t* name, char* out) {
    wchar_t cut[201];
    wcsncpy(cut, name ? name : L"", 200);
    cut[200] = 0;
    WcsToUtf8(out, cut);
}

// An encrypted member or archive: a detection when the options count
// encryption as bad, else passed over.
bool Encrypted(Q7ScanJob* job, const char* label, const char* member, u32 depth, Q8ResultBlock* result, u32* rc) {
    if (!(job->options->flagsB & kQ8OptionEncryptedBad)) {
        Q7PassOver(job, kQ7ReasonEncrypted);
        return true;
    }
    Q8ResultBlock encrypted{};
    Q7SetDetection(&encrypted, kQ8SigEncrypted, "encrypted archive found");
    return Q7ScanMember(job, label, member, nullptr, 0, depth, &encrypted, result, rc);
}

} // namespace

bool Q7ScanArchiveMembers(Q7ScanJob* job, CMyStream* object, u32 depth, bool archiveHead, Q8ResultBlock* result,
                          u32* rc) {
    *rc = kQ8Ok;
    u64 size = object->GetSize();
    CArchiveHandle archive;
    i32 opened = archive.Open(object, nullptr, nullptr, nullptr);
    char label[32];
    TypeLabel(archive.GetType(), label, sizeof label);
    if (opened == kUnpackBadPassword) {
        Encrypted(job, label, "", depth, result, rc);
        return true;
    }
    // Bytes that only look like a weak signature (tar's checksum, ARC's
    // first byte) are no archive when no reader takes them.
    if (opened != kUnpackOk) {
        if (!archiveHead || opened == kUnpackUnknownType) return false;
        Q7PassOver(job, kQ7ReasonDamaged);
        return true;
    }
    if (!(archive.GetTypeFlags() & kArchiveFlagExtract)) {
        if (!archiveHead) return false;
        Q7PassOver(job, kQ7ReasonUnreadable);
        return true;
    }
    if (archive.GetItemCount() > kQ7MaxMembers) Q7PassOver(job, kQ7ReasonMembers);

    u64 unpacked = 0;  // by this archive's members
    u32 looked = 0;
    char name[810];
    for (bool more = archive.FindFirst(nullptr); more && looked < kQ7MaxMembers;
         more = archive.FindNext(nullptr), looked++) {
        if (job->objects >= kQ7MaxObjects) {
            Q7PassOver(job, kQ7ReasonObjects);
            *rc = kQ8NotScanned;
            break;
        }
        MemberName(archive.GetItemName(), name);
        // The cap of this extraction, and what it means when reached.
        u64 cap = kQ7MaxMember;
        const char* capped = kQ7ReasonMemberSize;
        if (job->bytesLeft < cap) {
            cap = job->bytesLeft;
            capped = kQ7ReasonBudget;
        }
        u64 ratioLeft = Q7RatioLeft(size, unpacked);
        if (ratioLeft < cap) {
            cap = ratioLeft;
            capped = kQ7ReasonRatio;
        }
        if (cap == 0) {
            Q7PassOver(job, capped);
            if (capped == kQ7ReasonBudget) *rc = kQ8NotScanned;
            break;
        }
        // A member that says it is larger than the limits is only looked
        // at for its first bytes: a detection there is a sure answer, and a
        // bomb costs no more than that (some readers only guess the size:
        // the cap holds for those).
        u64 declared = archive.GetItemSize();
        const char* over = declared > ratioLeft        ? kQ7ReasonRatio
                           : declared > kQ7MaxMember   ? kQ7ReasonMemberSize
                           : declared > job->bytesLeft ? kQ7ReasonBudget
                                                       : nullptr;
        if (over && cap > kQ7Peek) cap = kQ7Peek;
        archive.SetUserValue(cap);
        CMyStreamBuf content(0, cap, 0, 0, 0);
        i32 extracted = archive.ExtractItem(&content, nullptr, true);
        u64 spent = content.GetSize();
        unpacked += spent;
        job->bytesLeft -= spent < job->bytesLeft ? spent : job->bytesLeft;
        if (extracted == kUnpackBadPassword) {
            if (!Encrypted(job, label, name, depth, result, rc)) break;
            continue;
        }
        if (extracted == kUnpackOverflow) {
            if (over) capped = over;
            Q7PassOver(job, capped);
        } else if (extracted == kUnpackUnknownMethod || extracted == kUnpackNotSupported ||
                   extracted == kUnpackFunctionNotSupported) {
            Q7PassOver(job, kQ7ReasonMethod);
        } else if (extracted != kUnpackOk) {
            Q7PassOver(job, kQ7ReasonDamaged);
        }
        // What came out of a member cut short is scanned all the same.
        if (extracted != kUnpackOk && spent == 0) continue;
        if (!Q7ScanMember(job, label, name, &content, spent, depth, nullptr, result, rc)) break;
        if (extracted == kUnpackOverflow && capped == kQ7ReasonBudget) {
            *rc = kQ8NotScanned;
            break;
        }
    }
    return true;
}
