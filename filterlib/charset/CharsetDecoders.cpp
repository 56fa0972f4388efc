// Decoders of the registered sets to UCS-2: the table decoders, and one
// loop for the algorithmic, EUC and ISO-2022 sets whose rule yields a code,
// no character, or the end of a truncated sequence.

#include <cstring>

#include "core/text/CodecChars.h"
#include "filterlib/charset/CharsetConverter.h"
#include "filterlib/charset/CharsetRegistry.h"

namespace {

// Turns the bytes of a character set into 16-bit units, one sequence at a time. The step functions
// look at the bytes left and report a result, the bytes consumed and a code; the two decode loops
// store the code or the replacement and move on. TableStep also serves the EUC and ISO-2022 steps,
// which pick the set first. Shift states, byte order and designations live in a State made afresh
// for one call, so nothing carries over to the next buffer. Both loops need a capacity of at least
// 1, since one unit is kept for the terminator.
constexpr u16 kNoEntry = 0xFFFE;
constexpr u16 kConsumedEntry = 0xFFFF;

// The output with one unit kept for the terminator.
struct Output {
    // n never exceeds room, which is the capacity less one, so Finish can store the terminator at
    // out[n] even when the output is full.
    u16* out;
    u32 room;
    u32 n = 0;

    bool Put(u16 unit) {
        if (n >= room)
            return false;
        out[n++] = unit;
        return true;
    }
    // The replacement of a sequence without character; false when full.
    bool Replace(u16 replacement, u8 lastByte) {
        // A replacement of 0 drops the sequence and still counts as success, so true does not mean
        // that a unit was written.
        if (replacement == 0)
            return true;
        // 0xFFFE asks for the last byte of the sequence itself: 0x9C comes out as 0x009C.
        return Put(replacement == 0xFFFE ? lastByte : replacement);
    }
};

i32 Finish(Output* o, u32* written, i32 rc) {
    o->out[o->n] = 0;
    *written = o->n;
    return rc;
}

// kNothing consumes bytes without output, as a shift or a byte order mark does. kEnd stops the
// algorithmic loop, as kIncomplete does.
enum StepResult { kCode, kNoCharacter, kIncomplete, kNothing, kEnd };

struct Step {
    StepResult result;
    u32 consumed;
    u32 code;
};

// The entry of a table set for the sequence at p: width 7/8 one byte,
// 14/16 one or two (highBits: the 14-width bytes come with the high bit).
Step TableStep(const CharsetConverter* t, const u8* p, u32 left, bool clearHigh) {
    if (t == nullptr)
        return {kNoCharacter, 1, 0};
    u8 b = clearHigh ? static_cast<u8>(p[0] & 0x7F) : p[0];
    u16 e;
    u32 used = 1;
    if (t->width == 7 || t->width == 8) {
        if (t->width == 7 && b >= 0x80)
            return {kNoCharacter, 1, 0};
        e = TableEntry(t->entries, b);
    } else {
        u32 limit = t->width == 14 ? 0x80 : 0x100;
        if (b >= limit)
            return {kNoCharacter, 1, 0};
        // A first byte without a row stands alone: 0 vanishes, another passes through as its own
        // code. The test comes before the length check, so such a byte can end the input without
        // counting as truncated.
        if (t->rows[b] == nullptr)
            return b == 0 ? Step{kNothing, 1, 0} : Step{kCode, 1, b};
        if (left < 2)
            return {kIncomplete, 1, 0};
        u8 second = clearHigh ? static_cast<u8>(p[1] & 0x7F) : p[1];
        if (second >= limit)
            return {kNoCharacter, 1, 0};
        e = TableEntry(t->rows[b], second);
        used = 2;
    }
    if (e == kConsumedEntry)
        return {kNothing, used, 0};
    // When a pair has no entry only its first byte is given up, and the second is read again as
    // the start of a sequence. A consumed entry takes both bytes.
    if (e == kNoEntry)
        return {kNoCharacter, 1, 0};
    return {kCode, used, e};
}

struct State {
    bool bigEndian = true;
    // UTF-7
    bool base64 = false;
    u32 bits = 0;
    u32 bitCount = 0;
    // ISO-2022: designations of G0 to G3 and the locking shift.
    const CharsetConverter* g[4] = {};
    // Index into g: byte 0x0E sets it to 1 and 0x0F back to 0. G2 and G3 are reached only through
    // single shifts.
    u32 current = 0;
    bool afterCr = false;
};

u32 Read16(const u8* p, bool big) { return big ? u32(p[0]) << 8 | p[1] : u32(p[1]) << 8 | p[0]; }
u32 Read32(const u8* p, bool big) {
    return big ? u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]
               : u32(p[3]) << 24 | u32(p[2]) << 16 | u32(p[1]) << 8 | p[0];
}

