#include "service/config/ConfigLint.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/text/Ipv4Text.h"
#include "service/config/CConfigKeyPaths.h"
#include "service/config/ConfigKeyTable.h"
#include "service/config/FactoryEmptyKeys.h"
#include "streams/config/CCfgTree.h"
#include "streams/config/CfgText.h"
#include "streams/stream/CMyStreamHandle.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

namespace {

bool IsOneOf(const char* word, const char* const* list) {
    for (; *list != nullptr; list++)
        if (strcasecmp(word, *list) == 0) return true;
    return false;
}

const char* const kBooleanWords[] = {"yes", "no", "true", "false", "on", "off", "1", "0", nullptr};

bool IsDottedAddress(const char* text) {
    u32 address = 0;
    return ParseIpv4Address(text, &address) != 0;
}

// Only digits and dots: meant as an IPv4 address, not a host name.
bool LooksNumeric(const char* text, size_t length) {
    if (length == 0) return false;
    for (size_t i = 0; i < length; i++)
        if ((text[i] < '0' || text[i] > '9') && text[i] != '.') return false;
    return true;
}

// "a.b.c.d", "a.b.c.d/bits" (0 to 32) or "a.b.c.d/m.m.m.m".
bool IsNetwork(const char* text, size_t length) {
    char copy[64];
    if (length == 0 || length >= sizeof copy) return false;
    memcpy(copy, text, length);
    copy[length] = 0;
    char* slash = strchr(copy, '/');
    if (slash == nullptr) return IsDottedAddress(copy);
    *slash = 0;
    if (!IsDottedAddress(copy)) return false;
    const char* mask = slash + 1;
    if (strchr(mask, '.') != nullptr) return IsDottedAddress(mask);
    if (*mask == 0 || strlen(mask) > 2) return false;
    for (const char* p = mask; *p != 0; p++)
        if (*p < '0' || *p > '9') return false;
    return atoi(mask) <= 32;
}

// The next blank-separated word of *p; its length (0 at the end).
size_t NextWord(const char** p, const char** word) {
    while (CfgIsBlank(**p)) (*p)++;
    *word = *p;
    while (**p != 0 && !CfgIsBlank(**p)) (*p)++;
    return static_cast<size_t>(*p - *word);
}

// A whole number: decimal with an optional "-", or hexadecimal after "0x".
bool IsWholeNumber(const char* text) {
    const char* p = text;
    bool hex = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        hex = true;
    } else if (*p == '-') {
        p++;
    }
    if (*p == 0) return false;
    for (; *p != 0; p++)
        if (!(*p >= '0' && *p <= '9') && !(hex && ((*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))))
            return false;
    return true;
}

// A whole number the readers take as a count or a time: 0 to 2^31 - 1 (a
// larger or negative one would wrap around in their unsigned reading).
bool IsCount(const char* text) {
    if (!IsWholeNumber(text) || text[0] == '-') return false;
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text + 2 : text;
    while (digits[0] == '0' && digits[1] != 0) digits++;
    if (strlen(digits) > 10) return false;
    return strtoull(digits, nullptr, hex ? 16 : 10) <= 0x7FFFFFFFull;
}

// Digits, then an optional unit K, M, G or T (optionally followed by B) or B.
bool IsSize(const char* text) {
    const char* p = text;
    while (*p >= '0' && *p <= '9') p++;
    if (p == text) return false;
    if (*p != 0 && strchr("KkMmGgTt", *p) != nullptr) p++;
    if (*p == 'B' || *p == 'b') p++;
    return *p == 0;
}

