#include "codecs/mime/FileType.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "streams/MemStream.h"
#include "support/CommandOutput.h"
#include "support/SampleFiles.h"

namespace {

using ByteString = std::string;
using vxtest::TempDir;

// Writes the fixtures with python3's own modules (zipfile, zlib, email) and
// Pillow or ImageMagick's convert for the JPEG when one of them is installed,
// else a JPEG shipped with an installed package (the test skips it when none).
const char kMakeFixtures[] = R"PY(
import io, os, struct, subprocess, sys, zipfile, zlib, shutil
from email.message import EmailMessage
d = sys.argv[1]
def put(name, data):
    open(os.path.join(d, name), 'wb').write(data)
def chunk(t, b):
    return struct.pack('>I', len(b)) + t + b + struct.pack('>I', zlib.crc32(t + b) & 0xffffffff)
put('png', b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 3, 2, 8, 2, 0, 0, 0)) +
    chunk(b'IDAT', zlib.compress(b'\x00' + b'\xff\x00\x00' * 3 + b'\x00' + b'\x00\xff\x00' * 3)) +
    chunk(b'IEND', b''))
put('gif', b'GIF89a' + struct.pack('<HHBBB', 1, 1, 0x80, 0, 0) + b'\xff\x00\x00\x00\x00\x00' +
    b',' + struct.pack('<HHHHB', 0, 0, 1, 1, 0) + b'\x02\x02\x44\x01\x00;')
try:
    from PIL import Image
    Image.new('RGB', (8, 8), 'red').save(os.path.join(d, 'jpeg'), 'JPEG')
except ImportError:
    if shutil.which('convert'):
        subprocess.run(['convert', '-size', '8x8', 'xc:red', 'jpeg:' + os.path.join(d, 'jpeg')],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
if not os.path.exists(os.path.join(d, 'jpeg')) or os.path.getsize(os.path.join(d, 'jpeg')) == 0:
    # Without an encoder: a JFIF file written by hand (SOI, APP0 "JFIF",
    # EOI), which is all a signature check can look at.
    put('jpeg', b'\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00'
        b'\xff\xd9')
def make_zip(entries):
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, text in entries:
            z.writestr(name, text)
    return b.getvalue()
put('zip', make_zip([('hello.txt', 'hello world\n' * 20), ('dir/b.txt', 'second')]))
put('ooxml', make_zip([('[Content_Types].xml', '<?xml version="1.0"?><Types/>'),
                       ('_rels/.rels', '<Relationships/>'), ('word/document.xml', '<w:document/>')]))
# Self-extracting ZIP: a DOS stub of 2048 bytes whose header gives a 1680-byte
# image, then a ZIP whose offsets count from the start of the file.
stub = bytearray(2048)
stub[0:2] = b'MZ'
struct.pack_into('<HH', stub, 2, 0x90, 3)
struct.pack_into('<H', stub, 24, 0x40)
struct.pack_into('<I', stub, 60, 0x80)
b = io.BytesIO()
b.write(bytes(stub))
with zipfile.ZipFile(b, 'a') as z:
    z.writestr('payload.txt', 'payload ' * 50)
sfx = bytearray(b.getvalue())
eocd = sfx.rfind(b'PK\x05\x06')
cd = struct.unpack_from('<I', sfx, eocd + 16)[0]
if sfx[cd:cd + 4] != b'PK\x01\x02':
    struct.pack_into('<I', sfx, eocd + 16, cd + len(stub))
assert zipfile.ZipFile(io.BytesIO(bytes(sfx))).read('payload.txt').startswith(b'payload')
put('sfx', bytes(sfx))
put('html', b'<!DOCTYPE html>\n<html><head><title>t</title>\n<script type="text/javascript">'
    b'document.write("hi");</script></head><body><p>text</p></body></html>\n')
m = EmailMessage()
m['From'] = 'Alice <alice@example.com>'
m['To'] = 'bob@example.com'
m['Subject'] = 'a test mail with a subject long enough to be folded by the generator, we hope so'
m['Date'] = 'Mon, 14 Dec 2026 10:00:00 +0000'
m['Message-ID'] = '<1@example.com>'
m.set_content('Hello Bob,\nthis is the body.\n')
put('mail', bytes(m))
)PY";