// The lead byte gives the number of continuation bytes and the top bits, and each continuation
// byte adds six more. E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
Step Utf8Step(const u8* p, u32 left) {
    u8 b = p[0];
    if (b < 0x80)
        return {kCode, 1, b};
    u32 extra, code;
    if (b < 0xC0 || b > 0xF4)
        return {kNoCharacter, 1, 0};
    if (b < 0xE0) {
        extra = 1;
        code = b & 0x1F;
    } else if (b < 0xF0) {
        extra = 2;
        code = b & 0x0F;
    } else {
        extra = 3;
        code = b & 0x07;
    }
    for (u32 i = 1; i <= extra; ++i) {
        if (i >= left)
            return {kIncomplete, 1, 0};
        // Only the lead byte is consumed here, so the byte that broke the sequence is decoded on
        // its own in the next step.
        if ((p[i] & 0xC0) != 0x80)
            return {kNoCharacter, 1, 0};
        code = code << 6 | (p[i] & 0x3F);
    }
    return {kCode, extra + 1, code};
}

// A '+' opens a base64 run whose characters add six bits each to s->bits; a code leaves as soon as
// 16 bits are there. The run may span many calls, which is why its state is kept in State.
Step Utf7Step(State* s, const u8* p, u32 left) {
    u8 b = p[0];
    if (s->base64) {
        int v = Base64Value(b);
        if (v < 0) {
            s->base64 = false;
            s->bitCount = 0;
            // A '-' that closes the run is swallowed. Another character is left unconsumed and
            // read as plain text in the next step, which works because base64 is already false.
            return b == '-' ? Step{kNothing, 1, 0} : Step{kNothing, 0, 0};
        }
        s->bits = (s->bits << 6 | static_cast<u32>(v)) & 0xFFFFFF;
        s->bitCount += 6;
        if (s->bitCount >= 16) {
            s->bitCount -= 16;
            // The bits below the code stay pending for the next one. In "+AKM-" the values 0, 10
            // and 12 make 0x28C with 18 bits; shifting out the 2 spare bits gives 0xA3.
            return {kCode, 1, (s->bits >> s->bitCount) & 0xFFFF};
        }
        return {kNothing, 1, 0};
    }
    if (b == '+') {
        if (left < 2)
            return {kIncomplete, 1, 0};
        if (p[1] == '-')
            return {kCode, 2, '+'};
        s->base64 = true;
        s->bits = 0;
        s->bitCount = 0;
        return {kNothing, 1, 0};
    }
    if (b == '\\' || b == '~' || b >= 0x7F)
        return {kNoCharacter, 1, 0};
    return {kCode, 1, b};
}

// The second byte tells the forms apart: 0x30 to 0x39 announces four bytes, 0x40 to 0x7E and 0x80
// to 0xFE a pair. Hence nothing above 0x80 can be judged before two bytes are there.
Step Gb18030Step(const u8* p, u32 left) {
    u8 b = p[0];
    if (b <= 0x80)
        return {kCode, 1, b};
    if (b == 0xFF)
        return {kNoCharacter, 1, 0};
    if (left < 2)
        return {kIncomplete, 1, 0};
    u8 b2 = p[1];
    if ((b2 >= 0x40 && b2 <= 0x7E) || (b2 >= 0x80 && b2 <= 0xFE))
        return {kNoCharacter, 2, 0};
    if (b2 >= 0x30 && b2 <= 0x39) {
        if (left < 4)
            return {kIncomplete, 1, 0};
        if (p[2] >= 0x81 && p[2] <= 0xFE && p[3] >= 0x30 && p[3] <= 0x39)
            return {kCode, 4, (b - 0x81u) * 12600 + (b2 - 0x30u) * 1260 + (p[2] - 0x81u) * 10 + (p[3] - 0x30u)};
    }
    return {kNoCharacter, 1, 0};
}

