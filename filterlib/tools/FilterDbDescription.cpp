/*
 * Compiles a text description, one statement per line, into a database file. BuildFilterDatabase
 * reads the lines and hands each to DescriptionBuilder::Line, which collects categories with their
 * URL keys, country ranges, header values and configuration texts, and passes words it does not
 * know to AntiSpamDbBuilder. The first bad line stops the run with its number in the error text.
 * Only when the whole description was accepted does Save lay out the sections and write the file,
 * so a refused description produces no output.
 */
#include "filterlib/tools/FilterDbDescription.h"
#include "filterlib/tools/DescriptionWords.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "core/strings/AsciiCase.h"
#include "core/text/Ipv4Text.h"
#include "core/winport/TimeRecords.h"
#include "filterlib/base/GrowArray.h"
#include "filterlib/tools/AntiSpamDbDescription.h"
#include "filterlib/url/UrlKeyHash.h"
#include "filterlib/url/UrlRecords.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStream.h"
#include "unpack/vdb/VdbDatabase.h"

namespace {

constexpr u32 kMaxLine = 8192;
constexpr u32 kMaxName = 255;
constexpr u32 kFirstKeySection = 512;
// Each category with keys takes one section from 512 on, so this limit keeps the highest number at
// 4607, well within the 16-bit field of the category record.
constexpr u32 kMaxCategories = 4096;

// A category as collected from the description. Both texts hold up to 255 characters and a zero;
// an empty implied means none. The two counters together equal the number of keys.
struct DbCategory {
    char name[kMaxName + 1];
    char implied[kMaxName + 1];
    u32 domains;
    u32 urls;
    GrowArray<UrlKeyLength> keys;
};

// Makes the pointer array the owner of its categories. A slot starts as null, which Release can
// delete without effect.
struct DbCategoryTraits {
    static void Release(DbCategory*& c) { delete c; }
    static void Construct(DbCategory** c) { *c = nullptr; }
};

// Holds everything between reading and writing. Call Line for each line in turn, then Save once;
// after a false from Line the error buffer is filled and Save should not follow.
class DescriptionBuilder {
public:
    DescriptionBuilder(char* error, u32 errorSize) : m_error(error), m_errorSize(errorSize) {}

    bool Line(char* text, u32 number);
    int Save(const char* path);

private:
    // The format is argument 3, not 2, because the attribute counts the hidden this pointer as
    // argument 1.
    bool Fail(u32 line, const char* format, ...) __attribute__((format(printf, 3, 4)));
    DbCategory* Category(const char* name, u32 line);
    bool AddTextKey(const char* category, const char* text, bool domain, u32 line);

