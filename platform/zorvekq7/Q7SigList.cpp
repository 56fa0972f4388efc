/*
 * Turns a text list, one directive per line, into records, names, aliases and header fields of a
 * VdbDatabase. Q7BuildFromList cuts a copy of the text at its line ends and passes each line to
 * ListParser::Line, whose first word picks the handler for the remaining words. Handlers report
 * trouble through Fail, whose false travels back up and ends the run. Pattern and crc lines store
 * a name through NameOffset, and alias lines are accepted only before the first of these.
 */
#include "platform/zorvekq7/Q7SigList.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/text/CodecChars.h"
#include "platform/zorvekq7/Q7Records.h"
#include "unpack/vdb/VdbDatabase.h"

namespace {

struct ListParser {
    VdbDatabase* db;
    char* error;
    u32 size;
    u32 line = 0;
    // Set by the first stored name. From then on alias lines are refused, because names already
    // stored did not go through the check that aliasesKnown switches on.
    bool namesStored = false;
    bool aliasesKnown = false;

    // Returns false so that callers can write "return Fail(...)". snprintf returns the length it
    // wanted, so the message is appended only when the line prefix fitted with room left.
    bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        int used = snprintf(error, size, "line %u: ", line);
        va_list args;
        va_start(args, format);
        if (used >= 0 && static_cast<u32>(used) < size) vsnprintf(error + used, size - used, format, args);
        va_end(args);
        return false;
    }

    static bool Number(const char* text, u32 base, u32* value) {
        if (!text || !*text) return false;
        char* end = nullptr;
        unsigned long long v = strtoull(text, &end, static_cast<int>(base));
        // Overflow yields the largest 64-bit value and fails the range test. The minus sign needs
        // its own test because strtoull negates modulo 2^64: "-18446744073709551615" would read as
        // 1.
        if (*end != 0 || v > 0xFFFFFFFFull || *text == '-') return false;
        *value = static_cast<u32>(v);
        return true;
    }

    // A name that the engine could mistake for an alias reference (two
    // characters before the first dot) is refused once aliases exist.
    bool NameOffset(const char* name, u32* offset) {
        // Pattern and Crc pass the name on unchecked, so a line that ends too early is caught
        // here.
        if (!name) return Fail("missing name");
        const char* dot = strchr(name, '.');
        if (aliasesKnown && dot && dot - name == 2) return Fail("name \"%s\" would read as an alias reference", name);
        if (strlen(name) > kVdbMaxSignatureName) return Fail("name longer than %u characters", kVdbMaxSignatureName);
        *offset = db->AddSignatureName(name, nullptr);
        namesStored = true;
        return true;
    }

    bool Pattern(char** save) {
        const char* idText = strtok_r(nullptr, " \t\r", save);
        const char* name = strtok_r(nullptr, " \t\r", save);
        const char* where = strtok_r(nullptr, " \t\r", save);
        const char* hex = strtok_r(nullptr, " \t\r", save);
        Q7PatternHead head{};
        if (!Number(idText, 10, &head.id)) return Fail("bad signature id");
        u32 offset = 0;
        if (where && strcmp(where, "*") == 0)
            head.offset = kQ7Anywhere;
        else if (Number(where, 10, &offset) && offset <= 0x7FFFFFFF)
            head.offset = static_cast<i32>(offset);
        else
            return Fail("bad offset");
        size_t digits = hex ? strlen(hex) : 0;
        // Two digits make one byte: "4D5A" gives length 2 and a record of 24 + 2 bytes. A missing
        // hex word counts as zero digits and is refused too.
        if (digits == 0 || digits % 2 != 0 || digits / 2 > kQ7MaxPattern)
            return Fail("pattern needs 1 to %u bytes in hex", kQ7MaxPattern);
        head.length = static_cast<u32>(digits / 2);
        u8* record = static_cast<u8*>(malloc(sizeof head + head.length));
        if (!record) return Fail("out of memory");
        for (u32 i = 0; i < head.length; i++) {
            int high = HexDigitValue(static_cast<u8>(hex[2 * i])), low = HexDigitValue(static_cast<u8>(hex[2 * i + 1]));
            if (high < 0 || low < 0) {
                free(record);
                return Fail("bad hex digit");
            }
            record[sizeof head + i] = static_cast<u8>(high << 4 | low);
        }
        // The name is stored only after the hex has been decoded, so a bad pattern adds no name.
        // The head is copied into the record afterwards because this call fills nameOffset.
        if (!NameOffset(name, &head.nameOffset)) {
            free(record);
            return false;
        }
        memcpy(record, &head, sizeof head);
        db->AddSigRecord(record);
        free(record);
        return true;
    }

