// Build-time generator of the character-set tables: reads every table set
// of CharsetTableSources.cpp through glibc iconv (or, for sets glibc lacks,
// from the tables that codec_charsets.py reads from the C library's
// character maps, Python's codecs and Perl's Encode) and writes them as one
// binary file that the filter library embeds.
//
// Layout, little-endian: per set the zero-terminated canonical name, one
// width byte (7, 8, 14, 16), then for width 7 and 8 the 128 or 256 u16
// entries; for width 14 a presence byte for each of the 128 first bytes
// and 128 entries for every present one; for width 16 the same with 256
// first bytes and 256 entries. An empty name ends the file. Entries: the
// code unit, 0xFFFE for no character, 0xFFFF for a sequence consumed
// without output.
//
// Usage: gencharsets [-v] [-t TABLES] OUTPUT. A set whose converter is
// missing takes its table from TABLES when that file has one (written by
// codec_charsets.py: a line of a set name and 256 code units in hex, FFFE
// for no character; for a double-byte set a line "NAME@XX" per first byte
// XX that starts characters, with its row); other sets are left out, and
// "-v" names them on stderr with the reason, and says what a set that the
// file maps only in part covers.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iconv.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "filterlib/charset/CharsetNames.h"

namespace {

constexpr u16 kNoChar = 0xFFFE;
constexpr u16 kConsumed = 0xFFFF;

// The entry for one byte sequence: exactly one character of the BMP below
// 0xFFFE, none at all, or no character.
u16 Convert(iconv_t cd, const u8* bytes, size_t length, bool* complete) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[8];
    std::memcpy(in, bytes, length);
    char out[64];
    char* ip = in;
    char* op = out;
    size_t il = length, ol = sizeof out;
    size_t rc = iconv(cd, &ip, &il, &op, &ol);
    // Sets that hold a base character back for a combining mark (windows-1255,
    // windows-1258) give it out when flushed.
    if (rc != static_cast<size_t>(-1))
        rc = iconv(cd, nullptr, nullptr, &op, &ol);
    *complete = rc != static_cast<size_t>(-1) && il == 0;
    if (!*complete)
        return kNoChar;
    size_t units = static_cast<size_t>(op - out) / 4;
    if (units == 0)
        return kConsumed;
    u32 code;
    std::memcpy(&code, out, 4);
    return units == 1 && code < 0xFFFE ? static_cast<u16>(code) : kNoChar;
}

void Put16(std::string* out, u16 v) {
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>(v >> 8));
}

bool SingleByte(iconv_t cd, const CharsetTableSource& s, std::string* out) {
    u32 count = s.width == 7 ? 128 : 256;
    std::vector<u16> table(count);
    bool any = false;
    for (u32 b = 0; b < count; ++b) {
        bool complete;
        u8 byte = static_cast<u8>(b);
        table[b] = Convert(cd, &byte, 1, &complete);
        any = any || table[b] != kNoChar;
    }
    if (std::strcmp(s.name, "jis_x0201") == 0) {
        // glibc has no converter of its own for it: the Roman half is
        // iso-ir-14, the katakana half that of Shift_JIS.
        iconv_t roman = iconv_open("UTF-32LE", "ISO-IR-14");
        if (roman == reinterpret_cast<iconv_t>(-1))
            return false;
        for (u32 b = 0; b < 0x80; ++b) {
            bool complete;
            u8 byte = static_cast<u8>(b);
            table[b] = Convert(roman, &byte, 1, &complete);
        }
        iconv_close(roman);
        for (u32 b = 0x80; b < 0x100; ++b)
            if (b < 0xA1 || b > 0xDF)
                table[b] = kNoChar;
    }
    if (std::strcmp(s.name, "iso-8859-7") == 0)
        table[0xA4] = table[0xA5] = table[0xAA] = kNoChar;
    if (std::strcmp(s.name, "hp-roman8") == 0) {
        table[0xA9] = 0x2035;
        table[0xAA] = 0x2227;
        table[0xAC] = 0x223C;
        table[0xB0] = 0x203E;
        table[0xBE] = 0xE023;
    }
    for (u16 v : table)
        Put16(out, v);
    return any;
}

// 94x94 sets read through an EUC converter: the two bytes carry the high bit.
bool NinetyFour(iconv_t cd, const CharsetTableSource& s, std::string* out) {
    std::string rows(128, '\0');
    std::string entries;
    for (u32 first = 0x21; first < 0x7F; ++first) {
        std::vector<u16> row(128, kNoChar);
        bool any = false;
        for (u32 second = 0x21; second < 0x7F; ++second) {
            u8 seq[4];
            std::memcpy(seq, s.prefix, s.prefixLength);
            seq[s.prefixLength] = static_cast<u8>(first | 0x80);
            seq[s.prefixLength + 1] = static_cast<u8>(second | 0x80);
            bool complete;
            row[second] = Convert(cd, seq, s.prefixLength + 2u, &complete);
            any = any || (row[second] != kNoChar && row[second] != kConsumed);
        }
        if (!any)
            continue;
        rows[first] = 1;
        for (u16 v : row)
            Put16(&entries, v);
    }
    *out += rows;
    *out += entries;
    return !entries.empty();
}

