#pragma once
// The MANIFEST.tsv of a public fixture folder (tests/unpack/fixtures/<fmt>):
// one row per archive entry with the SHA-256 that independent readers agreed
// on, or "error", "directory", "symlink". Helpers to read it, to name an
// entry as the readers list it, and to hash extracted data.

#include <openssl/sha.h>

#include <clocale>
#include <sstream>
#include <string>
#include <vector>

#include "UnpackTestSupport.h"
#include "support/SourceDir.h"

namespace fixturemanifest {

using unpacktest::Bytes;

struct Row {
    std::string file, entry, expected, size, method, password, notes;
};

inline std::string Dir(const std::string& format) { return VxSourcePath("tests/unpack/fixtures/" + format); }

inline std::vector<Row> Read(const std::string& format) {
    std::vector<Row> rows;
    std::istringstream in(unpacktest::ReadFile(Dir(format) + "/MANIFEST.tsv"));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(line.substr(start, tab - start));
        f.push_back(line.substr(start));
        f.resize(9);
        rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
    }
    return rows;
}

inline std::string Sha256Hex(const Bytes& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) out += kHex[c >> 4], out += kHex[c & 15];
    return out;
}

// UTF-8 of a wide name.
inline std::string Utf8(const wchar_t* w) {
    std::string s;
    for (; w != nullptr && *w != 0; w++) {
        u32 c = u32(*w);
        if (c < 0x80) {
            s += char(c);
        } else if (c < 0x800) {
            s += char(0xC0 | c >> 6), s += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += char(0xE0 | c >> 12), s += char(0x80 | ((c >> 6) & 0x3F)), s += char(0x80 | (c & 0x3F));
        } else {
            s += char(0xF0 | c >> 18), s += char(0x80 | ((c >> 12) & 0x3F)), s += char(0x80 | ((c >> 6) & 0x3F));
            s += char(0x80 | (c & 0x3F));
        }
    }
    return s;
}

// The manifest's entry with its \xNN escapes decoded.
inline std::string Unescape(const std::string& entry) {
    std::string out;
    for (size_t i = 0; i < entry.size(); i++) {
        if (entry[i] == '\\' && i + 3 < entry.size() && entry[i + 1] == 'x') {
            out += char(std::stoi(entry.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += entry[i];
        }
    }
    return out;
}

// Names stored as 8-bit UTF-8 go through the locale's conversion.
struct Utf8Locale {
    std::string old;
    Utf8Locale() : old(setlocale(LC_CTYPE, nullptr)) { setlocale(LC_CTYPE, "C.UTF-8"); }
    ~Utf8Locale() { setlocale(LC_CTYPE, old.c_str()); }
};

}  // namespace fixturemanifest
