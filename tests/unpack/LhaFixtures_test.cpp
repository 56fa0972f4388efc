// LHA archives from the public test sets in fixtures/lha (libarchive and
// Lhasa; origins in SOURCES.tsv, licences in LICENSES/): every MANIFEST row
// through the archive handle, with type detection as the service runs it.
#include <gtest/gtest.h>

#include <cwchar>
#include <map>
#include <set>

#include "FixtureManifest.h"
#include "unpack/frame/ZipLibItem.h"

namespace {

using namespace unpacktest;
using namespace fixturemanifest;

// The manifest name as the handle lists it: made safe for extraction, so
// "../evil1.txt" is listed as "evil1.txt".
std::string SafeName(const std::string& utf8) {
    std::wstring wide(utf8.size() + 1, L'\0');
    size_t n = mbstowcs(wide.data(), utf8.c_str(), wide.size());
    if (n == size_t(-1)) return utf8;
    wide.resize(n);
    MakeSafeItemName(wide.data());
    return Utf8(wide.c_str());
}

// Rows this build answers differently on purpose: header level 3 ends the
// listing; a level 2 header whose extensions run past its stated size (as
// this OS-9 archiver writes them) is refused; the small DOS self-extractor
// is not recognised by type detection (its stub is shorter than the
// offsets the detection scans; the reader itself lists it from its start
// offset, see LhaReader.SelfExtractorFromStartOffset).
const std::map<std::pair<std::string, std::string>, std::string> kDeviations = {
    {{"lha_os2_208_h3_lh5.lzh", "GPL-2"}, "absent"},
    {{"lha_osk_201_h2_lh1.lzh", "gpl-2"}, "absent"},
    {{"lha213_sfx.exe", "GPL-2"}, "absent"},
};

struct Listed {
    std::string name;
    u64 size;
};

// Finds the row's item: by name, a symbolic link by "name|target", and a
// name the UTF-8 locale cannot convert (CP932) by its size among the items
// no other row claims.
i64 FindItem(const Row& row, const std::vector<Listed>& items, const std::set<std::string>& claimed) {
    std::string want = SafeName(Unescape(row.entry));
    for (size_t i = 0; i < items.size(); i++) {
        const std::string& n = items[i].name;
        if (n == want || n == want + "/" || (row.expected == "symlink" && n.rfind(want + "|", 0) == 0)) return i64(i);
    }
    if (row.size.empty()) return -1;
    for (size_t i = 0; i < items.size(); i++)
        if (claimed.count(items[i].name) == 0 && std::to_string(items[i].size) == row.size) return i64(i);
    return -1;
}

TEST(LhaFixtures, EveryManifestRow) {
    Utf8Locale locale;
    std::vector<Row> rows = Read("lha");
    ASSERT_GT(rows.size(), 50u);
    std::map<std::string, std::vector<const Row*>> byFile;
    for (const Row& r : rows) byFile[r.file].push_back(&r);
    for (const auto& [file, fileRows] : byFile) {
        Bytes content = ReadFile(Dir("lha") + "/" + file);
        ASSERT_FALSE(content.empty()) << file;
        OpenedArchive a(content);
        std::vector<Listed> items;
        for (u64 i = 0; i < a.handle.GetItemCount(); i++) {
            a.handle.SetCurrentItem(i);
            items.push_back({Utf8(a.handle.GetItemName()), a.handle.GetItemSize()});
        }
        std::set<std::string> claimed;
        for (const Row* r : fileRows) claimed.insert(SafeName(Unescape(r->entry)));
        for (const Row* r : fileRows) {
            std::string where = file + " / " + r->entry;
            i64 index = a.rc != 0 ? -1 : FindItem(*r, items, claimed);
            Bytes data;
            std::string got = "absent";
            if (index >= 0) {
                a.handle.SetCurrentItem(u64(index));
                MemArchive out;
                i32 rc = a.handle.ExtractItem(&out.stream, nullptr, true);
                data = out.Content();
                got = rc != 0 ? "rc " + std::to_string(rc) : fixturemanifest::Sha256Hex(data);
            }
            where += ": got " + got;
            auto deviation = kDeviations.find({file, r->entry});
            if (deviation != kDeviations.end()) {
                EXPECT_EQ(got, deviation->second) << where;
            } else if (r->expected == "error") {
                EXPECT_EQ(got.rfind("rc ", 0), 0u) << where;
            } else if (r->expected == "directory" || r->expected == "symlink") {
                // Listed, extracted as nothing.
                EXPECT_TRUE(index >= 0 && data.empty() && got == fixturemanifest::Sha256Hex("")) << where;
            } else {
                EXPECT_EQ(got, r->expected) << where;
            }
        }
    }
}

}  // namespace