    char* m_error;
    u32 m_errorSize;
    VdbDatabase m_db;
    GrowArray<DbCategory*, DbCategoryTraits> m_categories;
    GrowArray<CountryRange> m_countries;
    u32 m_patterns = 0;
    u8 m_magic[8] = {'U', 'F', 'D', 'B', 0, 0, 0, 0};
    bool m_magicGiven = false;
    AntiSpamDbBuilder m_antispam;
};

bool DescriptionBuilder::Fail(u32 line, const char* format, ...) {
    int n = std::snprintf(m_error, m_errorSize, "line %u: ", line);
    va_list args;
    va_start(args, format);
    // If the prefix alone fills the buffer, the message is dropped; otherwise the remaining size
    // would wrap below zero to a huge value.
    if (n >= 0 && static_cast<u32>(n) < m_errorSize)
        std::vsnprintf(m_error + n, m_errorSize - static_cast<u32>(n), format, args);
    va_end(args);
    return false;
}

// Finds a category regardless of letter case, or creates it with the spelling given first. Thus
// domain, url and key lines need no category line before them. Null means the error text has been
// set.
DbCategory* DescriptionBuilder::Category(const char* name, u32 line) {
    for (u64 i = 0; i < m_categories.Count(); ++i)
        if (strcasecmp(m_categories[i]->name, name) == 0)
            return m_categories[i];
    if (std::strlen(name) > kMaxName || m_categories.Count() >= kMaxCategories) {
        Fail(line, "category name too long or too many categories");
        return nullptr;
    }
    // The braces zero the counters and both texts. The object has its own heap block, so the
    // returned pointer stays valid when the array grows.
    auto* c = new DbCategory{};
    std::strcpy(c->name, name);
    m_categories.Append(c);
    return c;
}

// Hashes the text one byte at a time in lower case, so letter case in the description does not
// change the key, and stores it with the hashed length.
bool DescriptionBuilder::AddTextKey(const char* category, const char* text, bool domain, u32 line) {
    DbCategory* c = Category(category, line);
    if (c == nullptr)
        return false;
    const u64* table = GetCrc64Table();
    u64 key = kUrlKeyStart;
    u32 length = 0;
    for (const char* p = text; *p != '\0'; ++p, ++length)
        key = UrlKeyStep(table, key, AsciiToLower(static_cast<u8>(*p)));
    // A domain is hashed with a closing slash that also counts in the length: "Example.com"
    // becomes "example.com/" with length 12. A url is hashed without any addition.
    if (domain) {
        key = UrlKeyStep(table, key, '/');
        ++length;
    }
    if (length > 0xFFFF)
        return Fail(line, "key text too long");
    c->keys.Append(UrlKeyLength{key, static_cast<u16>(length)});
    if (domain)
        ++c->domains;
    else
        ++c->urls;
    return true;
}

// Handles one statement, cutting text in place, so the buffer no longer holds the original line
// afterwards. Blank lines and lines starting with # are accepted and do nothing.
bool DescriptionBuilder::Line(char* text, u32 number) {
    char* cursor = text;
    char* word = NextWord(&cursor);
    if (word == nullptr || word[0] == '#')
        return true;
    if (std::strcmp(word, "version") == 0) {
        char* value = NextWord(&cursor);
        if (value == nullptr)
            return Fail(number, "version needs a number");
        m_db.header.version = static_cast<u32>(std::strtoul(value, nullptr, 10));
        return true;
    }
    if (std::strcmp(word, "built") == 0) {
        unsigned y, mo, d, h, mi, s;
        // The date and the time are separated by a blank, so the whole rest of the line is parsed
        // instead of a single word.
        if (std::sscanf(RestOfLine(cursor), "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6)
            return Fail(number, "built needs yyyy-mm-dd hh:mm:ss");
        // The larger unit goes into the higher bits, so later dates and times give larger numbers:
        // 2024-03-05 becomes 0x07E80305 and 13:45:30 becomes 0x000D2D1E.
        m_db.header.buildDate = y << 16 | mo << 8 | d;
        m_db.header.buildTime = h << 16 | mi << 8 | s;
        return true;
    }
    if (std::strcmp(word, "magic") == 0) {
        char* value = NextWord(&cursor);
        if (value == nullptr || std::strlen(value) > 8)
            return Fail(number, "magic needs a text of at most 8 characters");
        // Clearing first pads a short magic with zeros and removes the rest of a longer one set
        // before. Eight characters fill the field with no terminator.
        std::memset(m_magic, 0, sizeof m_magic);
        std::memcpy(m_magic, value, std::strlen(value));
        m_magicGiven = true;
        return true;
    }
    if (std::strcmp(word, "category") == 0) {
        char* name = NextWord(&cursor);
        if (name == nullptr)
            return Fail(number, "category needs a name");
        DbCategory* c = Category(name, number);
        if (c == nullptr)
            return false;
        char* keyword = NextWord(&cursor);
        // The implies part is optional. The implied name is only stored as text: it need not exist
        // as a category, and a later line without implies keeps it.
        if (keyword != nullptr) {
            char* implied = NextWord(&cursor);
            if (std::strcmp(keyword, "implies") != 0 || implied == nullptr || std::strlen(implied) > kMaxName)
                return Fail(number, "expected: category <name> implies <name>");
            std::strcpy(c->implied, implied);
        }
        return true;
    }
    if (std::strcmp(word, "domain") == 0 || std::strcmp(word, "url") == 0) {
        char* category = NextWord(&cursor);
        char* value = NextWord(&cursor);
        if (category == nullptr || value == nullptr)
            return Fail(number, "%s needs a category and a text", word);
        return AddTextKey(category, value, word[0] == 'd', number);
    }
    if (std::strcmp(word, "key") == 0) {
        char* category = NextWord(&cursor);
        char* hex = NextWord(&cursor);
        char* length = NextWord(&cursor);
        if (category == nullptr || hex == nullptr || length == nullptr)
            return Fail(number, "key needs a category, a hex key and a length");
        DbCategory* c = Category(category, number);
        if (c == nullptr)
            return false;
        c->keys.Append(UrlKeyLength{std::strtoull(hex, nullptr, 16),
                                    static_cast<u16>(std::strtoul(length, nullptr, 10))});
        // A ready hash does not show whether it came from a domain, so it is counted as a url.
        ++c->urls;
        return true;
    }
    if (std::strcmp(word, "desc") == 0) {
        char* language = NextWord(&cursor);
        char* category = NextWord(&cursor);
        char* value = RestOfLine(cursor);
        if (language == nullptr || category == nullptr || value[0] == '\0')
            return Fail(number, "desc needs a language, a category and a text");
        char path[600];
        std::snprintf(path, sizeof path, "desc/%s/%s", language, category);
        if (!m_db.config->SetValue(path, value, true))
            return Fail(number, "description cannot be stored");
        return true;
    }
    if (std::strcmp(word, "webcache") == 0) {
        char* value = RestOfLine(cursor);
        char path[64];
        // Patterns are numbered in the order given: webcacheurl/000, then 001. The three digits
        // keep the names in that order when sorted as text, up to 999.
        std::snprintf(path, sizeof path, "webcacheurl/%03u", m_patterns++);
        if (value[0] == '\0' || !m_db.config->SetValue(path, value, true))
            return Fail(number, "webcache needs a pattern that can be stored");
        return true;
    }
    if (std::strcmp(word, "country") == 0) {
        char* address = NextWord(&cursor);
        char* code = NextWord(&cursor);
        u32 value = 0;
        if (address == nullptr || code == nullptr || std::strlen(code) != 2 || !ParseIpv4Address(address, &value))
            return Fail(number, "country needs an address and a two-letter code");
        // Network byte order to a number: a.b.c.d = a * 2^24 + ...
        u32 start = (value & 0xFF) << 24 | (value >> 8 & 0xFF) << 16 | (value >> 16 & 0xFF) << 8 | value >> 24;
        m_countries.Append(CountryRange{start, {code[0], code[1]}, 0});
        return true;
    }
    // The antispam builder reports into its own buffer, because Fail writes the line prefix into
    // m_error and then adds this message behind it.
    char message[256];
    int antispam = m_antispam.Statement(word, cursor, message, sizeof message);
    if (antispam != 0)
        return antispam > 0 || Fail(number, "%s", message);
    return Fail(number, "unknown statement \"%s\"", word);
}

// Writes key sections and category records, then countries, antispam sections and finally the
// file. Returns 0, or 1 with the error text set.
int DescriptionBuilder::Save(const char* path) {
    u32 nextSection = kFirstKeySection;
    for (u64 i = 0; i < m_categories.Count(); ++i) {
        DbCategory* c = m_categories[i];
        u32 section = 0;
        // Only categories with keys use up a section number; the others store 0. Three categories
        // of which the second has no keys get 512, 0 and 513.
        if (c->keys.Count() > 0) {
            section = nextSection++;
            for (u64 k = 0; k < c->keys.Count(); ++k) {
                // Key and length are copied separately into 10 packed bytes, so padding in
                // UrlKeyLength cannot get into the file.
                u8 entry[10];
                std::memcpy(entry, &c->keys[k].key, 8);
                std::memcpy(entry + 8, &c->keys[k].length, 2);
                m_db.AppendToSection(section, entry, sizeof entry);
            }
        }
        u32 nameLength = static_cast<u32>(std::strlen(c->name)) + 1;
        u32 impliedLength = c->implied[0] != '\0' ? static_cast<u32>(std::strlen(c->implied)) + 1 : 0;
        u8 record[24 + 2 * (kMaxName + 1)] = {};
        // A record is 24 fixed bytes followed by the texts with their zeros, and starts with its
        // own total length, as records vary in size. "games" implying "fun" gives length 34, name
        // offset 24 and implied offset 30; without an implied name that offset is 0.
        u32 length = 24 + nameLength + impliedLength;
        u16 section16 = static_cast<u16>(section);
        u32 nameOffset = 24;
        u32 impliedOffset = impliedLength != 0 ? 24 + nameLength : 0;
        std::memcpy(record, &length, 4);
        std::memcpy(record + 4, &c->domains, 4);
        std::memcpy(record + 8, &c->urls, 4);
        std::memcpy(record + 12, &section16, 2);
        std::memcpy(record + 16, &nameOffset, 4);
        std::memcpy(record + 20, &impliedOffset, 4);
        std::memcpy(record + 24, c->name, nameLength);
        if (impliedLength != 0)
            std::memcpy(record + 24 + nameLength, c->implied, impliedLength);
        m_db.AppendToSection(256, record, length);
    }
    m_countries.Sort([](const CountryRange& a, const CountryRange& b) {
        // Compared rather than subtracted, since the difference of two 32-bit addresses may not
        // fit the int result.
        return a.start < b.start ? -1 : (a.start > b.start ? 1 : 0);
    });
    for (u64 i = 0; i < m_countries.Count(); ++i)
        m_db.AppendToSection(257, &m_countries[i], sizeof(CountryRange));
    if (m_antispam.Used()) {
        m_antispam.Save(&m_db);
        // The default magic gives way to the antispam one only if no magic statement was read.
        // This has to happen before SetVdbMagic below.
        if (!m_magicGiven)
            std::memcpy(m_magic, "ASDB\0\0\0\0", 8);
    }
    // The container writer takes the process-wide magic; this tool builds
    // one database and nothing else runs beside it.
    SetVdbMagic(m_magic, nullptr);
    i32 rc = m_db.SaveToFile(path, false);
    // Done before rc is examined, so a failed write does not leave this database's magic in force
    // either.
    SetVdbMagic(nullptr, nullptr);
    if (rc != 0) {
        std::snprintf(m_error, m_errorSize, "cannot write %s", path);
        return 1;
    }
    return 0;
}

} // namespace

// Returns 0 on success and 1 on failure with the reason in error. The description stream is read
// from its current position and stays open for the caller.
int BuildFilterDatabase(CMyStream* description, const char* outputPath, char* error, u32 errorSize) {
    DescriptionBuilder builder(error, errorSize);
    char* line = static_cast<char*>(std::malloc(kMaxLine + 1));
    if (line == nullptr) {
        std::snprintf(error, errorSize, "out of memory");
        return 1;
    }
    u32 number = 0;
    int rc = 0;
    for (;;) {
        i32 got = description->ReadLine(line, true, false, kMaxLine + 1);
        // The end of the stream is tested first, ahead of the check that treats negative results
        // as lines that are too long.
        if (got == CMyStream::kLineNone)
            break;
        // Blank and comment lines are counted too, so the number in a message matches the line in
        // the description.
        ++number;
        if (got < 0 || !builder.Line(line, number)) {
            if (got < 0)
                std::snprintf(error, errorSize, "line %u: too long", number);
            rc = 1;
            break;
        }
    }
    std::free(line);
    return rc != 0 ? rc : builder.Save(outputPath);
}