// Whether the size, in bytes, fits the readers' signed 64 bits; a number
// without a unit counted in the largest unit a reader assumes (MB). A size
// past it wraps around to a small one, or 0 ("no limit").
bool SizeFits(const char* text) {
    u64 number = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; p++)
        if (__builtin_mul_overflow(number, 10u, &number) || __builtin_add_overflow(number, u64(*p - '0'), &number))
            return false;
    const char* units = "BbKkMmGgTt";
    const char* unit = *p != 0 ? strchr(units, *p) : nullptr;
    const u32 shift = unit == nullptr ? 20 : static_cast<u32>((unit - units) / 2) * 10;
    return number <= (0x7FFFFFFFFFFFFFFFull >> shift);
}

// 0 to 65535, decimal or hexadecimal after "0x" (as numbers are read).
bool IsPortNumber(const char* text) {
    if (!IsWholeNumber(text) || text[0] == '-' || strlen(text) > 8) return false;
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    return strtoul(hex ? text + 2 : text, nullptr, hex ? 16 : 10) <= 65535;
}

// Whether value is one of the words of "a|b|c" (any case).
bool IsOneOfWords(const char* value, const char* words, size_t length) {
    const size_t valueLength = strlen(value);
    for (const char* p = words; p < words + length;) {
        const char* end = static_cast<const char*>(memchr(p, '|', static_cast<size_t>(words + length - p)));
        if (end == nullptr) end = words + length;
        if (static_cast<size_t>(end - p) == valueLength && strncasecmp(p, value, valueLength) == 0) return true;
        p = end + 1;
    }
    return false;
}

// Checks a value against its key's type from the table (":y+no", "=a|b+a"
// ...); on a misfit fills problem and returns false.
bool ValueFitsType(const char* value, const char* type, u32 typeLength, FString_G& problem) {
    static const char* const kYesNo[] = {"yes", "no", "1", "0", nullptr};
    static const char* const kYesNoWords[] = {"yes", "no", nullptr};
    // The words or the switch end before the misfit's outcome.
    const char* plus = static_cast<const char*>(memchr(type, '+', typeLength));
    const u32 kindLength = plus != nullptr ? static_cast<u32>(plus - type) : typeLength;
    if (type[0] == '=') {
        if (IsOneOfWords(value, type + 1, kindLength - 1)) return true;
        problem.SetCStr("not one of ");
        for (u32 i = 1; i < kindLength; i++) {
            if (type[i] == '|')
                problem.AppendCString(", ");
            else
                problem.AppendChar(type[i]);
        }
        return false;
    }
    switch (type[1]) {
        case 'y':
            if (IsOneOf(value, kYesNo)) return true;
            problem.SetCStr("not yes or no");
            return false;
        case 'w':
            if (IsOneOf(value, kYesNoWords)) return true;
            problem.SetCStr("not the word yes or no");
            return false;
        case 'b':
            if (IsOneOf(value, kBooleanWords)) return true;
            problem.SetCStr("not yes or no");
            return false;
        case 'n':
            if (IsCount(value)) return true;
            problem.SetCStr("not a whole number from 0 to 2147483647");
            return false;
        case 's':
            if (IsSize(value) && SizeFits(value)) return true;
            problem.SetCStr(IsSize(value) ? "a size too large (more than 8 exabytes)"
                                          : "not a size (a number with an optional unit K, M, G or T)");
            return false;
        case 'a':
            if (IsDottedAddress(value)) return true;
            problem.SetCStr("not an IPv4 address");
            return false;
        case 'p':
            if (IsPortNumber(value)) return true;
            problem.SetCStr("not a port (0 to 65535)");
            return false;
        default: return true;
    }
}

// Adds the value as it was read to a refusal: a line that looks right (a
// comment after the value, a stray word) shows what the service read of it.
void AppendValueRead(FString_G& problem, const char* value) {
    constexpr size_t kShown = 64;
    const size_t length = strlen(value);
    problem.AppendFormat(" - the value read is '%.*s%s'", static_cast<int>(length < kShown ? length : kShown), value,
                         length > kShown ? "..." : "");
    if (strchr(value, '#') != nullptr) problem.AppendCString(" ('#' starts a comment only at the start of a line)");
}

