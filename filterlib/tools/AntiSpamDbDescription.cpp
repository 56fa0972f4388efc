/*
 * Turns antispam statements into the binary sections of a database. Statement checks one line and
 * appends its packed record to an in-memory section picked by the statement's word; Save then
 * writes the collected sections and a directory that lists them. Statements may come in any order,
 * except that an answer belongs to the last zone before it. Save is meant to run once, after the
 * last statement, since it appends to the database.
 */
#include "filterlib/tools/AntiSpamDbDescription.h"
#include "filterlib/tools/DescriptionWords.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/text/Checksum.h"
#include "core/text/Ipv4Text.h"
#include "unpack/vdb/VdbDatabase.h"

namespace {

// Sections are indexed by their directory number. Numbers 0 and 1 hold no records: entries start
// at 2, and 4096 + 1 is where Save puts the directory itself.
constexpr u32 kSections = 18;

// The address in network byte order as 4 bytes.
bool AddressBytes(const char* text, u8 out[4]) {
    u32 value;
    if (text == nullptr || !ParseIpv4Address(text, &value))
        return false;
    std::memcpy(out, &value, 4);
    return true;
}

// Splits a.b.c.d/bits into address and mask bytes, cutting text at the slash. Null text or a
// missing slash is refused, so callers can pass the result of NextWord directly.
bool Network(char* text, u8 network[4], u8 mask[4]) {
    char* slash = text != nullptr ? std::strchr(text, '/') : nullptr;
    if (slash == nullptr)
        return false;
    *slash = '\0';
    unsigned bits = static_cast<unsigned>(std::strtoul(slash + 1, nullptr, 10));
    if (bits > 32 || !AddressBytes(text, network))
        return false;
    u32 m = bits == 0 ? 0 : ~0u << (32 - bits);
    u8 mb[4] = {u8(m >> 24), u8(m >> 16), u8(m >> 8), u8(m)};
    std::memcpy(mask, mb, 4);
    return true;
}

} // namespace

// One section under construction. bytes holds the packed records, count the number that goes into
// the directory, and listed tells Save to name the section even if it has no bytes.
struct AntiSpamDbBuilder::Section {
    std::string bytes;
    u32 count = 0;
    bool listed = false;

    void Put(const void* data, size_t n) { bytes.append(static_cast<const char*>(data), n); }
    void PutU32(u32 v) { Put(&v, 4); }
    // The terminating zero is stored too; it marks where the text ends inside the record.
    void PutText(const char* text) { Put(text, std::strlen(text) + 1); }
};

AntiSpamDbBuilder::AntiSpamDbBuilder() : m_sections(new Section[kSections]) {}
// Defined here because delete[] needs the complete Section type, which the header only declares.
AntiSpamDbBuilder::~AntiSpamDbBuilder() { delete[] m_sections; }