Step EucStep(const CharsetConverter* c, const u8* p, u32 left) {
    if (p[0] < 0x80)
        return TableStep(c->sets[0], p, left, false);
    // Runs downwards so that the sets with a prefix are tried before set 1, which has none in the
    // registered composites and would otherwise claim the prefix bytes as characters.
    for (int i = 3; i >= 1; --i) {
        const CharsetConverter* set = c->sets[i];
        if (set == nullptr && c->prefixLength[i] == 0 && i > 1)
            continue;
        u32 pre = c->prefixLength[i];
        if (pre > 0 && (left < 1 || p[0] != c->prefix[i][0] || (pre > 1 && (left < 2 || p[1] != c->prefix[i][1]))))
            continue;
        if (set == nullptr)
            return {kNoCharacter, 1, 0};
        u32 size = set->width >= 14 ? 2 : 1;
        if (left < pre + size)
            return {kIncomplete, 1, 0};
        const u8* q = p + pre;
        if ((q[0] & 0x80) == 0 && (size == 1 || (q[1] & 0x80) == 0))
            continue;
        // Tables of width 7 and 14 are indexed by 7-bit values, while EUC sends their bytes with
        // the high bit set: 0xB0 is looked up as 0x30.
        bool clear = set->width == 7 || set->width == 14;
        Step s = TableStep(set, q, size, clear);
        // A miss is not final: the loop goes on to the lower sets, and one byte is given up only
        // when none of them yields a result.
        if (s.result == kCode || s.result == kNothing) {
            s.consumed += pre;
            return s;
        }
    }
    return {kNoCharacter, 1, 0};
}

// Designations of an ISO-2022 variant: the escape sequence after ESC, the
// register and the set.
struct Designation {
    // The first match wins, so a sequence that begins with an earlier one of its list would never
    // be reached. A null sequence ends each list.
    const char* sequence;
    u32 reg;
    const char* set;
};
const Designation kJp[] = {{"(B", 0, "us-ascii"}, {"(J", 0, "jis_x0201"}, {"$B", 0, "jis_x0208-1983"},
                           {"$@", 0, "jis_x0208-1983"}, {nullptr, 0, nullptr}};
const Designation kJp2[] = {{"(B", 0, "us-ascii"},       {"$@", 0, "jis_x0208-1983"}, {"$B", 0, "jis_x0208-1983"},
                            {"(J", 0, "jis_x0201"},      {"$A", 0, "gb_2312-80"},     {"$(C", 0, "ksx1001"},
                            {"$(D", 0, "jis_x0212-1990"}, {".A", 2, "iso-8859-1"},     {".F", 2, "iso-8859-7"},
                            {nullptr, 0, nullptr}};
const Designation kKr[] = {{"$)C", 1, "ksx1001"}, {nullptr, 0, nullptr}};
const Designation kCn[] = {{"$)A", 1, "gb_2312-80"}, {"$)G", 1, "cns11643-plane1"}, {"$*H", 2, "cns11643-plane2"},
                           {nullptr, 0, nullptr}};

const Designation* DesignationsOf(u32 kind) {
    switch (kind) {
    case kCharsetIso2022Jp: return kJp;
    case kCharsetIso2022Jp2: return kJp2;
    case kCharsetIso2022Kr: return kKr;
    default: return kCn;
    }
}

// G0 and the locking shift stay as they are. If G1 is still shifted in, bytes have no character
// until a new designation or 0x0F arrives.
void ResetUpper(State* s) { s->g[1] = s->g[2] = s->g[3] = nullptr; }

