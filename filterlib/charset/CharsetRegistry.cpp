// The registry: converters built once from the embedded tables and the
// fixed algorithmic and composite sets, every name and alias in one
// case-insensitive table.

#include "filterlib/charset/CharsetRegistry.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "core/containers/CMyHashTable.h"
#include "filterlib/charset/CharsetConverter.h"
#include "filterlib/charset/CharsetNames.h"

namespace {

// Builds one table from character set names to converter records, looks names up in it and hands
// decode calls to the matching decoder. The build order matters: the embedded tables come first
// because the EUC composites find their member sets by name, and the aliases come last because
// their targets must exist. The finished registry is published through an atomic pointer and is
// only read afterwards. Until InitCharsetRegistry has run, lookups return null.
constexpr u32 kMaxConverters = 256;
constexpr u32 kNameCopy = 63;

struct Registry {
    CMyHashTable names;
    // A fixed array, so that the pointers kept in names and in the sets of EUC composites stay
    // valid while converters are added.
    CharsetConverter converters[kMaxConverters];
    u32 count = 0;
};

std::atomic<Registry*> g_registry{nullptr};

// The first registration of a name wins, so a later set or alias cannot displace an earlier one.
void AddName(Registry* r, const char* name, const CharsetConverter* c) {
    if (r->names.Find(name) == nullptr)
        r->names.Set(name, c, 0);
}

// Keeps the name pointer without copying it, so the name must live as long as the registry;
// callers pass string literals or names inside the embedded blob. Returns null once all 256
// records are used.
CharsetConverter* NewConverter(Registry* r, const char* name, u32 kind) {
    if (r->count >= kMaxConverters)
        return nullptr;
    CharsetConverter* c = &r->converters[r->count++];
    *c = CharsetConverter{};
    c->name = name;
    c->kind = kind;
    return c;
}

const CharsetConverter* Canonical(Registry* r, const char* name) {
    CMyHashTable::Entry* e = r->names.Find(name);
    return e != nullptr ? static_cast<const CharsetConverter*>(e->value) : nullptr;
}

// Reads the embedded tables; each set is registered under its name.
void AddTables(Registry* r) {
    const u8* p = kCharsetTableBlob;
    const u8* end = kCharsetTableBlobEnd;
    // Each record is a zero-terminated name, a width byte and the table data; an empty name ends
    // the list. The converters point into the blob instead of copying from it.
    while (p < end && *p != 0) {
        const char* name = reinterpret_cast<const char*>(p);
        p += std::strlen(name) + 1;
        u32 width = *p++;
        CharsetConverter* c = NewConverter(r, name, kCharsetTable);
        if (c == nullptr)
            return;
        c->width = width;
        if (width == 7 || width == 8) {
            c->entries = p;
            p += (width == 7 ? 128 : 256) * 2;
        } else {
            u32 firsts = width == 14 ? 128 : 256;
            u32 rowUnits = width == 14 ? 128 : 256;
            // One flag per possible first byte, followed by rows for the flagged bytes only, in
            // ascending order. A 14-bit set with two rows thus takes 128 + 2 * 256 = 640 bytes.
            // Unflagged bytes keep a null row, which TableStep tests for.
            const u8* present = p;
            p += firsts;
            for (u32 i = 0; i < firsts; ++i)
                if (present[i] != 0) {
                    c->rows[i] = p;
                    p += rowUnits * 2;
                }
        }
        AddName(r, name, c);
    }
}

void AddAlgorithmic(Registry* r) {
    static const struct {
        u32 kind;
        const char* names[4];
    } kSets[] = {
        {kCharsetUcs2Internal, {"ucs2-internal"}},
        {kCharsetUtf8, {"utf-8", "iso-10646-utf-8", "utf8"}},
        {kCharsetUtf16, {"utf-16", "iso-10646-utf-16", "utf16"}},
        {kCharsetUcs4Internal, {"ucs4-internal"}},
        {kCharsetUcs2, {"iso-10646-ucs-2", "csUnicode", "ucs-2"}},
        {kCharsetUcs1, {"ucs1-internal", "unknown-8bit"}},
        {kCharsetUcs4, {"iso-10646-ucs-4", "ucs-4", "ucs4"}},
        {kCharsetUtf7, {"unicode-1-1-utf-7", "utf-7"}},
        {kCharsetGb18030, {"gb18030", "gb18030-2000", "gbk"}},
        {kCharsetIso2022Cn, {"iso-2022-cn"}},
        {kCharsetIso2022Jp2, {"iso-2022-jp-2", "csISO2022JP2"}},
        {kCharsetIso2022Jp, {"iso-2022-jp", "csISO2022JP"}},
        {kCharsetIso2022Kr, {"iso-2022-kr"}},
    };
    for (const auto& s : kSets) {
        CharsetConverter* c = NewConverter(r, s.names[0], s.kind);
        if (c == nullptr)
            return;
        // Unused places in the name lists are null. The first name is the one that CharsetName
        // reports.
        for (const char* name : s.names)
            if (name != nullptr)
                AddName(r, name, c);
    }
}

void AddEuc(Registry* r) {
    static const struct {
        const char* names[4];
        const char* sets[4];
        u8 prefix[4][2];
        u8 prefixLength[4];
    } kSets[] = {
        {{"euc-jp", "Extended_UNIX_Code_Packed_Format_for_Japanese", "csEUCPkdFmtJapanese"},
         {"us-ascii", "jis_x0208-1983", "jis_x0201", "jis_x0212-1990"},
         {{0, 0}, {0, 0}, {0x8E, 0}, {0x8F, 0}},
         {0, 0, 1, 1}},
        {{"euc-kr", "csEUCKR"}, {"us-ascii", "ksx1001"}, {}, {}},
        {{"x-euc-tw", "euc-tw"},
         {"us-ascii", "cns11643-plane1", "cns11643-plane2", "cns11643-plane14"},
         {{0, 0}, {0, 0}, {0x8E, 0xA2}, {0x8E, 0xAE}},
         {0, 0, 2, 2}},
        {{"gb2312", "euc-cn", "csGB2312"}, {"us-ascii", "gb_2312-80"}, {}, {}},
    };
    for (const auto& s : kSets) {
        CharsetConverter* c = NewConverter(r, s.names[0], kCharsetEuc);
        if (c == nullptr)
            return;
        for (int i = 0; i < 4; ++i) {
            // A member set that is not registered leaves null here, and EucStep then reports no
            // character for its sequences.
            c->sets[i] = s.sets[i] != nullptr ? Canonical(r, s.sets[i]) : nullptr;
            std::memcpy(c->prefix[i], s.prefix[i], 2);
            c->prefixLength[i] = s.prefixLength[i];
        }
        for (const char* name : s.names)
            if (name != nullptr)
                AddName(r, name, c);
    }
}

Registry* BuildRegistry() {
    auto* r = new (std::nothrow) Registry;
    if (r == nullptr || !r->names.Init(512, 0, ~0ull, -1))
        return nullptr;
    AddTables(r);
    if (const CharsetConverter* ascii = Canonical(r, "us-ascii"))
        AddName(r, "cp891", ascii);
    AddAlgorithmic(r);
    AddEuc(r);
    // An alias whose target is unknown is skipped. A target may itself be an alias, provided it
    // stands earlier in the list.
    for (unsigned i = 0; i < kCharsetAliasCount; ++i)
        if (const CharsetConverter* target = Canonical(r, kCharsetAliases[i].target))
            AddName(r, kCharsetAliases[i].name, target);
    return r;
}

bool IsCut(char c) {
    return c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == ',' ||
           c == '$';
}

} // namespace

