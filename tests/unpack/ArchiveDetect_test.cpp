// Type detection: signatures written by hand for the formats no tool here
// writes, real files from gzip, bzip2, 7z, tar and python's zipfile for the
// rest, and a minimal PE image with archives in its overlay.
#include "unpack/frame/ArchiveDetect.h"

#include <gtest/gtest.h>

#include <cstring>

#include "UnpackTestSupport.h"
#include "unpack/frame/TarHeaderCheck.h"

namespace {

using namespace unpacktest;

// Cuts or pads start to exactly size bytes, so a signature is followed by filler rather than by
// the end of the stream. A plain literal converts to Bytes only up to its first NUL; a start that
// needs zero bytes inside has to be passed as Bytes(pointer, length), as the rar and lbr cases do.
Bytes Head(const Bytes& start, size_t size = 600, char fill = '\0') {
    Bytes b = start;
    b.resize(size, fill);
    return b;
}

// Runs the detector on a fresh stream over content. With name left null only the bytes can decide,
// which is how the tool-made files are checked without help from their extensions.
u32 Detect(const Bytes& content, const wchar_t* name = nullptr) {
    MemArchive m(content);
    return GetArchiveType(&m.stream, name, true);
}

TEST(ArchiveDetect, SignaturesAndHeads) {
    Bytes sis = Head("");
    // The marker sits at offset 4 and contains NULs, so it is copied by length into a zeroed head;
    // a string conversion would stop after the first byte.
    memcpy(&sis[4], "\x6D\x00\x00\x10\x19\x04\x00\x10", 8);
    Bytes zoo = Head("ZOO 2.10 Archive.");
    // The text alone is 17 bytes long; Head has filled the gap with zeros, and the binary marker
    // goes to bytes 20 to 23.
    memcpy(&zoo[20], "\xDC\xA7\xC4\xFD", 4);
    Bytes ace = Head(Bytes(7, 'x') + "**ACE**");
    // A bare end-of-central-directory record: 4 signature bytes and 18 zeros make 22 bytes, with
    // every count zero. It serves alone as the empty ZIP and behind 3000 random bytes as a ZIP
    // with data in front.
    Bytes eocd = Bytes("PK\x05\x06", 4) + Bytes(18, '\0');
    struct Case {
        const char* name;
        Bytes content;
        const wchar_t* file;
        // 0 stands for nothing recognised. The name is only a fallback: 100 bytes of 'z' called
        // backup.tar give 12, while an MZ start called x.tar gives 0, and so do 7 bytes with a ZIP
        // signature called a.tar.
        u32 type;
    } cases[] = {
        {"7 bytes", "PK\x03\x04xyz", L"a.tar", 0},
        {"bzip2 empty stream", Head("BZh9\x17\x72\x45\x38"), nullptr, 23},
        {"bzip2 digit 0", Head("BZh0\x17\x72\x45\x38"), nullptr, 0},
        {"7z", Head("\x37\x7A\xBC\xAF\x27\x1C\x00\x04"), nullptr, 28},
        {"7z bit 0 of byte 5", Head("\x37\x7A\xBC\xAF\x27\x1D\x00\x04"), nullptr, 28},
        {"rar", Head(Bytes("Rar!\x1A\x07\x00", 7)), nullptr, 20},
        {"rar 1A 07 01", Head("Rar!\x1A\x07\x01"), nullptr, 0},
        {"old rar", Head("\x52\x45\x7E\x5E"), nullptr, 20},
        {"UniquE!", Head("UniquE!"), nullptr, 20},
        {"cabinet", Head("MSCF"), nullptr, 15},
        {"tnef", Head("\x78\x9F\x3E\x22"), nullptr, 22},
        {"elltech", Head("ETCP"), nullptr, 2},
        {"inner media", Head("PK\x01\x02"), nullptr, 4},
        {"pk multi-volume", Head("PK\x07\x08"), nullptr, 3},
        {"PK00", Head("PK00PK\x03\x04"), nullptr, 1},
        {"empty zip", eocd, nullptr, 1},
        {"lbr", Head(Bytes("\x00   ", 4)), nullptr, 17},
        {"arj", Head("\x60\xEA"), nullptr, 7},
        {"squeezed", Head("\x76\xFF"), nullptr, 19},
        {"gzip", Head("\x1F\x8B\x08"), nullptr, 13},
        {"ace", ace, nullptr, 24},
        {"sis", sis, nullptr, 30},
        {"arc", Head("\x1A\x08\x01"), nullptr, 10},
        {"lha", Head("xx-lh5-"), nullptr, 5},
        {"compress", Head("\x1F\x9D\x90"), nullptr, 16},
        {"zoo", zoo, nullptr, 9},
        {"mz without archive", Head("MZ", 3000, 'a'), L"x.tar", 0},
        {"dwc trailer", Head("data", 600, 'q') + "DWC", nullptr, 18},
        {"zip with data in front", RandomBytes(3000, 1) + eocd, nullptr, 1},
        {".TAZ name", Head("", 100, 'z'), L"old.TAZ", 16},
        {".tar name", Head("", 100, 'z'), L"backup.tar", 12},
        {"no name, nothing known", Head("", 100, 'z'), nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Detect(c.content, c.file), c.type) << c.name;
}

TEST(ArchiveDetect, FilesMadeByTools) {
    vxtest::TempDir tmp;
    std::string d = tmp.path();
    WriteFile(d + "/f.txt", TextBytes(3000, 2));
    // The commands are chained with &&, so one missing tool fails the assertion here instead of
    // leaving the loop below to read files that were never made. The -c options keep f.txt in
    // place for the commands that follow.
    ASSERT_EQ(Shell("cd " + d + " && gzip -c f.txt > f.gz && bzip2 -c f.txt > f.bz2 && 7z a f.7z f.txt && "
                    "tar --format=gnu -cf gnu.tar f.txt && tar --format=v7 -cf v7.tar f.txt && zip -q f.zip f.txt"),
              0);
    struct Case {
        const char* file;
        u32 type;
    } cases[] = {{"f.gz", 13}, {"f.bz2", 23}, {"f.7z", 28}, {"gnu.tar", 12}, {"v7.tar", 12}, {"f.zip", 1}};
    for (const Case& c : cases) EXPECT_EQ(Detect(ReadFile(d + "/" + c.file)), c.type) << c.file;
    // Without the "ustar" magic the checksum decides: one changed byte fails it.
    Bytes v7 = ReadFile(d + "/v7.tar");
    // Precondition for the checks below: with the magic present, the v7 result above would not
    // show that the checksum was used.
    ASSERT_EQ(v7.find("ustar"), Bytes::npos);
    EXPECT_TRUE(TarHeaderChecksumOk(reinterpret_cast<const u8*>(v7.data())));
    // Byte 0 is the first letter of the member name, so 'f' becomes 'g'. The sum over the header
    // grows by one while the stored checksum stays as it was.
    v7[0] = char(v7[0] + 1);
    EXPECT_FALSE(TarHeaderChecksumOk(reinterpret_cast<const u8*>(v7.data())));
}

TEST(ArchiveDetect, TarOctalField) {
    struct Case {
        // Fields may contain NULs, so a failure message prints only the part before the first one.
        // Eight digits without a terminator are accepted, 77777777 giving 16777215; eight blanks
        // are refused, yet blanks with a NUL among them count as 0.
        const char* field;  // 8 bytes
        bool ok;
        u32 value;
    } cases[] = {
        {"0012345\0", true, 012345}, {"\0 000017 ", true, 017},  {"   755 \0", true, 0755},
        {"\0\0\0\0\0\0\0\0", true, 0}, {"  \0     ", true, 0},    {"12x4567\0", false, 0},
        {"        ", false, 0},      {"77777777", true, 077777777}, {"9       ", false, 0},
    };
    for (const Case& c : cases) {
        // Starts at 1 so that the cases expecting 0 prove the parser stored a result instead of
        // leaving the variable alone.
        u32 value = 1;
        EXPECT_EQ(TarParseOctal8(reinterpret_cast<const u8*>(c.field), &value), c.ok) << c.field;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.field;
        }
    }
}

// Names of the container probes, written by python's zipfile.
const char* kContainers = R"(
import sys, zipfile
sets = {
  'ooxml': ['[Content_Types].xml', '_rels/.rels', 'docProps/app.xml', 'docProps/core.xml', 'word/document.xml'],
  'odf': ['mimetype', 'META-INF/manifest.xml', 'content.xml', 'meta.xml', 'styles.xml'],
  'pair': ['META-INF/manifest.xml', 'description.xml'],
  'apk': ['AndroidManifest.xml', 'classes.dex', 'resources.arsc', 'res/x.png'],
  'plain': ['readme.txt', 'docProps/app.xml'],
}
for name, members in sets.items():
    with zipfile.ZipFile(sys.argv[1] + '/' + name + '.zip', 'w') as z:
        for m in members:
            z.writestr(m, b'x')
with zipfile.ZipFile(sys.argv[1] + '/office-first.zip', 'w') as z:
    i = zipfile.ZipInfo('[Content_Types].xml')
    i.extra = b'\xfe\xca' + (516).to_bytes(2, 'little') + bytes(516)
    z.writestr(i, b'<Types/>')
)";

