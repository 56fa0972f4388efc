/*
 * Checks how a detected file-type code becomes the names a rule can match: one primary name and a
 * list of further ones. Most tests store a code and a declared media type in a ContentTypeRecord
 * through RecordOf, then search the result with HasName, which treats primary and further names
 * alike. The codes come from the archive table, from detection run on short byte samples, or from
 * fixed lists. One test asks FindFileTypeNames directly, so that a listed code without names is
 * noticed.
 */
#include "access/acl/ContentTypeRecord.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "codecs/mime/FileType.h"
#include "codecs/mime/FileTypeNames.h"
#include "unpack/frame/ArchiveTypes.h"

namespace {

// The primary name is null when nothing was detected, so it is tested before strcasecmp, which
// must not get a null pointer. Entries of further are not tested and must be valid up to
// furtherCount.
bool HasName(const DetectedContentType& record, const char* name) {
    if (record.primary != nullptr && strcasecmp(record.primary, name) == 0) return true;
    for (u32 i = 0; i < record.furtherCount; ++i)
        if (strcasecmp(record.further[i], name) == 0) return true;
    return false;
}

// The struct is returned by value but holds pointers to the names, so the caller owns the record
// and keeps it alive while reading them. Each test is done with one result before it sets the same
// record again.
DetectedContentType RecordOf(ContentTypeRecord& record, i32 code, const char* declared = "") {
    FString text;
    text.SetCStr(declared);
    record.Set(code, text);
    return *record.Get();
}

// Every type of the archive table is an archive; its self-extracting ones
// are executables as well, the others are not.
TEST(ContentTypeRecord, ArchiveTableTypesAreArchives) {
    ContentTypeRecord record;
    u32 seen = 0;
    // The range is simply tried through: a number without a file type gives 0 and is skipped.
    for (u32 type = 1; type < 64; ++type) {
        const i32 code = static_cast<i32>(GetArchiveTypeFileType(type));
        if (code == 0) continue;
        ++seen;
        const DetectedContentType names = RecordOf(record, code);
        ASSERT_NE(names.primary, nullptr) << GetArchiveTypeName(type);
        EXPECT_TRUE(HasName(names, "Archive")) << GetArchiveTypeName(type);
        EXPECT_EQ(HasName(names, "Executables"), IsSelfExtractingType(type)) << GetArchiveTypeName(type);
    }
    // Without this lower bound the test would pass with nothing checked if the lookup gave 0 for
    // every type.
    EXPECT_GE(seen, 25u);
}

// What the detector gives for real bytes carries the names a rule expects;
// the declared media type counts as one more name, without its parameters.
TEST(ContentTypeRecord, DetectedBytesGetTheirGroups) {
    // Samples with zero bytes need the explicit length, or the string would end at the first one.
    // Some literals are split because a hex escape takes in every hex digit that follows: "\x20"
    // directly before "ftyp" would swallow the f.
    const struct {
        std::string bytes;
        const char* primary;
        const char* group;
    } cases[] = {
        {"%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", "application/pdf", "Adobe Acrobat Document"},
        {std::string("ID3\x04\x00\x00\x00\x00\x00\x00\xFF\xFB\x90\x64", 14), "audio/mpeg", "Audio"},
        {std::string("\xFF\xFB\x90\x64\x00\x00\x00\x00", 8), "audio/mpeg", "Audio"},
        {std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16), "audio/wav", "Audio"},
        {std::string("\x00\x00\x00\x20" "ftypM4A \x00\x00\x00\x00", 16), "audio/mp4", "Audio"},
        {std::string("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00", 16), "video/mp4", "Video"},
        {std::string("RIFF\x24\x00\x00\x00" "AVI LIST", 16), "video/x-msvideo", "Video"},
        {std::string("\x1A\x45\xDF\xA3\x9F\x42\x86\x81", 8), "video/x-matroska", "Video"},
        {std::string("\x00\x00\x00\x18" "ftypheic\x00\x00\x00\x00", 16), "image/heic", "image/heif"},
        {"plain words\n", "text/plain", "Any"},
    };
    ContentTypeRecord record;
    for (const auto& c : cases) {
        const i32 code = DetectFileType(c.bytes.data(), c.bytes.size(), nullptr, 0);
        // The declared type differs from every expected primary name, which shows that the
        // detected type stays primary and the declared one only joins the further names.
        const DetectedContentType names = RecordOf(record, code, "text/html; charset=utf-8");
        ASSERT_NE(names.primary, nullptr) << c.primary << " code " << code;
        EXPECT_STREQ(names.primary, c.primary) << code;
        EXPECT_TRUE(HasName(names, c.group)) << c.primary;
        EXPECT_TRUE(HasName(names, "text/html")) << c.primary;
        EXPECT_FALSE(HasName(names, "text/html; charset=utf-8")) << c.primary;
        // WAV and AVI share the RIFF start, and M4A and MP4 share "ftyp", so a match on the
        // container alone could put a file in both groups.
        EXPECT_FALSE(HasName(names, "Video") && HasName(names, "Audio")) << c.primary;
    }
}