bool PathIs(const FString_G& path, const char* want) {
    return path.Length() == strlen(want) && strncasecmp(reinterpret_cast<const char*>(path.Data()), want, path.Length()) == 0;
}

struct Reader {
    const char* path;
    FString* warnings;
    FString* errors = nullptr;  // null: refusals go to warnings
    u32 count = 0;
    u32 errorCount = 0;
    // The open sections, and the place of each key read.
    CConfigKeyPaths paths;
    // The table's row of each open section; null where nothing inside is
    // checked (a section the table does not know, or one whose contents are
    // data).
    const ConfigSectionRow* rows[CCfgTree::kMaxDepth] = {};

    void SectionPath(FString_G& out) const {
        out.Empty();
        for (u32 i = 0; i < paths.Depth(); i++) {
            if (i != 0) out.AppendChar('/');
            out.AppendCString(paths.SectionName(i));
        }
    }

    // One line for a problem the load goes on with.
    void Warn(u32 line, const char* key, const char* problem) {
        Append(*warnings, line, key, problem);
        count++;
    }

    // One line for a value the service cannot read: the load is refused.
    void Refuse(u32 line, const char* key, const char* problem) {
        Append(errors != nullptr ? *errors : *warnings, line, key, problem);
        errorCount++;
    }

    void Append(FString& to, u32 line, const char* key, const char* problem) const {
        // Each line on a line of its own, also after a message without its
        // line feed.
        if (to.Length() != 0 && to.Data()[to.Length() - 1] != '\n') to.AppendChar('\n');
        FString_G section;
        SectionPath(section);
        if (key != nullptr)
            to.AppendFormat("Config-file '%s' line %u: section '%s', key '%s': %s\n", path, line,
                            paths.Depth() == 0 ? "" : section.CStr(), key, problem);
        else
            to.AppendFormat("Config-file '%s' line %u: section '%s': %s\n", path, line, section.CStr(), problem);
    }

    // The row of the innermost open section (the top of the file's row at
    // depth 0); null when nothing there is checked.
    const ConfigSectionRow* CurrentRow() const {
        if (paths.Depth() != 0) return rows[paths.Depth() - 1];
        static const ConfigSectionRow* const top = FindConfigSection(nullptr, 0);
        return top;
    }

    // False past the nesting the loader takes, where it fails.
    bool OpenSection(u32 line, const char* name) {
        const ConfigSectionRow* parent = CurrentRow();
        if (!paths.OpenSection(name, static_cast<u32>(strlen(name)), line)) return false;
        const u32 depth = paths.Depth();
        rows[depth - 1] = nullptr;
        if (parent == nullptr || ConfigContentsAreFree(parent)) return true;
        const char* segments[CCfgTree::kMaxDepth];
        for (u32 i = 0; i < depth; i++) segments[i] = paths.SectionName(i);
        rows[depth - 1] = FindConfigSection(segments, depth);
        if (rows[depth - 1] == nullptr) Warn(line, nullptr, "unknown section - its keys are not used");
        return true;
    }

    // The loader refuses a closing line outside every section or naming
    // another section than the open one; false on one all the same.
    bool CloseSection() {
        if (paths.Depth() == 0) return false;
        paths.CloseSection();
        return true;
    }