Step Iso2022Step(const CharsetConverter* c, State* s, const u8* p, u32 left) {
    u8 b = p[0];
    if (b == 0x1B) {
        for (const Designation* d = DesignationsOf(c->kind); d->sequence != nullptr; ++d) {
            u32 n = static_cast<u32>(std::strlen(d->sequence));
            if (left >= n + 1 && std::memcmp(p + 1, d->sequence, n) == 0) {
                s->g[d->reg] = FindCanonicalCharset(d->set);
                return {kNothing, n + 1, 0};
            }
        }
        if (left >= 2 && (p[1] == 'N' || p[1] == 'O')) {
            const CharsetConverter* set = s->g[p[1] == 'N' ? 2 : 3];
            if (left < 3)
                return {kIncomplete, 1, 0};
            if (set == nullptr)
                return {kNoCharacter, 3, 0};
            u32 size = set->width >= 14 ? 2 : 1;
            if (left < 2 + size)
                return {kIncomplete, 1, 0};
            u8 bytes[2] = {p[2], size == 2 ? p[3] : u8(0)};
            if ((bytes[0] & 0x80) != 0)
                return {kNoCharacter, 3, 0};
            // The character arrives in seven bits but belongs to the upper half of an 8-bit set.
            // With iso-8859-1 in G2, ESC N 0x69 looks up 0xE9.
            if (set->width == 8 || set->width == 16)
                bytes[0] |= 0x80;
            Step r = TableStep(set, bytes, size, false);
            r.consumed = 2 + (r.result == kCode || r.result == kNothing ? r.consumed : 1);
            return r;
        }
        // The longest designation is ESC plus three bytes, so with fewer than four bytes left this
        // may be the start of one. With more, the ESC falls through and is treated as an ordinary
        // control byte.
        if (left < 4)
            return {kIncomplete, 1, 0};
    }
    if (b == 0x0E) {
        s->current = 1;
        return {kNothing, 1, 0};
    }
    if (b == 0x0F) {
        s->current = 0;
        return {kNothing, 1, 0};
    }
    if (b >= 0x80)
        return {kNoCharacter, 1, 0};
    // Only a line feed directly after a carriage return clears the designations, so afterCr must
    // be tested before it is updated for this byte.
    if (b == '\n' && s->afterCr)
        ResetUpper(s);
    s->afterCr = b == '\r';
    const CharsetConverter* set = s->g[s->current];
    if (set == nullptr)
        return {kNoCharacter, 1, 0};
    // Controls and the space keep their own code while a two-byte set is active, so a line end is
    // never taken as half of a pair.
    if (b < 0x21 && set->width >= 14)
        return {kCode, 1, b};
    return TableStep(set, p, left, false);
}

} // namespace

i32 DecodeTableSet(const CharsetConverter* c, const u8* bytes, u32 count, u16* out, u32 capacity, u32* written,
                   u16 replacement) {
    Output o{out, capacity - 1};
    // Each step consumes at least one byte and stores at most one unit, so this single test covers
    // the whole input and the results of Put and Replace below can be ignored. Ten bytes need a
    // capacity of 11.
    if (capacity - 1 < count)
        return Finish(&o, written, kCharsetOutputFull);
    u32 i = 0;
    while (i < count) {
        Step s = TableStep(c, bytes + i, count - i, false);
        // Only the last byte of the input can be incomplete here; it is replaced like an
        // undecodable one instead of ending the loop.
        if (s.result == kIncomplete)
            s = Step{kNoCharacter, 1, 0};
        if (s.result == kCode) {
            o.Put(static_cast<u16>(s.code));
        } else if (s.result == kNoCharacter && replacement != kConsumedEntry) {
            o.Replace(replacement, bytes[i]);
        }
        i += s.consumed;
    }
    return Finish(&o, written, kCharsetDone);
}