TEST(ArchiveDetect, ZipContainerFileTypes) {
    vxtest::TempDir tmp;
    ASSERT_EQ(RunPython(tmp.path(), kContainers, tmp.path()), 0);
    struct Case {
        const char* file;
        // These codes are a different set from the archive types: a plain ZIP is 14 here and 1
        // there. The member names decide: docProps/app.xml beside readme.txt stays 14, while
        // '[Content_Types].xml' with its FE CA extra field is enough for 467 as the only entry.
        u32 fileType;
    } cases[] = {{"ooxml.zip", 467}, {"odf.zip", 469}, {"pair.zip", 470},
                 {"apk.zip", 468},   {"plain.zip", 14}, {"office-first.zip", 467}};
    for (const Case& c : cases) {
        MemArchive m(ReadFile(tmp.path() + "/" + c.file));
        // Starts the probe away from offset 0; the answer must not depend on where the caller left
        // the stream.
        m.stream.Seek(5, 0);
        EXPECT_EQ(GetArchiveFileType(&m.stream, true), c.fileType) << c.file;
    }
    MemArchive odf(ReadFile(tmp.path() + "/odf.zip"));
    odf.stream.Seek(17, 0);
    EXPECT_TRUE(IsOpenDocumentZip(&odf.stream));
    EXPECT_FALSE(IsOfficeOpenXmlZip(&odf.stream));
    // Seek(0, 1) moves nothing and returns the current position, so this checks both probes above
    // at once.
    EXPECT_EQ(odf.stream.Seek(0, 1), 17u) << "the probes keep the position";
    MemArchive gz(Head("\x1F\x8B\x08"));
    EXPECT_EQ(GetArchiveFileType(&gz.stream, true), 316u);
    MemArchive none(Head("nothing"));
    EXPECT_EQ(GetArchiveFileType(&none.stream, true), 0u);
    // An empty ZIP is shorter than one central header: the probes must
    // not do size arithmetic on it.
    MemArchive empty(Bytes("PK\x05\x06", 4) + Bytes(18, '\0'));
    // The record is 22 bytes and a central header 46, so an unsigned 22 - 46 would wrap to a huge
    // length. The answer falls back to the plain ZIP code.
    EXPECT_EQ(GetArchiveFileType(&empty.stream, true), 14u);
}