// Each branch reads and checks its words before it calls take, so a refused statement leaves no
// half-written record or wrong count. NextWord does not advance once it has returned null, so
// testing the last required word also covers the ones before it.
int AntiSpamDbBuilder::Statement(const char* word, char* rest, char* error, u32 errorSize) {
    auto fail = [&](const char* message) {
        std::snprintf(error, errorSize, "%s: %s", word, message);
        return -1;
    };
    // Base 0 accepts decimal, 0x hex and octal with a leading 0. A missing word counts as 0, which
    // makes the flags of an answer optional.
    auto number = [](const char* text) { return text != nullptr ? std::strtol(text, nullptr, 0) : 0; };
    // Opens a new record in section n: marks it for the directory and counts it. Call it once per
    // record.
    auto take = [&](u32 n) -> Section& {
        m_used = true;
        m_sections[n].listed = true;
        ++m_sections[n].count;
        return m_sections[n];
    };
    if (std::strcmp(word, "rule") == 0 || std::strcmp(word, "ruledesc") == 0) {
        char* n = NextWord(&rest);
        char* points = word[4] == '\0' ? NextWord(&rest) : nullptr;
        char* text = RestOfLine(rest);
        if (n == nullptr || (word[4] == '\0' && points == nullptr))
            return fail("needs a number and a text");
        // word[4] is the terminator for "rule" and 'd' for "ruledesc"; only the first has points
        // and goes to section 7.
        Section& s = take(word[4] == '\0' ? 7 : 12);
        s.PutU32(static_cast<u32>(number(n)));
        // Points may be negative: -5 is stored as 0xFFFFFFFB.
        if (points != nullptr)
            s.PutU32(static_cast<u32>(static_cast<i32>(number(points))));
        s.PutText(text);
        return 1;
    }
    if (std::strcmp(word, "blacklistnet") == 0 || std::strcmp(word, "whitelist") == 0) {
        u8 network[4], mask[4];
        if (!Network(NextWord(&rest), network, mask))
            return fail("needs a network a.b.c.d/bits");
        bool black = word[0] == 'b';
        char* rule = black ? NextWord(&rest) : nullptr;
        if (black && rule == nullptr)
            return fail("needs a rule number");
        Section& s = take(black ? 2 : 4);
        s.Put(network, 4);
        s.Put(mask, 4);
        if (black)
            s.PutU32(static_cast<u32>(number(rule)));
        return 1;
    }
    if (std::strcmp(word, "urldomain") == 0) {
        char* rule = NextWord(&rest);
        char* domain = NextWord(&rest);
        if (domain == nullptr)
            return fail("needs a rule number and a domain");
        Section& s = take(3);
        s.PutU32(static_cast<u32>(number(rule)));
        s.PutText(domain);
        return 1;
    }
    if (std::strcmp(word, "ignoredomain") == 0) {
        char* domain = NextWord(&rest);
        if (domain == nullptr)
            return fail("needs a domain");
        take(5).PutText(domain);
        return 1;
    }
    if (std::strcmp(word, "zone") == 0) {
        char* kind = NextWord(&rest);
        char* name = NextWord(&rest);
        if (name == nullptr)
            return fail("needs a kind and a name");
        Section& s = take(6);
        // Remembers where this zone starts, as an offset because bytes may move when it grows. It
        // must be taken before the first Put. The 0 written after the kind is the zone's answer
        // count, at offset 4.
        m_lastZone = static_cast<i32>(s.bytes.size());
        s.PutU32(static_cast<u32>(number(kind)));
        s.PutU32(0);
        s.PutText(name);
        return 1;
    }
    if (std::strcmp(word, "answer") == 0) {
        char* rule = NextWord(&rest);
        u8 value[4], mask[4];
        if (m_lastZone < 0)
            return fail("needs a zone before it");
        if (rule == nullptr || !AddressBytes(NextWord(&rest), value) || !AddressBytes(NextWord(&rest), mask))
            return fail("needs a rule, a value and a mask");
        // Answers extend the zone record, so take is not called and the directory counts zones
        // only. Each adds 16 bytes at the end of the section, which is still inside the last zone
        // because other statements write to other sections.
        Section& s = m_sections[6];
        s.PutU32(static_cast<u32>(number(rule)));
        s.Put(value, 4);
        s.Put(mask, 4);
        s.PutU32(static_cast<u32>(number(NextWord(&rest))));
        u32 answers;
        // Raises the count inside the zone record. It goes through memcpy because names of varying
        // length leave later zones at unaligned offsets.
        std::memcpy(&answers, &s.bytes[static_cast<size_t>(m_lastZone) + 4], 4);
        ++answers;
        std::memcpy(&s.bytes[static_cast<size_t>(m_lastZone) + 4], &answers, 4);
        return 1;
    }
    if (std::strcmp(word, "suffix") == 0) {
        char* text = NextWord(&rest);
        if (text == nullptr)
            return fail("needs a suffix");
        u64 hash = Crc64Update(text, std::strlen(text), ~0ull);
        take(17).Put(&hash, 8);
        return 1;
    }
    if (std::strcmp(word, "meta") == 0) {
        char* rule = NextWord(&rest);
        char* disabled = NextWord(&rest);
        if (disabled == nullptr)
            return fail("needs a rule number and a disabled flag");
        std::vector<u32> tokens;
        for (char* t = NextWord(&rest); t != nullptr; t = NextWord(&rest))
            tokens.push_back(static_cast<u32>(std::strtoul(t, nullptr, 0)));
        Section& s = take(13);
        s.PutU32(static_cast<u32>(number(rule)));
        s.PutU32(static_cast<u32>(number(disabled)));
        // The token stream is preceded by its size in bytes, not its token count: 3 tokens give
        // 12.
        s.PutU32(static_cast<u32>(tokens.size() * 4));
        s.Put(tokens.data(), tokens.size() * 4);
        return 1;
    }
    if (std::strcmp(word, "expression") == 0) {
        char* rule = NextWord(&rest);
        char* flags = NextWord(&rest);
        // The first "||" after the flags separates text from locations. It must be overwritten
        // with a zero before RestOfLine(rest), or the text would run on into the locations.
        char* split = std::strstr(rest, "||");
        if (flags == nullptr || split == nullptr)
            return fail("needs a rule, flags, a text, \"||\" and locations");
        *split = '\0';
        Section& s = take(8);
        s.PutU32(static_cast<u32>(number(rule)));
        s.PutU32(static_cast<u32>(number(flags)));
        s.PutText(RestOfLine(rest));
        s.PutText(RestOfLine(split + 2));
        return 1;
    }
    if (std::strcmp(word, "blacklistip") == 0 || std::strcmp(word, "urladdress") == 0) {
        u8 address[4];
        if (!AddressBytes(NextWord(&rest), address))
            return fail("needs an address");
        take(word[0] == 'b' ? 14 : 15).Put(address, 4);
        return 1;
    }
    if (std::strcmp(word, "bodytoken") == 0 || std::strcmp(word, "urltoken") == 0) {
        char* text = NextWord(&rest);
        char* score = NextWord(&rest);
        char* weight = NextWord(&rest);
        if (weight == nullptr)
            return fail("needs a token, a score and a weight");
        // A word starting with 0x is taken as a finished hash in hex; any other is hashed here
        // exactly as typed.
        u32 hash = std::strncmp(text, "0x", 2) == 0 ? static_cast<u32>(std::strtoul(text, nullptr, 16))
                                                     : Crc32Update(text, std::strlen(text), 0xFFFFFFFFu);
        i16 s16 = static_cast<i16>(number(score));
        u16 w16 = static_cast<u16>(number(weight));
        Section& s = take(word[0] == 'b' ? 9 : 10);
        s.PutU32(hash);
        s.Put(&s16, 2);
        s.Put(&w16, 2);
        return 1;
    }
    if (std::strcmp(word, "digest") == 0) {
        char* hex = NextWord(&rest);
        if (hex == nullptr || std::strlen(hex) != 32)
            return fail("needs 32 hex digits");
        u8 digest[16];
        for (int i = 0; i < 16; ++i) {
            // strtoul needs a terminated string, so each digit pair is copied out: "0f" becomes
            // byte 15.
            char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
            digest[i] = static_cast<u8>(std::strtoul(pair, nullptr, 16));
        }
        take(16).Put(digest, 16);
        return 1;
    }
    if (std::strcmp(word, "emptysection") == 0) {
        // A missing number reads as 0 and fails the range check. The count is left alone, so a
        // section that already has records keeps them.
        long n = number(NextWord(&rest));
        if (n < 2 || n >= static_cast<long>(kSections))
            return fail("needs a section number 2 to 17");
        m_used = true;
        m_sections[n].listed = true;
        return 1;
    }
    return 0;
}

// Writes section n as database section 4096 + n, so section 3 becomes 4099, and the directory as
// 4097.
void AntiSpamDbBuilder::Save(VdbDatabase* db) {
    Section directory;
    u32 entries = 0;
    for (u32 n = 2; n < kSections; ++n)
        entries += m_sections[n].listed ? 1 : 0;
    directory.PutU32(0);
    directory.PutU32(12);
    // The entries are counted beforehand because their total size stands in front of them. Each
    // takes 12 bytes: number, count and size. Two listed sections give 24 here and a directory of
    // 36 bytes.
    directory.PutU32(entries * 12);
    for (u32 n = 2; n < kSections; ++n) {
        const Section& s = m_sections[n];
        if (!s.listed)
            continue;
        directory.PutU32(n);
        directory.PutU32(s.count);
        directory.PutU32(static_cast<u32>(s.bytes.size()));
        if (!s.bytes.empty())
            db->AppendToSection(4096 + n, s.bytes.data(), static_cast<u32>(s.bytes.size()));
    }
    db->AppendToSection(4097, directory.bytes.data(), static_cast<u32>(directory.bytes.size()));
}