class FileTypeFixtures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        std::string script = dir_->path() + "/make.py";
        std::ofstream(script) << kMakeFixtures;
        std::string out;
        int rc = RunCommandOutput("python3 " + script + " " + dir_->path() + " 2>&1", &out);
        ASSERT_EQ(rc, 0) << out;
        for (const char* name : {"png", "gif", "jpeg", "zip", "ooxml", "sfx", "html", "mail"}) {
            std::ifstream f(dir_->path() + "/" + name, std::ios::binary);
            ByteString data = f ? ByteString(std::istreambuf_iterator<char>(f), {}) : ByteString();
            if (!data.empty()) files_[name] = data;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        files_.clear();
    }
    static TempDir* dir_;
    static std::map<std::string, ByteString> files_;
};
TempDir* FileTypeFixtures::dir_ = nullptr;
std::map<std::string, ByteString> FileTypeFixtures::files_;

// Classifies exactly the bytes of s from a heap block of that size, so any
// read past them is caught by the address sanitizer.
i32 DetectExact(const ByteString& s, u32 options, CMyStream* stream = nullptr) {
    std::vector<u8> copy(s.begin(), s.end());
    return DetectFileType(copy.empty() ? nullptr : copy.data(), copy.size(), stream, options);
}

TEST_F(FileTypeFixtures, RealFilesGetTheirCodes) {
    struct Case { const char* name; u32 options; i32 code; };
    const Case cases[] = {
        {"jpeg", 0, 1}, {"gif", 0, 4}, {"png", 0, 5}, {"zip", 0, 14}, {"ooxml", 0, 467},
        {"html", kFileTypeClassifyText, 426}, {"mail", kFileTypeClassifyText, 432},
        {"html", 0, 423}, {"mail", 0, 423},
    };
    for (const Case& c : cases) {
        auto it = files_.find(c.name);
        if (it == files_.end()) {
            ASSERT_STREQ(c.name, "jpeg") << "fixture missing";
            continue;  // convert is not installed
        }
        EXPECT_EQ(DetectExact(it->second, c.options), c.code) << c.name;
        MemStream stream(it->second, 0);
        EXPECT_EQ(DetectStreamFileType(&stream, c.options), c.code) << c.name << " through a stream";
    }
}

TEST_F(FileTypeFixtures, SelfExtractingZipIsFoundThroughTheStreamTail) {
    const ByteString& sfx = files_.at("sfx");
    MemStream stream(sfx, 0);
    EXPECT_EQ(DetectStreamFileType(&stream, 0), 372);
    // Without a stream only the DOS header is there: no PE header follows it.
    EXPECT_NE(DetectExact(sfx, 0), 372);
    // A central-directory offset that points past the end is no archive.
    ByteString broken = sfx;
    size_t eocd = broken.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(eocd, std::string::npos);
    std::memset(&broken[eocd + 16], 0xFF, 4);
    MemStream brokenStream(broken, 0);
    EXPECT_NE(DetectStreamFileType(&brokenStream, 0), 372);
}

TEST_F(FileTypeFixtures, TruncatedInputsStayInBounds) {
    struct Prefix { const char* name; size_t from; i32 code; };
    // From these lengths on the prefix already carries the full signature.
    const Prefix stable[] = {{"jpeg", 3, 1}, {"gif", 6, 4}, {"png", 4, 5}, {"zip", 4, 14}, {"ooxml", 48, 467}};
    for (const auto& [name, data] : files_) {
        for (size_t len = 0; len <= 64 && len <= data.size(); len++) {
            ByteString prefix = data.substr(0, len);
            for (u32 options : {0u, kFileTypeClassifyText}) {
                i32 code = DetectExact(prefix, options);
                MemStream stream(prefix, 0);
                EXPECT_EQ(DetectStreamFileType(&stream, options), code) << name << " len " << len;
                if (len < 2) {
                    EXPECT_EQ(code, 0) << name << " len " << len;
                }
                for (const Prefix& p : stable) {
                    if (name == p.name && len >= p.from) {
                        EXPECT_EQ(code, p.code) << name << " len " << len;
                    }
                }
            }
        }
    }
}