// A minimal PE image: MZ stub, PE header at 64, one code section whose raw
// data ends at 1024, then the overlay.
Bytes PeImage(size_t size) {
    // Everything not set below stays zero. size must be at least 128, the end of the section
    // header (88 + 40), and above 1024 for an overlay to exist.
    Bytes b(size, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    // The DOS header keeps the offset of the PE header at byte 60.
    b[60] = 64;
    memcpy(&b[64], "PE\0\0", 4);
    b[64 + 6] = 1;  // one section, no optional header
    // The section table follows the 4-byte signature and the 20-byte file header directly, because
    // the optional header size is left at 0.
    size_t section = 64 + 24;
    // Raw size is a little-endian field at +16 and raw offset one at +20. Setting the second byte
    // of each to 2 gives 2 * 256 = 512, so the section covers 512 to 1024.
    b[section + 17] = 2;  // raw size 512
    b[section + 21] = 2;  // raw offset 512
    memcpy(&b[section + 36], "\x20\x00\x00\x60", 4);
    return b;
}

TEST(ArchiveDetect, SelfExtractorsInsidePeImages) {
    Bytes cab = PeImage(6000);
    Bytes header(36, '\0');
    memcpy(&header[0], "MSCF", 4);
    // With the header placed at 2000, this size puts the expected end at 2200.
    header[8] = char(200);  // cabinet size
    // 36 header bytes plus one 8-byte folder entry give 44, the first place the file entries can
    // start.
    header[16] = 44;        // file entries offset
    header[24] = 3;
    header[25] = 1;
    header[26] = 1;  // one folder
    header[28] = 1;  // one file
    // Replaces as many bytes as it inserts, so the image stays 6000 bytes long and the offsets
    // hold.
    cab.replace(2000, 36, header);
    Bytes rar = PeImage(6000);
    rar.replace(1500, 7, Bytes("Rar!\x1A\x07\x00", 7));
    Bytes sevenZip = PeImage(6000);
    sevenZip.replace(1600, 6, "\x37\x7A\xBC\xAF\x27\x1C");
    Bytes broken = cab;
    broken[2000 + 34] = 11;  // a cabinet index above 10 is no cabinet
    struct Case {
        const char* name;
        Bytes content;
        u32 type;
        // Only the cabinet case expects an end, taken from its size field; 0 means that none was
        // reported.
        u64 start, end;
    } cases[] = {
        {"cabinet in the overlay", cab, 27, 2000, 2200},
        {"rar after the sections", rar, 21, 1500, 0},
        {"7z after the sections", sevenZip, 29, 1600, 0},
        {"invalid cabinet header", broken, 0, 0, 0},
    };
    for (const Case& c : cases) {
        MemArchive m(c.content);
        u64 start = 0, end = 0, zipData = 0;
        EXPECT_EQ(DetectArchiveType(&m.stream, nullptr, true, &start, &end, &zipData, nullptr), c.type) << c.name;
        EXPECT_EQ(start, c.start) << c.name;
        EXPECT_EQ(end, c.end) << c.name;
    }
}

}  // namespace
