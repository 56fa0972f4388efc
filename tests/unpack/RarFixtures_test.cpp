// RAR archives from the public test sets in fixtures/rar (libarchive,
// rarfile, SharpCompress; origins in SOURCES.tsv, licences in LICENSES/).
// MANIFEST.tsv gives, per entry, the SHA-256 that independent readers
// agreed on (and that matches the header CRC) or "error". Every row is
// checked through the archive handle; the rows this build answers
// differently on purpose (volumes it does not follow) are listed with their
// result.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <clocale>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "FixtureManifest.h"
#include "UnpackTestSupport.h"
#include "support/SourceDir.h"

namespace {

using namespace unpacktest;

struct RarRow {
    std::string file, entry, expected, size, method, password, notes;
};

std::string FixtureDir() { return VxSourcePath("tests/unpack/fixtures/rar"); }

std::vector<RarRow> ReadManifest() {
    std::vector<RarRow> rows;
    std::istringstream in(ReadFile(FixtureDir() + "/MANIFEST.tsv"));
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

// An output stream that hashes what it is given (one item is 241 MB) and
// keeps the first bytes (symbolic link targets).
class HashSink : public CMyStream {
public:
    HashSink() : CMyStream(0, 0, 0), m_sha(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_sha, EVP_sha256(), nullptr); }
    ~HashSink() override { EVP_MD_CTX_free(m_sha); }
    u32 RawRead(void*, u32) override { return 0; }
    u32 RawWrite(const void* src, u32 count) override {
        EVP_DigestUpdate(m_sha, src, count);
        if (head.size() < 4096) head.append(static_cast<const char*>(src), std::min<size_t>(count, 4096));
        m_size += count;
        return count;
    }
    bool RawSetEnd() override { return true; }
    bool RawSeek(i64, u64* newPos, u32) override {
        if (newPos != nullptr) *newPos = m_size;
        return true;
    }
    bool IsOpen() override { return true; }
    std::string Hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_sha, digest, &length);
        static const char* kHex = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < length; i++) out += kHex[digest[i] >> 4], out += kHex[digest[i] & 15];
        return out;
    }
    Bytes head;

private:
    EVP_MD_CTX* m_sha;
    u64 m_size = 0;
};

// UTF-8 of a wide name, for comparison with the manifest.
using fixturemanifest::Utf8;

// The manifest's entry name as this reader lists it: control bytes come
// written as \xNN, and a name stops at its first zero byte.
std::string ListedName(std::string entry) {
    size_t mark = entry.find(" #");
    if (mark != std::string::npos) entry.resize(mark);
    std::string out;
    for (size_t i = 0; i < entry.size(); i++) {
        if (entry[i] == '\\' && i + 3 < entry.size() + 0 && entry[i + 1] == 'x') {
            char c = char(std::stoi(entry.substr(i + 2, 2), nullptr, 16));
            if (c == 0) break;
            out += c;
            i += 3;
        } else {
            out += entry[i];
        }
    }
    return out;
}

int Occurrence(const std::string& entry) {
    size_t mark = entry.find(" #");
    return mark == std::string::npos ? 1 : std::stoi(entry.substr(mark + 2));
}

// What this build gives where the manifest's value needs a part it does not
// have: volumes it does not follow
// (an item continued in the next volume: -33; items of later volumes are
// not listed), and the solid successor of an item that failed (-38).
const std::map<std::pair<std::string, std::string>, std::string> kDeviations = {
    {{"rar3-old.rar", "vols/bigfile.txt"}, "rc -33"},
    {{"rar3-old.rar", "vols/smallfile.txt"}, "absent"},
    {{"test_rar_multivolume_multiple_files.vol1.rar", "LibarchiveAddingTest2.html"}, "rc -33"},
    {{"test_rar_multivolume_multiple_files.vol1.rar", "LibarchiveAddingTest.html"}, "absent"},
};

// The entry's data as a SHA-256, or "rc N" for a failed extraction, or
// "absent" when the listing has no such item.
std::string Outcome(const RarRow& row, CArchiveHandle* handle, Bytes* data) {
    std::string want = ListedName(row.entry);
    int occurrence = Occurrence(row.entry), found = 0;
    for (u64 i = 0; i < handle->GetItemCount(); i++) {
        handle->SetCurrentItem(i);
        if (Utf8(handle->GetItemName()) != want || ++found != occurrence) continue;
        HashSink out;
        i32 rc = handle->ExtractItem(&out, row.password.empty() ? nullptr : row.password.c_str(), true);
        if (rc != 0) return "rc " + std::to_string(rc);
        *data = out.head;
        return out.Hex();
    }
    return "absent";
}

// The symbolic link target that the notes quote ("symlink target=X (unar)").
std::string LinkTarget(const std::string& notes) {
    size_t at = notes.find("target=");
    if (at == std::string::npos) return {};
    size_t end = notes.find(" (", at);
    return notes.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

// Names stored as 8-bit UTF-8 go through the locale's conversion.
struct Utf8Locale {
    std::string old;
    Utf8Locale() : old(setlocale(LC_CTYPE, nullptr)) { setlocale(LC_CTYPE, "C.UTF-8"); }
    ~Utf8Locale() { setlocale(LC_CTYPE, old.c_str()); }
};

TEST(RarFixtures, EveryManifestRow) {
    Utf8Locale locale;
    std::vector<RarRow> rows = ReadManifest();
    ASSERT_GT(rows.size(), 50u);
    std::map<std::string, std::vector<const RarRow*>> byFile;
    for (const RarRow& r : rows) byFile[r.file].push_back(&r);
    int checked = 0;
    for (const auto& [file, fileRows] : byFile) {
        Bytes content = ReadFile(FixtureDir() + "/" + file);
        ASSERT_FALSE(content.empty()) << file;
        // One handle per archive and entries in listing order, as solid
        // archives need; the password of the first row opens it.
        const char* password = fileRows[0]->password.empty() ? nullptr : fileRows[0]->password.c_str();
        OpenedArchive a(content, password);
        for (const RarRow* r : fileRows) {
            Bytes data;
            std::string got = a.rc != 0 ? "open " + std::to_string(a.rc) : Outcome(*r, &a.handle, &data);
            std::string where = file + " / " + r->entry + ": got " + got;
            auto deviation = kDeviations.find({file, r->entry});
            if (deviation != kDeviations.end()) {
                EXPECT_EQ(got, deviation->second) << where;
            } else if (r->expected == "error") {
                EXPECT_TRUE(got == "absent" || got.rfind("rc ", 0) == 0 || got.rfind("open ", 0) == 0) << where;
            } else if (r->expected == "directory") {
                EXPECT_EQ(got, "absent") << where;
            } else if (r->expected == "symlink") {
                EXPECT_EQ(data, LinkTarget(r->notes)) << where;
            } else {
                EXPECT_EQ(got, r->expected) << where;
            }
            checked++;
        }
    }
    EXPECT_EQ(checked, int(rows.size()));
}

}  // namespace
