#pragma once
// FStringReplacer: a table that escapes single bytes for FString::ApplyReplacer
// (HTML text and attribute values). Each mapped byte names an entity that
// either replaces it by a short text or removes it.

#include <new>

#include "core/winport/WinTypes.h"

class FStringReplacer {
public:
    // One replacement. Holds a pointer to the LAST byte of its text, which
    // lies in the owning replacer.
    class entity {
    public:
        explicit entity(const char* last) : m_last(last) {}
        virtual ~entity() = default;
        // Bytes the string grows by when one byte is replaced (text length
        // minus 1); negative when the byte is removed.
        virtual int Growth() const = 0;
        // Writes the text so that its last byte lands at last and its first
        // byte text length - 1 bytes before; returns text length - 1.
        virtual int Write(u8* last) const = 0;

    protected:
        const char* m_last;
    };

    // A text of N bytes; N = 0 removes the byte.
    template <int N>
    class entityT : public entity {
    public:
        explicit entityT(const char* last) : entity(last) {}
        int Growth() const override { return N - 1; }
        int Write(u8* last) const override {
            for (int i = 0; i < N; ++i) last[-i] = static_cast<u8>(m_last[-i]);
            return N - 1;
        }
    };

    static constexpr u32 kSlots = 128;

    FStringReplacer();
    ~FStringReplacer();
    FStringReplacer(const FStringReplacer&) = delete;
    FStringReplacer& operator=(const FStringReplacer&) = delete;

    // Maps byte c to a copy of text: 4, 5 or 6 bytes replace it, "" removes
    // it. False (nothing changed) for another length or when all slots are
    // used.
    bool Add(u8 c, const char* text);

    // The entity of byte c; null when c is kept.
    const entity* Lookup(u8 c) const {
        return m_map[c] ? std::launder(reinterpret_cast<const entity*>(m_slots[m_map[c] - 1].bytes)) : nullptr;
    }

private:
    struct alignas(entityT<6>) Slot {
        unsigned char bytes[sizeof(entityT<6>)];
    };

    u8 m_map[256] = {};     // 0 keeps the byte; n names slot n
    Slot m_slots[kSlots];   // slot n is m_slots[n - 1]
    Slot* m_next;           // next free slot
    char m_texts[kSlots][8];  // the replacement texts, one per slot
};
