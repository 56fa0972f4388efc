// FStringReplacer: building the escaping table.

#include "core/strings/FStringReplacer.h"

#include <cstring>
#include <new>

FStringReplacer::FStringReplacer() : m_next(m_slots) {}

// The entities were built in raw slot bytes, so their destructors must be called by hand. Only
// slots before m_next hold one.
FStringReplacer::~FStringReplacer() {
    for (Slot* s = m_slots; s != m_next; ++s) std::launder(reinterpret_cast<entity*>(s->bytes))->~entity();
}

bool FStringReplacer::Add(u8 c, const char* text) {
    size_t len = std::strlen(text);
    if (m_next == m_slots + kSlots) return false;
    if (len != 0 && (len < 4 || len > 6)) return false;
    u32 index = static_cast<u32>(m_next - m_slots);
    char* copy = m_texts[index];
    std::memcpy(copy, text, len);
    // Empty text has no last byte; the pointer is then never read, since entityT<0> copies
    // nothing.
    const char* last = len ? copy + len - 1 : copy;
    switch (len) {
    case 0: new (m_next->bytes) entityT<0>(last); break;
    case 4: new (m_next->bytes) entityT<4>(last); break;
    case 5: new (m_next->bytes) entityT<5>(last); break;
    default: new (m_next->bytes) entityT<6>(last); break;
    }
    ++m_next;
    // Stores index + 1 because 0 means unmapped. Adding a byte again uses another slot and
    // redirects the map to it.
    m_map[c] = static_cast<u8>(index + 1);
    return true;
}