    void CheckValue(u32 line, const char* key, const char* value) {
        const ConfigSectionRow* row = CurrentRow();
        if (row == nullptr) return;
        FString_G section;
        SectionPath(section);
        const bool listEntry = key[0] >= '0' && key[0] <= '9';
        if (listEntry && PathIs(section, "access/networks")) {
            CheckNetworkRule(line, key, value);
            return;
        }
        if (listEntry && PathIs(section, "smtp/routes")) {
            CheckRoute(line, key, value);
            return;
        }
        if (ConfigKeysAreFree(row)) return;
        const char* type = nullptr;
        u32 typeLength = 0;
        if (!FindConfigKey(row, key, &type, &typeLength)) {
            Warn(line, key,
                 PathIs(section, "services") ? "unknown key - no service of this name" : "unknown key - it is not used");
            return;
        }
        if (typeLength == 0) return;
        FString_G problem;
        if (*value == 0) {
            // A key without a value stands for its default, as the factory
            // file writes some keys it leaves at theirs. A bare switch or
            // choice that the factory file never writes bare reads as its
            // default, which may be the weaker one ("mz_filebad" alone is
            // "no"): it is refused.
            const bool switchOrChoice = type[0] == '=' || type[1] == 'y' || type[1] == 'w' || type[1] == 'b';
            if (switchOrChoice && !FactoryWritesKeyEmpty(row, key)) {
                ValueFitsType(value, type, typeLength, problem);
                FString_G say;
                say.Format("no value - write %s", problem.CStr() + 4);  // past "not "
                Refuse(line, key, say.CStr());
            }
            return;
        }
        if (!ValueFitsType(value, type, typeLength, problem)) {
            AppendValueRead(problem, value);
            Refuse(line, key, problem.CStr());
        }
    }

    void CheckNetworkRule(u32 line, const char* key, const char* value) {
        const char* p = value;
        const char* word = nullptr;
        size_t length = NextWord(&p, &word);
        // "|router" and "!group" forms, and host names, are read otherwise.
        const char* bar = static_cast<const char*>(memchr(word, '|', length));
        if (bar != nullptr) length = static_cast<size_t>(bar - word);
        if (length != 0 && word[0] >= '0' && word[0] <= '9' && !IsNetwork(word, length))
            Refuse(line, key, "not a network (an IPv4 address, with /bits up to 32 or a dotted mask)");
    }

    // "<mailboxes> <scan setting> STATIC <host>[:<port>] ..."
    void CheckRoute(u32 line, const char* key, const char* value) {
        const char* p = value;
        const char* word = nullptr;
        NextWord(&p, &word);
        NextWord(&p, &word);
        size_t length = NextWord(&p, &word);
        if (length != 6 || strncasecmp(word, "STATIC", 6) != 0) return;
        length = NextWord(&p, &word);
        const char* colon = static_cast<const char*>(memchr(word, ':', length));
        const size_t hostLength = colon != nullptr ? static_cast<size_t>(colon - word) : length;
        char host[64];
        if (LooksNumeric(word, hostLength) && hostLength < sizeof host) {
            memcpy(host, word, hostLength);
            host[hostLength] = 0;
            if (!IsDottedAddress(host)) Refuse(line, key, "not an IPv4 address in the route's target");
        }
        if (colon != nullptr) {
            const long port = strtol(colon + 1, nullptr, 10);
            const size_t portLength = length - hostLength - 1;
            bool digits = portLength != 0;
            for (size_t i = 0; i < portLength; i++) digits = digits && colon[1 + i] >= '0' && colon[1 + i] <= '9';
            if (!digits || port < 1 || port > 65535) Refuse(line, key, "not a port (1 to 65535) in the route's target");
        }
    }
};

// Calls onLine(number, stripped text) for each line of path; false when the
// file cannot be read.
template <class OnLine>
bool ForEachLine(const char* path, OnLine onLine) {
    CMyStreamHandle stream(INVALID_HANDLE_VALUE, 0);
    if (!stream.OpenSequentialRead(path)) return false;
    char* line = static_cast<char*>(malloc(CCfgTree::kMaxLineLength + 1));
    if (line == nullptr) return false;
    for (u32 number = 1;; number++) {
        const i32 n = stream.ReadLine(line, true, false, CCfgTree::kMaxLineLength + 1);
        if (n == CMyStream::kLineNone || (n < 0 && n != CMyStream::kLineTooLong)) break;
        if (n < 0 || strlen(line) != static_cast<size_t>(n) || CfgHasControlCharacter(line)) continue;
        // A byte-order mark in front of the first line, as the loader reads it.
        const bool mark = number == 1 && n >= 3 && memcmp(line, "\xEF\xBB\xBF", 3) == 0;
        char* text = CfgStripBlanks(mark ? line + 3 : line);
        if (*text == 0 || *text == '#') continue;
        if (!onLine(number, text)) break;
    }
    free(line);
    return true;
}

}  // namespace

