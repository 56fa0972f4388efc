// FString replacing: bytes and byte sequences by texts, and table-driven
// byte escaping. Each operation counts first, resizes at most once and then
// moves every byte in one pass.

#include <cstring>

#include "core/strings/AsciiCase.h"
#include "core/strings/FString.h"
#include "core/strings/FStringReplacer.h"

namespace {

bool Inside(const u8* buf, u32 cap, const void* p) {
    uintptr_t b = reinterpret_cast<uintptr_t>(buf);
    uintptr_t q = reinterpret_cast<uintptr_t>(p);
    return buf && q >= b && q < b + cap;
}

}  // namespace

void FString::ReplaceChar(u8 from, u8 to) {
    for (u32 i = 0; i < m_len; ++i) {
        if (m_buf[i] == from) m_buf[i] = to;
    }
}

void FString::ReplaceCharWithString(u8 c, const void* data, u32 len) { ReplaceAll(&c, 1, data, len, false); }

void FString::ReplaceCharWithStringNoCase(u8 c, const void* data, u32 len) { ReplaceAll(&c, 1, data, len, true); }

void FString::Replace(const void* find, u32 flen, const void* repl, u32 rlen) {
    if (flen) ReplaceAll(find, flen, repl, rlen, false);
}

void FString::ReplaceNoCase(const void* find, u32 flen, const void* repl, u32 rlen) {
    if (flen) ReplaceAll(find, flen, repl, rlen, true);
}

void FString::ReplaceAll(const void* find, u32 flen, const void* repl, u32 rlen, bool noCase) {
    auto next = [&](u32 from) { return noCase ? FindNoCase(from, find, flen) : Find(from, find, flen); };
    u32 first = next(0);
    if (first == kNotFound) return;

    // Texts taken from this string itself would change under the rewrite.
    FString findCopy, replCopy;
    if (Inside(m_buf, m_cap, find)) find = findCopy.AppendBytes(find, flen).Data();
    if (rlen && Inside(m_buf, m_cap, repl)) repl = replCopy.AppendBytes(repl, rlen).Data();

    if (rlen <= flen) {
        // Shrinking (or same size): the write position never passes the read
        // position, so one forward pass does it in place.
        u32 r = first, w = first;
        for (u32 pos = first; pos != kNotFound; pos = next(r)) {
            if (w != r) std::memmove(m_buf + w, m_buf + r, pos - r);
            w += pos - r;
            if (rlen) std::memcpy(m_buf + w, repl, rlen);
            w += rlen;
            r = pos + flen;
        }
        std::memmove(m_buf + w, m_buf + r, m_len - r);
        m_len = w + (m_len - r);
        return;
    }

    // Growing: move the text from the first occurrence on up by the whole
    // growth, then rebuild it forwards from there. The gap between read and
    // write position shrinks by rlen - flen per occurrence and closes exactly
    // at the last one, so no unread byte is ever overwritten; the occurrences
    // are the same ones the count found, taken from the start.
    u64 count = 0;
    for (u32 pos = first; pos != kNotFound; pos = next(pos + flen)) ++count;
    u64 growth = count * (rlen - flen);
    GrowFor(u64{m_len} + growth);
    u32 g = static_cast<u32>(growth);
    std::memmove(m_buf + first + g, m_buf + first, m_len - first);
    m_len += g;
    u32 r = first + g, w = first;
    for (u64 k = 0; k < count; ++k) {
        u32 pos = next(r);
        std::memmove(m_buf + w, m_buf + r, pos - r);
        w += pos - r;
        std::memcpy(m_buf + w, repl, rlen);
        w += rlen;
        r = pos + flen;
    }
}

void FString::ApplyReplacer(const FStringReplacer& replacer) {
    u32 start = 0;
    while (start < m_len && !replacer.Lookup(m_buf[start])) ++start;
    if (start == m_len) return;

    // Forward pass: drop removed bytes, keep replaced ones as placeholders
    // and add up how much the placeholders will grow.
    u64 total = 0;
    u32 w = start;
    u32 lastPlaceholder = kNotFound;
    for (u32 r = start; r < m_len; ++r) {
        u8 b = m_buf[r];
        const FStringReplacer::entity* e = replacer.Lookup(b);
        if (e) {
            int grow = e->Growth();
            if (grow < 0) continue;
            total += static_cast<u32>(grow);
            lastPlaceholder = w;
        }
        m_buf[w++] = b;
    }
    m_len = w;
    if (lastPlaceholder == kNotFound || total == 0) return;

    // Open the gap behind the last placeholder, then fill backwards until the
    // whole growth is spent (everything before that stays where it is).
    GrowFor(u64{m_len} + total);
    u32 g = static_cast<u32>(total);
    std::memmove(m_buf + lastPlaceholder + 1 + g, m_buf + lastPlaceholder + 1, m_len - lastPlaceholder - 1);
    m_len += g;
    u32 r = lastPlaceholder;
    u32 dst = lastPlaceholder + g;
    for (;;) {
        const FStringReplacer::entity* e = replacer.Lookup(m_buf[r]);
        if (e) {
            dst -= static_cast<u32>(e->Write(m_buf + dst));
        } else {
            m_buf[dst] = m_buf[r];
        }
        if (dst == r) break;
        --dst;
        --r;
    }
}
