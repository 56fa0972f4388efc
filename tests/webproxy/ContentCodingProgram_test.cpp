// The shipped service program scanning response bodies with content codings,
// in a network namespace with the python origin beside it: EICAR coded as
// gzip, x-gzip, deflate (zlib-wrapped and raw), br, chains of them, and a
// zip holding EICAR sent deflate-coded are all refused, their clean twins
// arrive as sent and decode byte for byte in curl --compressed; a coding the
// gateway cannot undo is refused not scanned (the factory policy), and the
// origin is asked only for codings the gateway undoes.

#include <brotli/encode.h>

#include "ProxyWithOrigin.h"
#include "support/CommandOutput.h"

namespace {

std::string Brotli(const std::string& input) {
    size_t size = BrotliEncoderMaxCompressedSize(input.size());
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                                      reinterpret_cast<const uint8_t*>(input.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// python3 codes the file at path in place: expression over data.
void PythonCode(const fs::path& path, const std::string& expression) {
    std::string out;
    ASSERT_EQ(RunCommandOutput("python3 -c \"import sys, zlib, gzip, io, zipfile\n"
                               "data = open(sys.argv[1], 'rb').read()\n"
                               "open(sys.argv[1], 'wb').write(" +
                                   expression + ")\" '" + path.string() + "'",
                               &out),
              0)
        << expression;
}

struct Coding {
    const char* name;      // of the file and the test row
    const char* codings;   // Content-Encoding ("+" for ", ")
    const char* python;    // how python3 codes data; null: br
};

const Coding kCodings[] = {
    {"gzip", "gzip", "gzip.compress(data)"},
    {"xgzip", "x-gzip", "gzip.compress(data)"},
    {"zlib", "deflate", "zlib.compress(data)"},
    {"raw", "deflate", "(lambda c: c.compress(data) + c.flush())(zlib.compressobj(9, zlib.DEFLATED, -15))"},
    {"br", "br", nullptr},
    {"gzipdeflate", "gzip+deflate", "zlib.compress(gzip.compress(data))"},
    {"identitygzip", "identity+gzip", "gzip.compress(data)"},
};

// Writes files/NAME-KIND coded, from the plain body.
void AddCoded(ProxyWithOrigin& proxy, const std::string& kind, const std::string& plain) {
    for (const Coding& c : kCodings) {
        const fs::path path = proxy.files / (std::string(c.name) + "-" + kind);
        if (c.python == nullptr) {
            proxy.AddFile(path.filename().string(), Brotli(plain));
        } else {
            proxy.AddFile(path.filename().string(), plain);
            PythonCode(path, c.python);
        }
    }
}

// A zip (stored members, made by zip(1)) of the files {name, data}.
std::string ZipOf(const fs::path& work, const std::string& zipName,
                  const std::vector<std::pair<std::string, std::string>>& files) {
    std::string names;
    for (const auto& [name, data] : files) {
        InstallTree::WriteText(work / name, data);
        names += " '" + name + "'";
    }
    const fs::path zip = work / zipName;
    std::string out;
    EXPECT_EQ(RunCommandOutput("cd '" + work.string() + "' && rm -f '" + zip.string() + "' && zip -q -0 '" +
                                   zip.string() + "'" + names,
                               &out),
              0);
    return ReadFile(zip);
}

void CheckRows(ProxyWithOrigin& proxy, const std::string& kind, const std::string& plain, bool infected) {
    const fs::path got = proxy.tree.dir.path / "got";
    for (const Coding& c : kCodings) {
        const std::string file = std::string(c.name) + "-" + kind;
        const std::string url = proxy.Url("/coded/" + std::string(c.codings) + "/" + file);
        fs::remove(got);
        const auto [status, unused] = proxy.Curl({"--compressed", "-o", got.string(), url});
        const std::string body = ReadFile(got);
        if (infected) {
            // The infected page; or a transfer cut before its end once the
            // verdict came after the first bytes (curl: 18, 23 or 61 for
            // a stream that stops inside).
            EXPECT_TRUE(body.find("EICAR-Test-File") != std::string::npos || (status != 0 && body != plain))
                << file << ": curl " << status << "\n" << body.substr(0, 300);
            EXPECT_NE(body, plain) << file;
            EXPECT_EQ(body.find(kEicar), std::string::npos) << file;
        } else {
            EXPECT_EQ(status, 0) << file;
            EXPECT_TRUE(body == plain) << file << ": " << body.size() << " bytes of " << plain.size();
            // Undecoded, the bytes are the origin's own.
            fs::remove(got);
            EXPECT_EQ(proxy.Curl({"-o", got.string(), url}).first, 0) << file;
            EXPECT_EQ(Sha256(got), Sha256(proxy.files / file)) << file;
        }
    }
}

TEST(ContentCodingProgram, CodedBodiesAreScannedAsTheClientDecodesThem) {
    ProxyWithOrigin proxy("");
    const fs::path work = proxy.tree.dir.path / "make";
    fs::create_directories(work);
    std::string clean;
    for (int i = 0; i < 200; i++) clean += "line " + std::to_string(i) + " of a clean page\n";
    // Past the 64 KiB held back and the memory spool: random bytes that
    // do not compress, so that the coded body is as long. In the big zip
    // EICAR comes last, within the bytes held back until the verdict.
    const std::string bulk = Content(400000, "", 11);
    const std::string zip = ZipOf(work, "small.zip", {{"eicar.com", kEicar}});
    const std::string bigZip = ZipOf(work, "big.zip", {{"bulk.bin", bulk}, {"eicar.com", kEicar}});
    const std::string bigClean = ZipOf(work, "bigclean.zip", {{"notes.txt", clean}, {"bulk.bin", bulk}});
    AddCoded(proxy, "eicar", kEicar);
    AddCoded(proxy, "clean", clean);
    AddCoded(proxy, "zip", zip);
    AddCoded(proxy, "bigzip", bigZip);
    AddCoded(proxy, "bigclean", bigClean);
    proxy.AddFile("zstd-eicar", kEicar);
    proxy.AddFile("zstd-clean", clean);
    proxy.Start();

    CheckRows(proxy, "eicar", kEicar, true);
    CheckRows(proxy, "zip", zip, true);
    CheckRows(proxy, "clean", clean, false);
    CheckRows(proxy, "bigclean", bigClean, false);
    CheckRows(proxy, "bigzip", bigZip, true);

    // A coding the gateway cannot undo is not scanned: refused, clean or not.
    for (const char* file : {"zstd-eicar", "zstd-clean"}) {
        const auto [status, page] = proxy.Curl({proxy.Url(std::string("/coded/zstd/") + file)});
        EXPECT_EQ(status, 0) << file;
        EXPECT_NE(page.find("Unscannable content coding zstd"), std::string::npos) << file << "\n" << page;
    }
    // The origin hears only the codings the gateway undoes.
    EXPECT_EQ(proxy.Curl({"-H", "Accept-Encoding: zstd, br;q=0.9, *, gzip", proxy.Url("/acceptenc")}).second,
              "br;q=0.9, gzip");
    EXPECT_EQ(proxy.Curl({"-H", "Accept-Encoding: zstd", proxy.Url("/acceptenc")}).second, "identity");
    EXPECT_EQ(proxy.Curl({proxy.Url("/acceptenc")}).second, "-");
    proxy.Stop();
    EXPECT_NE(proxy.ProxyLog().find("Content coding 'zstd'"), std::string::npos);
}


std::string PercentEncoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Content codings written in the other ways clients still take them (case,
// blanks, a blank before the colon, two header lines, a list naming a coding
// twice, identity first), gzip members with header fields or in a row, a
// zlib stream damaged after its data, a chunked coded body and an empty
// value: EICAR under each is refused. Codings the gateway cannot undo
// (x-deflate, compress) are refused as not scanned. Before, a blank before
// the colon left the body unscanned while clients that tolerate it decoded
// it.
TEST(ContentCodingProgram, OtherSpellingsAndShapesOfCodings) {
    ProxyWithOrigin proxy("");
    // deflate rather than gzip where either shows the point: the engine
    // may look into a gzip file of its own accord.
    const char* const kZlib = "zlib.compress(data)";
    const char* const kTwice = "zlib.compress(zlib.compress(data))";
    struct Row {
        const char* name;
        const char* lines;   // the response's header lines about the body
        const char* python;  // how python3 codes data; null: as it is
        const char* page;    // what the client's page says
    } rows[] = {
        {"blankcolon", "Content-Encoding : deflate", kZlib, "EICAR-Test-File"},
        {"upper", "Content-Encoding: DEFLATE", kZlib, "EICAR-Test-File"},
        {"tabs", "Content-Encoding:\t deflate \t", kZlib, "EICAR-Test-File"},
        {"twice", "Content-Encoding: deflate,deflate", kTwice, "EICAR-Test-File"},
        {"twolines", "Content-Encoding: deflate\r\nContent-Encoding: deflate", kTwice, "EICAR-Test-File"},
        {"identityfirst", "Content-Encoding: identity, deflate", kZlib, "EICAR-Test-File"},
        {"fields", "Content-Encoding: gzip",
         "(lambda h: h + (zlib.crc32(h) & 0xffff).to_bytes(2, 'little') + (lambda c: c.compress(data) + "
         "c.flush())(zlib.compressobj(9, zlib.DEFLATED, -15)) + zlib.crc32(data).to_bytes(4, 'little') + "
         "len(data).to_bytes(4, 'little'))(b'\\x1f\\x8b\\x08\\x1e\\0\\0\\0\\0\\0\\xff\\x04\\0ab\\0\\0name.com\\0a "
         "comment\\0')",
         "EICAR-Test-File"},
        // EICAR split over two members: only both decoded show it.
        {"members", "Content-Encoding: gzip", "gzip.compress(data[:30]) + gzip.compress(data[30:])",
         "EICAR-Test-File"},
        {"damagedend", "Content-Encoding: deflate", "zlib.compress(data)[:-2] + b'XX'", "EICAR-Test-File"},
        {"chunked", "Transfer-Encoding: chunked\r\nContent-Encoding: deflate", kZlib, "EICAR-Test-File"},
        {"empty", "Content-Encoding:", nullptr, "EICAR-Test-File"},
        {"xdeflate", "Content-Encoding: x-deflate", "zlib.compress(data)", "Unscannable content coding x-deflate"},
        {"compress", "Content-Encoding: compress", nullptr, "Unscannable content coding compress"},
        {"xcompress", "Content-Encoding: x-compress", nullptr, "Unscannable content coding x-compress"},
    };
    for (const Row& row : rows) {
        proxy.AddFile(row.name, kEicar);
        if (row.python != nullptr) PythonCode(proxy.files / row.name, row.python);
    }
    proxy.Start();
    const fs::path got = proxy.tree.dir.path / "got";
    for (const Row& row : rows) {
        fs::remove(got);
        const std::string url = proxy.Url(std::string("/rawhead/") + row.name + "?" + PercentEncoded(row.lines));
        const int status = proxy.Curl({"-o", got.string(), url}).first;
        const std::string page = ReadFile(got);
        EXPECT_EQ(status, 0) << row.name;
        EXPECT_NE(page.find(row.page), std::string::npos) << row.name << "\n" << page.substr(0, 300);
        EXPECT_NE(page, ReadFile(proxy.files / row.name)) << row.name;
    }
}

// A range (206) of a coded body does not decode on its own: it is not
// scanned, and the factory policy refuses it, EICAR or clean. A range of
// a body sent as it is stays scanned as any body. Before, a coded range was
// scanned undecoded and EICAR under deflate went through.
TEST(ContentCodingProgram, RangesOfCodedBodiesAreNotScanned) {
    ProxyWithOrigin proxy("");
    std::string clean;
    for (int i = 0; i < 200; i++) clean += "line " + std::to_string(i) + " of a clean page\n";
    struct Row {
        const char* name;
        const std::string plain;
        const char* lines;   // the 206 answer's header lines about the body
        const char* python;  // how python3 codes data; null: as it is
        const char* page;    // what the client's page says
    } rows[] = {
        {"partdeflate", kEicar, "Content-Range: bytes 0-99/100\r\nContent-Encoding: deflate", "zlib.compress(data)",
         "Unscannable content coding deflate"},
        {"partgzip", kEicar, "Content-Range: bytes 0-99/100\r\nContent-Encoding: gzip", "gzip.compress(data)",
         "Unscannable content coding gzip"},
        {"partclean", clean, "Content-Range: bytes 0-99/100\r\nContent-Encoding: deflate", "zlib.compress(data)",
         "Unscannable content coding deflate"},
        {"partidentity", kEicar, "Content-Range: bytes 0-67/68", nullptr, "EICAR-Test-File"},
    };
    for (const Row& row : rows) {
        proxy.AddFile(row.name, row.plain);
        if (row.python != nullptr) PythonCode(proxy.files / row.name, row.python);
    }
    proxy.Start();
    const fs::path got = proxy.tree.dir.path / "got";
    for (const Row& row : rows) {
        fs::remove(got);
        const std::string url = proxy.Url(std::string("/rawpart/") + row.name + "?" + PercentEncoded(row.lines));
        const int status = proxy.Curl({"-o", got.string(), url}).first;
        const std::string page = ReadFile(got);
        EXPECT_EQ(status, 0) << row.name;
        EXPECT_NE(page.find(row.page), std::string::npos) << row.name << "\n" << page.substr(0, 300);
        EXPECT_NE(page, ReadFile(proxy.files / row.name)) << row.name;
    }
    proxy.Stop();
    EXPECT_NE(proxy.ProxyLog().find("is a range of coded content, refused not scanned"), std::string::npos)
        << proxy.ProxyLog();
}

// Bodies whose decoding the scan cannot follow whole: raw deflate whose
// first bytes pass for a zlib header (curl --compressed, urllib3 and
// browsers read it again as raw deflate after the zlib reading fails); a
// zip that decodes (deflate over deflate, 1 KiB sent) past the 512 MiB the
// scan keeps, EICAR at its end; EICAR sent as it is under a coding's name;
// a clean gzip member followed by EICAR. The first is scanned as clients
// decode it, EICAR under a coding's name as it is sent (nothing decodes
// it), the others are refused not scanned by the factory policy: the body
// as sent, which curl and wget keep unless told to decode, holds what the
// decoded scan never saw. Before, all reached the client unscanned.
TEST(ContentCodingProgram, BodiesThatDecodeTwoWaysNotAtAllOrBeyondTheLimit) {
    ProxyWithOrigin proxy("");
    proxy.AddFile("tworeadings", kEicar);
    // A stored block of one byte whose length (0x0001) makes 0x78 0x01 a
    // valid zlib header, then the rest of EICAR as raw deflate.
    PythonCode(proxy.files / "tworeadings",
               "b'\\x78\\x01\\x00\\xfe\\xff' + data[:1] + (lambda c: c.compress(data[1:]) + "
               "c.flush())(zlib.compressobj(9, zlib.DEFLATED, -15))");
    proxy.AddFile("bomb", kEicar);
    PythonCode(proxy.files / "bomb",
               "zlib.compress((lambda c: c.compress(b'PK\\x03\\x04' + bytes(26)) + "
               "b''.join(c.compress(bytes(1 << 20)) for i in range(600)) + c.compress(data) + "
               "c.flush())(zlib.compressobj(9)))");
    for (const char* name : {"plaingzip", "plainbr", "plaindeflate"}) proxy.AddFile(name, kEicar);
    proxy.AddFile("memberthen", kEicar);
    PythonCode(proxy.files / "memberthen", "gzip.compress(b'clean') + data");
    proxy.Start();
    const fs::path got = proxy.tree.dir.path / "got";
    struct Row {
        const char* name;
        const char* lines;
        const char* page;
    } rows[] = {
        {"tworeadings", "Content-Encoding: deflate", "EICAR-Test-File"},
        {"bomb", "Content-Encoding: deflate, deflate", "Unscannable content coding deflate, deflate"},
        {"plaingzip", "Content-Encoding: gzip", "EICAR-Test-File"},
        {"plainbr", "Content-Encoding: br", "EICAR-Test-File"},
        {"plaindeflate", "Content-Encoding: deflate", "EICAR-Test-File"},
        {"memberthen", "Content-Encoding: gzip", "Unscannable content coding gzip"},
    };
    for (const Row& row : rows) {
        fs::remove(got);
        const std::string url = proxy.Url(std::string("/rawhead/") + row.name + "?" + PercentEncoded(row.lines));
        // Decoded as browsers do, and kept as sent as curl and wget do.
        for (const bool decode : {true, false}) {
            fs::remove(got);
            std::vector<std::string> args = {"-o", got.string(), url};
            if (decode) args.insert(args.begin(), "--compressed");
            const int status = proxy.Curl(args).first;
            const std::string page = ReadFile(got);
            EXPECT_EQ(status, 0) << row.name << " " << decode;
            EXPECT_NE(page.find(row.page), std::string::npos) << row.name << " " << decode << "\n"
                                                                << page.substr(0, 300);
            EXPECT_EQ(page.find(kEicar), std::string::npos) << row.name << " " << decode;
        }
    }
    proxy.Stop();
    const std::string log = proxy.ProxyLog();
    EXPECT_NE(log.find("decodes beyond the scan's limit, refused not scanned"), std::string::npos) << log;
    EXPECT_NE(log.find("carries data after its coded stream, refused not scanned"), std::string::npos) << log;
}

// A coded body whose decoded head begins an archive or an executable is
// held back whole until its verdict, as the same body sent as it is: a ZIP
// whose first member is EICAR (deflated) before 3 MiB of stored filler, and
// an executable with EICAR after its "MZ", under gzip, br and deflate, reach
// the client as at most a trickle, never the bulk of the body, as does the
// ZIP under gzip behind a 100 KB name or comment in the gzip header; the clean
// executable arrives whole, byte for byte as sent. Before, a coded body was
// never held: all but the last 64 KiB reached the client before the verdict.
TEST(ContentCodingProgram, CodedArchivesAndExecutablesAreHeldLikeUncodedOnes) {
    ProxyWithOrigin proxy("");
    const std::string filler = Content(3u << 20, "", 21);
    const fs::path work = proxy.tree.dir.path / "make";
    fs::create_directories(work);
    InstallTree::WriteText(work / "eicar.com", kEicar);
    InstallTree::WriteText(work / "filler.bin", filler);
    // python3's zipfile deflates EICAR (zip(1) would store it: deflate does
    // not make it shorter).
    std::string out;
    ASSERT_EQ(RunCommandOutput("cd '" + work.string() + "' && python3 -c \"import zipfile\n"
                               "z = zipfile.ZipFile('made.zip', 'w')\n"
                               "z.write('eicar.com', compress_type=zipfile.ZIP_DEFLATED)\n"
                               "z.write('filler.bin', compress_type=zipfile.ZIP_STORED)\n"
                               "z.close()\"",
                               &out),
              0);
    const std::string zip = ReadFile(work / "made.zip");
    ASSERT_GT(zip.size(), filler.size());
    const std::string exe = "MZ" + std::string(kEicar) + filler;
    const std::string cleanExe = "MZ" + filler;
    AddCoded(proxy, "zip", zip);
    AddCoded(proxy, "exe", exe);
    AddCoded(proxy, "cleanexe", cleanExe);
    // A gzip header whose name (flag 8) or comment (flag 16) runs 100 KB,
    // past the head the proxy reads before it decides: nothing decodes
    // from the head, which tells nothing of the body.
    const char* const kLongFields[] = {"longname", "longcomment"};
    for (const char* field : kLongFields) {
        proxy.AddFile(field, zip);
        PythonCode(proxy.files / field, std::string("b'\\x1f\\x8b\\x08' + bytes([") +
                                            (std::string(field) == "longname" ? "8" : "16") +
                                            "]) + b'\\0\\0\\0\\0\\0\\xff' + b'n' * 100000 + b'\\0' + "
                                            "zlib.compress(data)[2:-4] + zlib.crc32(data).to_bytes(4, 'little') + "
                                            "(len(data) & 0xFFFFFFFF).to_bytes(4, 'little')");
        RunCommandOutput("gzip -dc < '" + (proxy.files / field).string() + "' | cmp - '" + (work / "made.zip").string() + "'",
                         &out);
        ASSERT_EQ(out, "") << field;
    }
    proxy.Start();
    const fs::path got = proxy.tree.dir.path / "got";
    for (const char* field : kLongFields) {
        fs::remove(got);
        const auto [status, unused] =
            proxy.Curl({"--compressed", "-o", got.string(), proxy.Url("/coded/gzip/" + std::string(field))});
        const std::string body = ReadFile(got);
        EXPECT_LT(body.size(), 65536u) << field << ": curl " << status;
        EXPECT_EQ(body.find(kEicar), std::string::npos) << field;
    }
    for (const char* c : {"gzip", "br", "zlib"}) {
        const std::string coding = std::string(c) == "zlib" ? "deflate" : c;
        for (const char* kind : {"zip", "exe"}) {
            const std::string file = std::string(c) + "-" + kind;
            fs::remove(got);
            const auto [status, unused] = proxy.Curl({"--compressed", "-o", got.string(),
                                                      proxy.Url("/coded/" + coding + "/" + file)});
            const std::string body = ReadFile(got);
            EXPECT_LT(body.size(), 65536u) << file << ": curl " << status;
            EXPECT_EQ(body.find(kEicar), std::string::npos) << file;
        }
        const std::string file = std::string(c) + "-cleanexe";
        fs::remove(got);
        const std::string url = proxy.Url("/coded/" + coding + "/" + file);
        EXPECT_EQ(proxy.Curl({"--compressed", "-o", got.string(), url}).first, 0) << file;
        EXPECT_TRUE(ReadFile(got) == cleanExe) << file;
        fs::remove(got);
        EXPECT_EQ(proxy.Curl({"-o", got.string(), url}).first, 0) << file;
        EXPECT_EQ(Sha256(got), Sha256(proxy.files / file)) << file;
    }
    proxy.Stop();
    EXPECT_EQ(proxy.ReportCount("BLOCKED_INFECTED"), "8\n") << proxy.ProxyLog().substr(0, 3000);
}

}  // namespace
