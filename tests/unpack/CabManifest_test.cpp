// Every cabinet of the public fixture set (tests/unpack/fixtures/cab, taken
// unchanged from libarchive's and libmspack's test suites; SOURCES.tsv and
// LICENSES there) against its MANIFEST.tsv: the expected SHA-256 of each
// entry, computed with cabextract, 7-Zip and unar, or "error".
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "CabTestSupport.h"
#include "support/SourceDir.h"
#include "unpack/frame/CArchiveHandle.h"

namespace {

using namespace cabtest;
using unpacktest::ReadFile;

struct CabRow {
    std::string file, entry, expected, notes;
    u64 size = 0;
};

std::string FixturePath(const std::string& name) { return VxSourcePath("tests/unpack/fixtures/cab/" + name); }

std::vector<CabRow> ManifestRows() {
    std::ifstream in(FixturePath("MANIFEST.tsv"));
    std::vector<CabRow> rows;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream s(line);
        std::string field;
        while (std::getline(s, field, '\t')) f.push_back(field);
        if (f.size() < 7) continue;
        CabRow r{f[0], f[1], f[2], f[6]};
        r.size = f[3].empty() ? 0 : std::stoull(f[3]);
        rows.push_back(r);
    }
    return rows;
}

bool IsAscii(const std::string& s) {
    for (char c : s)
        if (u8(c) >= 0x80) return false;
    return true;
}

// The MANIFEST lists the entries the other readers found right after the
// folder table; the header of hidden-files.cab points its file-entry offset
// at two other (also empty) entries, and this reader follows the header.
const std::map<std::string, std::string> kHeaderNames = {{"hidden-files.cab|normal1.txt", "hidden1.txt"},
                                                         {"hidden-files.cab|normal2.txt", "hidden2.txt"}};

// The bytes the reader opens for a row: a set's volumes one after the other
// (found by the search), an embedded cabinet from its offset on.
Bytes ArchiveBytes(const CabRow& row, std::string* entry, u64* startOffset) {
    *entry = row.entry;
    *startOffset = 0;
    Bytes bytes = ReadFile(FixturePath(row.file));
    size_t volumes = row.notes.find("volumes: ");
    if (volumes != std::string::npos) {
        std::stringstream list(row.notes.substr(volumes + 9));
        std::string name;
        bytes.clear();
        while (list >> name) bytes += ReadFile(FixturePath(name));
        *startOffset = 1;  // search mode
    }
    if (!entry->empty() && (*entry)[0] == '@') {
        size_t colon = entry->find(':');
        u64 at = std::stoull(entry->substr(1, colon - 1));
        bytes = bytes.substr(at);
        *entry = entry->substr(colon + 1);
    }
    return bytes;
}

TEST(CabManifest, EveryEntryGivesItsExpectedResult) {
    std::vector<CabRow> rows = ManifestRows();
    ASSERT_GE(rows.size(), 41u);
    // Rows of one archive (and one embedded offset) are in archive order.
    std::map<std::string, u64> nextIndex;
    for (const CabRow& row : rows) {
        std::string entry;
        u64 start;
        Bytes bytes = ArchiveBytes(row, &entry, &start);
        std::string what = row.file + " " + row.entry;
        ASSERT_FALSE(bytes.empty()) << what;
        CabReader cab(bytes, start);
        if (row.entry == "*") {
            EXPECT_NE(cab.rc, 0) << what;
            EXPECT_EQ(cab.count, 0u) << what;
            continue;
        }
        ASSERT_EQ(cab.rc, 0) << what;
        std::string key = row.file + row.entry.substr(0, row.entry[0] == '@' ? row.entry.find(':') : 0);
        u64 index = nextIndex[key]++;
        ASSERT_LT(index, cab.count) << what;
        auto header = kHeaderNames.find(row.file + "|" + entry);
        if (header != kHeaderNames.end()) {
            EXPECT_EQ(cab.Name(index), header->second) << what;
        } else if (IsAscii(entry)) {
            EXPECT_EQ(cab.Name(index), entry) << what;
        }
        Bytes out;
        i32 rc = cab.Extract(index, &out);
        if (row.expected == "error") {
            EXPECT_NE(rc, 0) << what;
        } else {
            EXPECT_EQ(rc, 0) << what;
            EXPECT_EQ(out.size(), row.size) << what;
            EXPECT_EQ(Sha256Hex(out), row.expected) << what;
        }
    }
    // Every archive listed exactly the entries of its rows.
    for (const auto& [key, listed] : nextIndex) {
        std::string file = key.substr(0, key.find('@'));
        CabRow row{file, key.size() > file.size() ? key.substr(file.size()) + ":x" : "x", "", ""};
        for (const CabRow& r : rows)
            if (r.file == file) row.notes = r.notes;
        std::string entry;
        u64 start;
        Bytes bytes = ArchiveBytes(row, &entry, &start);
        CabReader cab(bytes, start);
        EXPECT_EQ(cab.count, listed) << key;
    }
}

}  // namespace