u32 LintConfigFile(const char* path, FString& warnings, FString* errors, u32* errorCount) {
    Reader reader;
    reader.path = path;
    reader.warnings = &warnings;
    reader.errors = errors;
    u32 last = 0;
    ForEachLine(path, [&](u32 number, char* text) {
        last = number;
        if (text[0] == '<' && text[1] == '/') return reader.CloseSection();
        if (text[0] == '<') {
            char* gt = strchr(text, '>');
            if (gt == nullptr) return false;  // the loader fails on it
            *gt = 0;
            return reader.OpenSection(number, text + 1);
        }
        char* key;
        char* value;
        CConfigKeyPaths::SplitValueLine(text, &key, &value);
        // The loader keeps the first of a key set twice, and a section's
        // name over a key's: a line added to change a setting would change
        // nothing (a second "mz_filebad yes" below "mz_filebad no"), so
        // the file is refused until one of them goes.
        u32 firstLine = 0;
        const CConfigKeyPaths::Status status = reader.paths.NoteKey(key, number, &firstLine);
        if (status == CConfigKeyPaths::kSetAgain || status == CConfigKeyPaths::kNamesSection) {
            FString_G problem;
            if (status == CConfigKeyPaths::kSetAgain)
                problem.Format("set again (line %u sets it first) - keep one of the two lines", firstLine);
            else
                problem.Format("named like the section of line %u - rename the key or the section", firstLine);
            reader.Refuse(number, key, problem.CStr());
            return true;
        }
        reader.CheckValue(number, key, value);
        return true;
    });
    // The loader ends a section still open with the file; but a file cut
    // short (an editor or a copy still writing it, a full disk) looks the
    // same and would drop the rest of its sections: refused.
    while (reader.paths.Depth() != 0) {
        FString_G problem;
        const u32 top = reader.paths.Depth() - 1;
        problem.Format("section opened at line %u is not closed - add </%s> where it ends",
                       reader.paths.SectionLine(top), reader.paths.SectionName(top));
        reader.Refuse(last, nullptr, problem.CStr());
        reader.paths.CloseSection();
    }
    if (errorCount != nullptr) *errorCount = reader.errorCount;
    return errors != nullptr ? reader.count : reader.count + reader.errorCount;
}

u32 FindConfigOptionLine(const char* path, const char* option) {
    FString_G sections;  // the open sections, "a/b/"
    u32 found = 0;
    const char* slash = strrchr(option, '/');
    const size_t sectionLength = slash != nullptr ? static_cast<size_t>(slash - option) + 1 : 0;
    const char* wantedKey = slash != nullptr ? slash + 1 : option;
    ForEachLine(path, [&](u32 number, char* text) {
        if (text[0] == '<' && text[1] == '/') {
            if (sections.Length() == 0) return false;
            // Drops the last "name/".
            u32 keep = sections.Length() - 1;
            while (keep > 0 && sections.Data()[keep - 1] != '/') keep--;
            sections.CutRight(sections.Length() - keep);
            return true;
        }
        if (text[0] == '<') {
            char* gt = strchr(text, '>');
            if (gt == nullptr) return false;
            *gt = 0;
            sections.AppendCString(text + 1);
            sections.AppendChar('/');
            return true;
        }
        char* key;
        char* value;
        CConfigKeyPaths::SplitValueLine(text, &key, &value);
        if (sections.Length() == sectionLength && strcasecmp(key, wantedKey) == 0 &&
            strncasecmp(sections.CStr(), option, sectionLength) == 0) {
            found = number;
            return false;
        }
        return true;
    });
    return found;
}