    bool Crc(char** save) {
        const char* idText = strtok_r(nullptr, " \t\r", save);
        const char* name = strtok_r(nullptr, " \t\r", save);
        Q7CrcRecord record{};
        if (!Number(idText, 10, &record.id)) return Fail("bad signature id");
        // The line gives size before CRC, the reverse of the record's field order; the size is
        // decimal, the CRC hexadecimal.
        if (!Number(strtok_r(nullptr, " \t\r", save), 10, &record.size)) return Fail("bad size");
        if (!Number(strtok_r(nullptr, " \t\r", save), 16, &record.crc)) return Fail("bad CRC");
        if (!NameOffset(name, &record.nameOffset)) return false;
        db->AddCrcRecord(&record);
        return true;
    }

    bool Clean(char** save) {
        Q7CleanRecord record{};
        if (!Number(strtok_r(nullptr, " \t\r", save), 10, &record.size)) return Fail("bad size");
        if (!Number(strtok_r(nullptr, " \t\r", save), 16, &record.crc)) return Fail("bad CRC");
        db->AddNegCrcRecord(&record, record.size);
        return true;
    }

    bool Date(char** save) {
        const char* day = strtok_r(nullptr, " \t\r", save);
        const char* clock = strtok_r(nullptr, " \t\r", save);
        unsigned y, mo, d, h, mi, s;
        if (!day || !clock || sscanf(day, "%4u-%2u-%2u", &y, &mo, &d) != 3 ||
            sscanf(clock, "%2u:%2u:%2u", &h, &mi, &s) != 3 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 ||
            mi > 59 || s > 59)
            return Fail("date wants yyyy-mm-dd hh:mm:ss");
        // Packed with the largest unit highest, so later dates compare greater: 2024-03-15 becomes
        // 0x07E8030F, and 13:45:30 becomes 0x000D2D1E.
        db->header.buildDate = y << 16 | mo << 8 | d;
        db->header.buildTime = h << 16 | mi << 8 | s;
        return true;
    }

    bool Line(char* text) {
        char* save = nullptr;
        // Counting \r as a separator lets lines ending in \r\n parse alike. The handlers continue
        // from save, so they must read their words in order.
        const char* word = strtok_r(text, " \t\r", &save);
        if (!word || word[0] == '#') return true;
        if (strcmp(word, "pattern") == 0) return Pattern(&save);
        if (strcmp(word, "crc") == 0) return Crc(&save);
        if (strcmp(word, "clean") == 0) return Clean(&save);
        if (strcmp(word, "date") == 0) return Date(&save);
        if (strcmp(word, "version") == 0 || strcmp(word, "kind") == 0) {
            u32 value;
            if (!Number(strtok_r(nullptr, " \t\r", &save), 10, &value)) return Fail("bad number");
            // Only "version" and "kind" get here, so one letter tells them apart. The kind is
            // range-checked before it is narrowed to 16 bits.
            if (word[0] == 'v')
                db->header.version = value;
            else if (value <= 0xFFFF)
                db->header.kind = static_cast<u16>(value);
            else
                return Fail("kind above 65535");
            return true;
        }
        if (strcmp(word, "alias") == 0) {
            const char* prefix = strtok_r(nullptr, " \t\r", &save);
            if (!prefix) return Fail("missing alias");
            if (namesStored) return Fail("aliases must come before the first name");
            if (!db->AddAliasName(prefix)) return Fail("alias \"%s\" refused", prefix);
            aliasesKnown = true;
            return true;
        }
        return Fail("unknown directive \"%s\"", word);
    }
};

} // namespace

// Stops at the first bad line; what earlier lines added stays in db. False with an empty error
// means the copy could not be allocated, provided size is not 0.
bool Q7BuildFromList(VdbDatabase* db, const char* text, char* error, u32 size) {
    if (size > 0) error[0] = 0;
    char* copy = strdup(text);
    if (!copy) return false;
    ListParser parser{db, error, size};
    bool ok = true;
    // strtok_r skips empty lines, so count line ends by hand.
    char* line = copy;
    for (char* next; ok && line; line = next) {
        parser.line++;
        next = strchr(line, '\n');
        if (next) *next++ = 0;
        ok = parser.Line(line);
    }
    free(copy);
    return ok;
}