TEST(FileType, PeDllFromMingw) {
    std::string out;
    if (RunCommandOutput("command -v x86_64-w64-mingw32-gcc", &out) != 0) GTEST_SKIP() << "mingw-w64 not installed";
    TempDir dir;
    std::string src = dir.path() + "/d.c", dll = dir.path() + "/d.dll";
    std::ofstream(src) << "__declspec(dllexport) int f(int x) { return x + 1; }\n";
    ASSERT_EQ(RunCommandOutput("x86_64-w64-mingw32-gcc -shared -o " + dll + " " + src + " 2>&1", &out), 0) << out;
    std::ifstream f(dll, std::ios::binary);
    ByteString data((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(DetectExact(data, 0), 443);
    MemStream stream(data, 0);
    EXPECT_EQ(DetectStreamFileType(&stream, 0), 443);
}

// A DOS header of 128 bytes giving an image of 1680 bytes, with the new
// header at 0x80.
ByteString DosHeader(size_t size) {
    ByteString s(size, '\0');
    s[0] = 'M'; s[1] = 'Z';
    s[2] = '\x90'; s[4] = 3;
    s[24] = 0x40;
    s[60] = '\x80';
    return s;
}

void Put16(ByteString& s, size_t at, u32 v) { s[at] = static_cast<char>(v); s[at + 1] = static_cast<char>(v >> 8); }

TEST(FileType, ExecutableKinds) {
    struct Case { const char* what; const char* sig; u32 chars; u32 magic; u32 neFlags; i32 code; };
    const Case cases[] = {
        {"PE32+ DLL", "PE", 0x2022, 0x20B, 0, 443}, {"PE32+ system", "PE", 0x1022, 0x20B, 0, 444},
        {"PE32+ program", "PE", 0x0022, 0x20B, 0, 442}, {"PE32 DLL", "PE", 0x2102, 0x10B, 0, 438},
        {"PE32 system", "PE", 0x1102, 0x10B, 0, 439}, {"PE32 program", "PE", 0x0102, 0x10B, 0, 435},
        {"NE library", "NE", 0, 0, 0x8000, 441}, {"NE program", "NE", 0, 0, 0, 437},
        {"LE", "LE", 0, 0, 0, 436}, {"unknown", "XX", 0, 0, 0, 358},
    };
    for (const Case& c : cases) {
        ByteString s = DosHeader(2048);
        s[0x80] = c.sig[0]; s[0x81] = c.sig[1];
        Put16(s, 0x80 + 12, c.neFlags);
        Put16(s, 0x80 + 22, c.chars);
        Put16(s, 0x80 + 24, c.magic);
        EXPECT_EQ(DetectExact(s, 0), c.code) << c.what;
    }
    ByteString s = DosHeader(2048);
    s[24] = 0x20;
    EXPECT_EQ(DetectExact(s, 0), 434) << "old DOS program";
    s = DosHeader(2048);
    s[60] = '\xF0'; s[61] = '\x07';  // new header at 2032 >= 2048 - 24
    EXPECT_EQ(DetectExact(s, 0), 358) << "new header too close to the end";
    // The loader ignores the DOS image size: a PE whose size fields are
    // zero, or give one page, is still classified by its headers.
    for (const u32 pages : {0u, 1u}) {
        s = DosHeader(2048);
        s[4] = static_cast<char>(pages); s[2] = 0;
        s[0x80] = 'P'; s[0x81] = 'E';
        Put16(s, 0x80 + 22, 0x0102);
        Put16(s, 0x80 + 24, 0x10B);
        EXPECT_EQ(DetectExact(s, 0), 435) << pages << " pages";
    }
    s = DosHeader(2048);
    std::memcpy(&s[992], "UPX", 3);
    EXPECT_EQ(DetectExact(s, 0), 373) << "UPX";
}

TEST(FileType, SelfExtractorHeadersAfterTheImage) {
    struct Case { size_t at; const char* bytes; size_t len; i32 code; };
    const Case cases[] = {
        {1168 + 2, "\x60\xEA", 2, 368}, {1168, "Rar!", 4, 369}, {1168 + 30, "PKLI", 4, 370},
        {218, "WinZip or PKUNZIP", 17, 372},
    };
    for (const Case& c : cases) {
        ByteString s = DosHeader(4096);
        std::memcpy(&s[c.at], c.bytes, c.len);
        EXPECT_EQ(DetectExact(s, 0), c.code) << c.bytes;
    }
    // The header after the image is read from the stream when the buffer ends
    // before it.
    ByteString s = DosHeader(4096);
    std::memcpy(&s[1168], "Rar!", 4);
    MemStream stream(s, 0);
    EXPECT_EQ(DetectExact(s.substr(0, 1000), 0, &stream), 369);
    EXPECT_NE(DetectExact(s.substr(0, 1000), 0), 369);
    // "**ACE**" in the last 1024 bytes.
    s = DosHeader(8192);
    std::memcpy(&s[8192 - 100], "**ACE**", 7);
    MemStream aceStream(s, 0);
    EXPECT_EQ(DetectStreamFileType(&aceStream, 0), 371);
}

// PDF readers look for "%PDF-" in the first KiB: behind text or binary
// bytes it is found there, and not beyond.
TEST(FileType, PdfHeaderWithinTheFirstKiB) {
    struct Case { size_t lead; char fill; i32 code; };
    const Case cases[] = {{0, ' ', 30}, {201, 'a', 30}, {500, '\x01', 30}, {1019, 'a', 30}, {1020, 'a', 423}};
    for (const Case& c : cases) {
        ByteString s(c.lead, c.fill);
        s += "%PDF-1.4\n1 0 obj << >> endobj\n";
        s.resize(2000, '\n');
        EXPECT_EQ(DetectExact(s, 0), c.code) << c.lead;
    }
}

ByteString Padded(const ByteString& head, size_t size, char fill = '\0') {
    ByteString s = head;
    s.resize(size, fill);
    return s;
}

TEST(FileType, SignatureRowsAndBinaryHeuristics) {
    struct Case { const char* what; ByteString data; i32 code; };
    ByteString tar = Padded("file.txt", 512);
    std::memcpy(&tar[257], "ustar ", 6);
    ByteString ace = Padded(ByteString(7, 'x') + "**ACE**", 64);
    ByteString jet = Padded(ByteString("\x00\x01\x00\x00Standard Jet DB", 19) + ByteString(1, '\0') + "xxKKD", 64);
    ByteString jet2 = jet;
    jet2[19] = 1;
    ByteString cfb("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    ByteString excel = Padded(cfb, 1024);
    Put16(excel, 600, 2057); Put16(excel, 604, 1536); Put16(excel, 606, 6);
    ByteString word = Padded(cfb, 5000);
    word[4096] = 1;
    ByteString fits = Padded("SIMPLE  =                    T BITPIX  =                    8", 200, '\0');
    const Case cases[] = {
        {"JPEG/JFIF start gives 1", ByteString("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), 1},
        {"ACE", ace, 9},
        {"tar", tar, 11},
        {"RAR", Padded(ByteString("Rar!\x1A\x07\x00", 7), 32), 12},
        {"cabinet", Padded("MSCF", 32), 13},
        {"bzip2 block", Padded("BZh91AY&SY", 32), 76},
        {"gzip", Padded("\x1F\x8B\x08", 32), 316},
        {"UTF-16 text", Padded("\xFF\xFE" "a", 32), 429},
        {"Jet DB with KKD", jet, 397},
        {"Jet DB", jet2, 398},
        {"compound, small", Padded(cfb, 1024), 453},
        {"compound, spreadsheet record", excel, 366},
        {"compound, word-like sizes", word, 393},
        {"compound, 5F C0 91 E3", Padded(ByteString("\x5F\xC0\x91\xE3\xA1\xB1\x1A\xE1", 8), 64), 395},
        {"compound, gaVT", [&] { ByteString s = Padded(cfb, 1200); std::memcpy(&s[1105], "gaVT", 4); return s; }(), 407},
        {"WordPerfect type 1", Padded(ByteString("\xFF\x57\x50\x43\0\0\0\0\0\x01", 10), 64), 375},
        {"WordPerfect type 25", Padded(ByteString("\xFF\x57\x50\x43\0\0\0\0\0\x19", 10), 64), 387},
        {"WordPerfect other", Padded(ByteString("\xFF\x57\x50\x43\0\0\0\0\0\x63", 10), 64), 374},
        {"LAME", Padded(ByteString("\0\0\0LAME3.99", 11), 64), 362},
        {"FITS", fits, 409},
        {"table B FF FF", Padded("\xFF\xFF", 64), 359},
        {"table B masked ARC", Padded("\x1A\x09", 64), 332},
        {"nothing", ByteString(64, '\0'), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(DetectExact(c.data, 0), c.code) << c.what;
}

TEST(FileType, TextHeuristics) {
    struct Case { const char* what; const char* text; i32 code; };
    const Case cases[] = {
        {"shell script", "#!/bin/sh\necho hi\n", 422},
        {"mail after a non-keyword header", "Return-Path: <a@b>\nReceived: from x\n\tby y\nSubject: hi\n\nbody\n", 432},
        {"one header is not a mail", "Subject: hi\n\nDate: later\n", 423},
        {"script before html", "<html><body><SCRIPT language=\"VBScript\">x</SCRIPT></body></html>", 427},
        {"html", "<HTML><body>hello</body></html>", 421},
        {"jnlp", "<?xml?><jnlp spec=\"1.0\"></jnlp>", 420},
        {"asp", "<% Response.Write 1 %>", 411},
        {"binhex", "(This file must be converted with BinHex 4.0)\n:abc", 410},
        {"batch", "@echo off\nif errorlevel 1 goto x\n", 412},
        {"pgp signature", "-----BEGIN PGP SIGNATURE-----\nabc\n-----END PGP SIGNATURE-----\n", 413},
        {"menu", ">NAME a\n>MENU b\n>COMMAND c\n", 415},
        {"crl", "-----BEGIN X509 CRL-----\nabc\n-----END X509 CRL-----\n", 416},
        {"rsa key", "-----BEGIN RSA PRIVATE KEY-----\nabc\n", 417},
        {"table words", "TABLE a\nDATA b\nVECTORS c\nTUPLES d\n", 418},
        {"plain", "just some words\n", 423},
        {"not plain", "caf\x99 au lait\n", 424},
    };
    for (const Case& c : cases) EXPECT_EQ(DetectExact(c.text, kFileTypeClassifyText), c.code) << c.what;
    EXPECT_EQ(DetectExact("#!/bin/sh\n", 0), 423);
    EXPECT_EQ(DetectExact("x", kFileTypeClassifyText), 0);
}

// Text of n bytes of 'a' with count copies of byte spread evenly over it.
ByteString Sprinkled(size_t n, char byte, size_t count) {
    ByteString s(n, 'a');
    for (size_t i = 0; i < count; i++) s[i * n / count] = byte;
    return s;
}

// Binary filler (0x01) of n bytes with word written at each of the offsets.
ByteString BinaryWith(size_t n, std::initializer_list<std::pair<size_t, const char*>> words) {
    ByteString s(n, '\x01');
    for (const auto& [at, word] : words) std::memcpy(&s[at], word, std::strlen(word));
    return s;
}

TEST(FileType, BinaryOrTextAtTheThreshold) {
    // 1000 bytes: binary once the unprintable weight passes 100; a zero
    // byte weighs 1000 / 40 + 1 = 26; 0x8E, 0x99 and 0x9A weigh nothing but
    // make the text not plain; 0xE0-0xFF count as unprintable.
    struct Case { const char* what; ByteString data; i32 code; };
    const Case cases[] = {
        {"100 unprintable bytes stay text", Sprinkled(1000, '\x01', 100), 423},
        {"101 unprintable bytes make it binary", Sprinkled(1000, '\x01', 101), 0},
        {"101 bytes from 0xE0 up make it binary", Sprinkled(1000, '\xE5', 101), 0},
        {"3 zero bytes stay text", Sprinkled(1000, '\0', 3), 423},
        {"4 zero bytes make it binary", Sprinkled(1000, '\0', 4), 0},
        {"101 unprintable bytes all in the last block", ByteString(899, 'a') + ByteString(101, '\x02'), 0},
        {"not-plain bytes weigh nothing", Sprinkled(1000, '\x8E', 500), 424},
        {"a not-plain byte in the last block", ByteString(999, 'a') + "\x9A", 424},
    };
    for (const Case& c : cases) EXPECT_EQ(DetectExact(c.data, 0), c.code) << c.what;
}

TEST(FileType, WordCountsOfTheBinaryAndTextHeuristics) {
    // Every occurrence counts, and a word counts when it begins below
    // min(n - 10, 4096) (binary) or min(n - 8, 4096) (text).
    struct Case { const char* what; ByteString data; u32 options; i32 code; };
    const Case cases[] = {
        {"three cell words", BinaryWith(8192, {{100, "ncells"}, {200, "cellwidth"}, {300, "cellheight"}}), 0, 408},
        {"one cell word three times", BinaryWith(8192, {{10, "ncellsncells"}, {5000 - 4096, "ncells"}}), 0, 408},
        {"last word begins at 4095", BinaryWith(8192, {{0, "ncells"}, {50, "ncells"}, {4095, "cellheight"}}), 0, 408},
        {"last word begins at 4096", BinaryWith(8192, {{0, "ncells"}, {50, "ncells"}, {4096, "cellheight"}}), 0, 0},
        {"last word begins at n - 10", BinaryWith(3000, {{0, "ncells"}, {50, "ncells"}, {2990, "cellheight"}}), 0, 0},
        {"last word begins at n - 11", BinaryWith(3000, {{0, "ncells"}, {50, "ncells"}, {2989, "cellwidth"}}), 0, 408},
        {"table words in any case", "table vectors\ntuples data\n\n\n\n\n\n\n\n\n", kFileTypeClassifyText, 418},
        {"a table word twice", "TABLE DATA DATA VECTORS\n\n\n\n\n\n\n\n\n", kFileTypeClassifyText, 418},
        {"three table words", "TABLE DATA VECTORS\n\n\n\n\n\n\n\n\n", kFileTypeClassifyText, 423},
    };
    for (const Case& c : cases) EXPECT_EQ(DetectExact(c.data, c.options), c.code) << c.what;
}

TEST(FileType, TheFitsWordsOfBinaryContentMatchInAnyCase) {
    // "SIMPLE" and "BITPIX" anywhere in the upper-cased window: any case of
    // each letter, up to the window's last byte; 0xF3 and 0xE5 upper-case
    // to 0xD3 and 0xC5, not to "S" and "E". Filler bytes 0x01 keep the
    // content binary.
    struct Case { const char* what; ByteString data; i32 code; };
    const Case cases[] = {
        {"upper case", BinaryWith(8192, {{100, "SIMPLE"}, {300, "BITPIX"}}), 409},
        {"mixed case", BinaryWith(8192, {{100, "sImPlE"}, {300, "bitpix"}}), 409},
        {"the other case's candidates first", BinaryWith(8192, {{10, "ssSsIMPL"}, {20, "Simpl"}, {30, "sIMPLE"},
                                                                {300, "bBbBITPIX"}}), 409},
        {"a near miss of each case before the word", BinaryWith(8192, {{10, "SIMPLx"}, {20, "simplx"}, {30, "Simple"},
                                                                       {300, "BITPIX"}}), 409},
        {"BITPIX ends at the window's last byte", BinaryWith(20000, {{100, "SIMPLE"}, {16378, "BITPIX"}}), 409},
        {"BITPIX cut by the window's end", BinaryWith(20000, {{100, "SIMPLE"}, {16379, "BITPIX"}}), 0},
        {"BITPIX alone", BinaryWith(8192, {{300, "BITPIX"}}), 0},
        {"0xF3 is no S", BinaryWith(8192, {{100, "\xF3IMPLE"}, {300, "BITPIX"}}), 0},
        {"0xE5 is no E", BinaryWith(8192, {{100, "SIMPL\xE5"}, {300, "BITPIX"}}), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(DetectExact(c.data, 0), c.code) << c.what;
}

TEST(FileType, OnlyTheFirst16384BytesCount) {
    ByteString s(16384, 'a');
    s += ByteString(4096, '\0');
    EXPECT_EQ(DetectExact(s, 0), 423);
    s.resize(16379);
    s += ByteString(4096, '\0');
    EXPECT_EQ(DetectExact(s, 0), 0) << "five zero bytes inside the window make it binary";
}

}  // namespace