// The Office groups: compound documents as the detection refines them.
TEST(ContentTypeRecord, OfficeGroups) {
    const struct {
        i32 code;
        const char* group;
    } cases[] = {{393, "MS Word"}, {366, "MS Excel"}, {395, "MS PowerPoint"}, {399, "MS Visio"},
                 {453, "MS Office"}, {467, "MS Office"}, {435, "Executables"}, {442, "Executables"}};
    const char* const groups[] = {"MS Word", "MS Excel", "MS PowerPoint", "MS Visio"};
    ContentTypeRecord record;
    for (const auto& c : cases) {
        const DetectedContentType names = RecordOf(record, c.code);
        EXPECT_TRUE(HasName(names, c.group)) << c.code;
        for (const char* group : groups)
            EXPECT_EQ(HasName(names, group), strcmp(group, c.group) == 0) << c.code << " " << group;
        // Code 393 must have "MS Word" and "MS Office" but none of the other three groups. Code
        // 453 expects only "MS Office", so all four program groups must be absent. Code 435 is the
        // reverse case: "Executables" without "MS Office".
        const bool office = strncmp(c.group, "MS ", 3) == 0;
        EXPECT_EQ(HasName(names, "MS Office"), office) << c.code;
        EXPECT_EQ(HasName(names, "Executables"), !office) << c.code;
    }
}

// Every code the detection gives has names: the signature rows, the codes
// of the executable analysis and of the heuristics, the ZIP probes.
TEST(ContentTypeRecord, EveryDetectedCodeHasNames) {
    std::vector<i32> codes;
    // The signature codes are read from the tables, so new rows are covered by themselves. The
    // codes below are listed by hand, and one added to those analyses has to be added here too.
    for (const auto get : {GetFileTypeTableA, GetFileTypeTableB}) {
        u32 count = 0;
        const FileTypeSignature* rows = get(&count);
        for (u32 i = 0; i < count; ++i) codes.push_back(rows[i].code);
    }
    // Executables and self-extractors, compound documents, WordPerfect,
    // the binary and text heuristics, the ZIP probes.
    for (i32 code : {358, 368, 369, 370, 371, 372, 373, 434, 435, 436, 437, 438, 439, 441, 442, 443, 444, 363, 364,
                     365, 366, 367, 390, 391, 392, 393, 394, 395, 399, 400, 401, 402, 403, 407, 453, 396, 397, 398, 408,
                     362, 409, 410, 411, 412, 413, 415, 416, 417, 418, 420, 421, 422, 423, 424, 426, 427, 429, 432,
                     467, 468, 469, 470})
        codes.push_back(code);
    for (i32 code = 374; code <= 388; ++code) codes.push_back(code);
    for (i32 code : codes) {
        const FileTypeNames* names = FindFileTypeNames(code);
        ASSERT_NE(names, nullptr) << code;
        EXPECT_EQ(names->code, code);
        EXPECT_NE(names->primary, nullptr) << code;
    }
    // A code without a row gives null, not a substitute entry, so callers have to test the result.
    EXPECT_EQ(FindFileTypeNames(0), nullptr);
    EXPECT_EQ(FindFileTypeNames(328), nullptr);
}

// Nothing detected: only the declared type and "Any".
TEST(ContentTypeRecord, UndetectedContentKeepsTheDeclaredType) {
    ContentTypeRecord record;
    DetectedContentType names = RecordOf(record, 0, "application/x-custom;x=1");
    EXPECT_EQ(names.primary, nullptr);
    EXPECT_TRUE(HasName(names, "application/x-custom"));
    EXPECT_TRUE(HasName(names, "Any"));
    names = RecordOf(record, 0, "");
    // An empty declared type adds no name, which leaves "Any" alone. The count also shows that the
    // custom type set before on this record is gone.
    EXPECT_EQ(names.furtherCount, 1u);
}

}  // namespace
