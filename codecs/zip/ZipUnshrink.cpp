#include "codecs/zip/ZipUnshrink.h"

#include <cstring>

namespace {

constexpr u32 kCodes = ZipEntryReader::kUnshrinkCodes;
constexpr u16 kNoParent = 256;
constexpr u16 kFree = 8192;       // the prefix value of a free code
constexpr u16 kHasChild = 0x4000; // set during partial clearing
constexpr u16 kParentMask = 0x3FFF;
constexpr u32 kMaxCodeSize = 13;
constexpr u32 kOutSize = ZipEntryReader::kUnshrinkOutSize;

inline bool IsFree(const u16* prefix, u32 code) { return (prefix[code] & kParentMask) == kFree; }

class Unshrinker {
public:
    explicit Unshrinker(ZipEntryReader* r) : m_r(r) {}
    i32 Run();

private:
    // The next code of the current size, least significant bit first; false
    // when the data ends before the code is complete.
    bool ReadCode(u32* code) {
        while (m_bk < m_codeSize) {
            int c = m_r->NextByte();
            if (c < 0) return false;
            m_bb |= u32(c) << m_bk;
            m_bk += 8;
        }
        *code = m_bb & ((1u << m_codeSize) - 1);
        m_bb >>= m_codeSize;
        m_bk -= m_codeSize;
        return true;
    }
    i32 Emit(const u8* bytes, u32 n) {
        u8* out = m_r->unshrinkOut;
        while (n > 0) {
            u32 k = kOutSize - m_fill;
            if (k > n) k = n;
            memcpy(out + m_fill, bytes, k);
            m_fill += k;
            bytes += k;
            n -= k;
            if (m_fill == kOutSize) {
                if (m_r->Flush(out, kOutSize) != 0) return kZipWriteError;
                m_fill = 0;
            }
        }
        return 0;
    }

    ZipEntryReader* m_r;
    u32 m_bb = 0;
    u32 m_bk = 0;
    u32 m_codeSize = 9;
    u32 m_fill = 0;
};

i32 Unshrinker::Run() {
    u16* prefix = m_r->prefix;
    u8* suffix = m_r->suffix;
    u8* stack = m_r->stack;
    for (u32 c = 0; c < 256; c++) {
        prefix[c] = kNoParent;
        suffix[c] = u8(c);
    }
    for (u32 c = 256; c < kCodes; c++) prefix[c] = kFree;
    u32 freeCursor = 256;

    u32 code;
    if (!ReadCode(&code)) return 0;
    u8 first = u8(code);
    i32 rc = Emit(&first, 1);
    if (rc != 0) return rc;
    u32 prev = code;

    while (ReadCode(&code)) {
        if (code == 256) {
            if (!ReadCode(&code)) break;
            if (code == 1) {
                // The table has 8192 codes: wider codes only come from damage.
                if (++m_codeSize > kMaxCodeSize) return kZipDataError;
            } else if (code == 2) {
                ZipPartialClear(m_r);
                freeCursor = 256;
            }
            continue;
        }
        // Expand the code onto the stack, last byte at the top.
        u32 sp = kCodes, walk = code;
        bool repeat = IsFree(prefix, code);
        if (repeat) {
            // The code being defined right now: the previous string plus
            // its own first byte, which is filled in after the walk.
            sp--;
            walk = prev;
        }
        for (;;) {
            if (walk >= kCodes || IsFree(prefix, walk)) return kZipDataError;
            if (sp == 0) break;  // a string longer than the stack is cut
            stack[--sp] = suffix[walk];
            u32 parent = prefix[walk] & kParentMask;
            if (parent == kNoParent) break;
            walk = parent;
        }
        if (repeat) stack[kCodes - 1] = stack[sp];
        rc = Emit(stack + sp, kCodes - sp);
        if (rc != 0) return rc;

        do {
            freeCursor++;
        } while (freeCursor < kCodes && !IsFree(prefix, freeCursor));
        if (freeCursor >= kCodes) return kZipDataError;
        prefix[freeCursor] = u16(prev);
        suffix[freeCursor] = stack[sp];
        prev = code;
    }
    return m_r->Flush(m_r->unshrinkOut, m_fill);
}

}  // namespace

void ZipPartialClear(ZipEntryReader* reader) {
    u16* prefix = reader->prefix;
    for (u32 c = 257; c < kCodes; c++) {
        u32 parent = prefix[c] & kParentMask;
        if (parent != kFree && parent > 256) prefix[parent] |= kHasChild;
    }
    for (u32 c = 257; c < kCodes; c++) {
        if (prefix[c] & kHasChild) {
            prefix[c] &= kParentMask;
        } else {
            prefix[c] = kFree;
        }
    }
}

i32 ZipUnshrink(ZipEntryReader* reader) {
    Unshrinker unshrinker(reader);
    return unshrinker.Run();
}