i32 DecodeAlgorithmic(const CharsetConverter* c, const u8* bytes, u32 count, u16* out, u32 capacity, u32* written,
                      u16 replacement) {
    Output o{out, capacity - 1};
    State s;
    // Relies on the ISO-2022 kinds being the last of CharsetKind. G0 starts as ASCII, the other
    // registers start empty.
    if (c->kind >= kCharsetIso2022Jp)
        s.g[0] = FindCanonicalCharset("us-ascii");
    u32 i = 0;
    while (i < count) {
        const u8* p = bytes + i;
        u32 left = count - i;
        Step st{kNoCharacter, 1, 0};
        switch (c->kind) {
        case kCharsetUcs1:
            st = {kCode, 1, p[0]};
            break;
        case kCharsetUcs2Internal:
            st = left < 2 ? Step{kIncomplete, 1, 0} : Step{kCode, 2, Read16(p, false)};
            break;
        case kCharsetUcs4Internal:
            st = left < 4 ? Step{kIncomplete, 1, 0} : Step{kCode, 4, Read32(p, false)};
            break;
        case kCharsetUtf16:
        case kCharsetUcs2: {
            if (left < 2) {
                st = {kIncomplete, 1, 0};
                break;
            }
            // A mark is honoured anywhere in the input, not just at its start, and changes the
            // byte order of everything after it.
            if ((p[0] == 0xFE && p[1] == 0xFF) || (p[0] == 0xFF && p[1] == 0xFE)) {
                s.bigEndian = p[0] == 0xFE;
                st = {kNothing, 2, 0};
                break;
            }
            u32 unit = Read16(p, s.bigEndian);
            if (c->kind == kCharsetUtf16 && unit >= 0xD800 && unit <= 0xDBFF) {
                if (left < 4) {
                    st = {kIncomplete, 1, 0};
                    break;
                }
                u32 low = Read16(p + 2, s.bigEndian);
                // A high surrogate without its low half ends the decoding; the units stored so far
                // are kept.
                if (low < 0xDC00 || low > 0xDFFF) {
                    st = {kEnd, 0, 0};
                    break;
                }
                st = {kCode, 4, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)};
                break;
            }
            st = {kCode, 2, unit};
            break;
        }
        case kCharsetUcs4: {
            if (left < 4) {
                st = {kIncomplete, 1, 0};
                break;
            }
            if (std::memcmp(p, "\0\0\xFE\xFF", 4) == 0 || std::memcmp(p, "\xFF\xFE\0\0", 4) == 0) {
                s.bigEndian = p[0] == 0;
                st = {kNothing, 4, 0};
                break;
            }
            st = {kCode, 4, Read32(p, s.bigEndian)};
            break;
        }
        case kCharsetUtf8:
            st = Utf8Step(p, left);
            break;
        case kCharsetUtf7:
            st = Utf7Step(&s, p, left);
            break;
        case kCharsetGb18030:
            st = Gb18030Step(p, left);
            break;
        case kCharsetEuc:
            st = EucStep(c, p, left);
            break;
        case kCharsetIso2022Jp:
        case kCharsetIso2022Jp2:
        case kCharsetIso2022Kr:
        case kCharsetIso2022Cn:
            st = Iso2022Step(c, &s, p, left);
            break;
        default:
            return Finish(&o, written, kCharsetUnknownKind);
        }
        // A truncated tail is dropped without a replacement, and the call still returns
        // kCharsetDone.
        if (st.result == kIncomplete || st.result == kEnd)
            break;
        if (st.result == kCode && !o.Put(static_cast<u16>(st.code)))
            return Finish(&o, written, kCharsetOutputFull);
        if (st.result == kNoCharacter && !o.Replace(replacement, p[st.consumed > 0 ? st.consumed - 1 : 0]))
            return Finish(&o, written, kCharsetOutputFull);
        // A step that consumes nothing is allowed only with kNothing, where UTF-7 has just left
        // its base64 run. With another result the loop would never advance.
        if (st.consumed == 0 && st.result != kNothing)
            break;
        i += st.consumed;
    }
    return Finish(&o, written, kCharsetDone);
}