// Double-byte sets: a first byte that is no character on its own but
// starts two-byte characters has a row.
bool DoubleByte(iconv_t cd, std::string* out) {
    std::string rows(256, '\0');
    std::string entries;
    for (u32 first = 0; first < 256; ++first) {
        u8 lead = static_cast<u8>(first);
        bool complete;
        Convert(cd, &lead, 1, &complete);
        if (complete)
            continue;
        std::vector<u16> row(256, kNoChar);
        bool any = false;
        for (u32 second = 0; second < 256; ++second) {
            u8 seq[2] = {lead, static_cast<u8>(second)};
            row[second] = Convert(cd, seq, 2, &complete);
            any = any || (row[second] != kNoChar && row[second] != kConsumed);
        }
        if (!any)
            continue;
        rows[first] = 1;
        for (u16 v : row)
            Put16(&entries, v);
    }
    *out += rows;
    *out += entries;
    return !entries.empty();
}

// A set of the TABLES file: the 256 entries of a single-byte set, or the
// rows of a double-byte set by first byte.
struct CodecTable {
    std::vector<u16> single;
    std::map<u32, std::vector<u16>> rows;
    // What a set that maps only part of its characters covers (from a line
    // "#covers NAME TEXT"); empty for a whole set.
    std::string covers;
};

// The tables of the TABLES file by set name; empty when there is none.
std::map<std::string, CodecTable> ReadCodecTables(const char* path) {
    std::map<std::string, CodecTable> tables;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, unit;
        if (!(words >> name))
            continue;
        if (name == "#covers") {
            std::string set, text;
            if (words >> set && std::getline(words >> std::ws, text))
                tables[set].covers = text;
            continue;
        }
        std::vector<u16> table;
        while (table.size() < 257 && words >> unit)
            table.push_back(static_cast<u16>(std::stoul(unit, nullptr, 16)));
        size_t at = name.find('@');
        if (at == std::string::npos) {
            if (table.size() == 256)
                tables[name].single = table;
            continue;
        }
        u32 first = static_cast<u32>(std::stoul(name.substr(at + 1), nullptr, 16));
        if (first < 256 && (table.size() == 128 || table.size() == 256))
            tables[name.substr(0, at)].rows[first] = table;
    }
    return tables;
}

// Appends a set of the TABLES file in the blob's form; false when the file
// has no table of that width for it.
bool CodecTableData(const CodecTable& t, u8 width, std::string* out) {
    if (width == 7 || width == 8) {
        // A 7-bit set keeps the first half of its line.
        if (t.single.size() != 256)
            return false;
        for (u32 b = 0; b < (width == 7 ? 128u : 256u); ++b)
            Put16(out, t.single[b]);
        return true;
    }
    u32 span = width == 14 ? 128 : width == 16 ? 256 : 0;
    if (span == 0 || t.rows.empty())
        return false;
    for (const auto& row : t.rows)
        if (row.first >= span || row.second.size() != span)
            return false;
    std::string present(span, '\0');
    std::string entries;
    for (const auto& row : t.rows) {
        present[row.first] = 1;
        for (u16 v : row.second)
            Put16(&entries, v);
    }
    *out += present;
    *out += entries;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Character sets that neither this C library nor the TABLES file has a
    // mapping for are left out of the tables; "-v" names them.
    bool verbose = false;
    const char* tablesPath = nullptr;
    int arg = 1;
    for (; arg < argc - 1; ++arg) {
        if (std::strcmp(argv[arg], "-v") == 0)
            verbose = true;
        else if (std::strcmp(argv[arg], "-t") == 0 && arg + 2 < argc)
            tablesPath = argv[++arg];
        else
            break;
    }
    if (arg != argc - 1) {
        std::fprintf(stderr, "usage: gencharsets [-v] [-t TABLES] OUTPUT\n");
        return 2;
    }
    const std::map<std::string, CodecTable> codecTables =
        tablesPath != nullptr ? ReadCodecTables(tablesPath) : std::map<std::string, CodecTable>();
    std::string blob;
    for (unsigned i = 0; i < kCharsetTableSourceCount; ++i) {
        const CharsetTableSource& s = kCharsetTableSources[i];
        iconv_t cd = s.iconvName[0] != '\0' ? iconv_open("UTF-32LE", s.iconvName) : reinterpret_cast<iconv_t>(-1);
        std::string data;
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            auto table = codecTables.find(s.name);
            if (table == codecTables.end() || !CodecTableData(table->second, s.width, &data)) {
                if (verbose)
                    std::fprintf(stderr,
                                 "gencharsets: %s not built: neither glibc iconv, the C library's character "
                                 "maps, Python's codecs nor Perl's Encode has a mapping for it here\n",
                                 s.name);
                continue;
            }
            if (verbose && !table->second.covers.empty())
                std::fprintf(stderr, "gencharsets: %s covers %s\n", s.name, table->second.covers.c_str());
        } else {
            bool ok = s.width <= 8 ? SingleByte(cd, s, &data)
                      : s.width == 14 ? NinetyFour(cd, s, &data)
                                      : DoubleByte(cd, &data);
            iconv_close(cd);
            if (!ok) {
                if (verbose)
                    std::fprintf(stderr, "gencharsets: %s not built: glibc's %s converter has no characters of it\n",
                                 s.name, s.iconvName);
                continue;
            }
        }
        blob += s.name;
        blob.push_back('\0');
        blob.push_back(static_cast<char>(s.width));
        blob += data;
    }
    blob.push_back('\0');
    const char* output = argv[argc - 1];
    std::string temp = std::string(output) + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr || std::fwrite(blob.data(), 1, blob.size(), f) != blob.size() || std::fclose(f) != 0 ||
        std::rename(temp.c_str(), output) != 0) {
        std::fprintf(stderr, "gencharsets: cannot write %s: %s\n", output, std::strerror(errno));
        return 1;
    }
    return 0;
}