// The local static runs the build once, even when several threads call at the same time. A failed
// build leaves null and is not tried again by later calls.
void InitCharsetRegistry(bool) {
    // Every converter is prepared when the registry is built, so the flag
    // that asks for that changes nothing.
    static Registry* built = BuildRegistry();
    // Pairs with the acquire loads in the lookups: a thread that sees the pointer also sees the
    // filled registry behind it.
    g_registry.store(built, std::memory_order_release);
}

const CharsetConverter* FindCanonicalCharset(const char* name) {
    Registry* r = g_registry.load(std::memory_order_acquire);
    return r != nullptr ? Canonical(r, name) : nullptr;
}

// Tries the name as given, then a cleaned copy, then the part after its first dot, and last the
// "windows-" form. A name with a dot ends at that step, even when nothing is found.
const CharsetConverter* FindCharset(const char* name) {
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (r == nullptr || name == nullptr)
        return nullptr;
    if (const CharsetConverter* c = Canonical(r, name))
        return c;
    // A cleaned copy: leading quotes, blanks and separators skipped, at most
    // 63 characters, cut at the first quote, blank or separator.
    while (IsCut(*name) || *name == '_')
        ++name;
    char copy[kNameCopy + 1];
    u32 n = 0;
    while (n < kNameCopy && name[n] != '\0' && !IsCut(name[n])) {
        copy[n] = name[n];
        ++n;
    }
    copy[n] = '\0';
    // The cleaned name itself counts too, so that quoted names decode.
    if (const CharsetConverter* c = Canonical(r, copy))
        return c;
    // Takes the character set out of a locale name: "de_DE.UTF-8" is looked up as "UTF-8".
    const char* dot = std::strchr(copy, '.');
    if (dot != nullptr)
        return Canonical(r, dot + 1);
    // The match proves that eight characters are present, so copy[8] is at worst the terminator.
    // "windows-1252" becomes "cp1252", and text after the digits is ignored.
    if (strncasecmp(copy, "windows-", 8) == 0 && copy[8] >= '0' && copy[8] <= '9') {
        long number = std::strtol(copy + 8, nullptr, 10);
        if (number >= 1) {
            char cp[32];
            std::snprintf(cp, sizeof cp, "cp%ld", number);
            return Canonical(r, cp);
        }
    }
    return nullptr;
}

const char* CharsetName(const CharsetConverter* converter) { return converter->name; }

// Returns 0 for a converter that is not a plain table, so 0 also tells the two groups apart.
u32 CharsetTableWidth(const CharsetConverter* converter) {
    return converter->kind == kCharsetTable ? converter->width : 0;
}

i32 DecodeToUcs2(const CharsetConverter* converter, const u8* bytes, u32 count, u16* out, u32 capacity,
                 u32* written, u16 replacement) {
    *written = 0;
    // Must come before the decoders, which compute capacity - 1 and would wrap around at 0.
    // Nothing is written to out in this case, not even a terminator.
    if (capacity == 0)
        return kCharsetOutputFull;
    if (converter->kind == kCharsetTable)
        return DecodeTableSet(converter, bytes, count, out, capacity, written, replacement);
    return DecodeAlgorithmic(converter, bytes, count, out, capacity, written, replacement);
}
