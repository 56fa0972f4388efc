// Content-type rules of the shipped service program judge what a download
// is, not what its server calls it: every file here is served as
// "text/plain".

#include "ProxyWithOrigin.h"

namespace {

int TypeRuleStatusOf(const std::string& text) {
    if (text.compare(0, 5, "HTTP/") != 0 || text.size() < 12) return 0;
    return atoi(text.c_str() + 9);
}

void PutLE16(std::string& s, size_t at, unsigned v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}

// A PE program as the linker lays out its headers: DOS header, "PE"
// signature at 0x80, the optional header's magic of a 32-bit image.
std::string PeProgram() {
    std::string s(2048, '\0');
    s[0] = 'M';
    s[1] = 'Z';
    PutLE16(s, 4, 3);      // pages in the DOS image
    PutLE16(s, 24, 0x40);  // new-format header
    s[60] = '\x80';
    s.replace(0x80, 4, std::string("PE\0\0", 4));
    PutLE16(s, 0x80 + 22, 0x0102);
    PutLE16(s, 0x80 + 24, 0x10B);
    return s;
}

// A compound document of 5000 bytes; a nonzero byte at 4096 makes it a
// Word document, without it the URL's extension tells.
std::string CompoundDocument(bool wordLayout) {
    std::string s(5000, '\0');
    s.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
    s[30] = 9;  // sector shift
    if (wordLayout) s[4096] = 1;
    return s;
}

// Python's zipfile writes the ZIP and Office Open XML containers.
const char kMakeZips[] = R"PY(
import sys, zipfile
def make(path, entries):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, text in entries:
            z.writestr(name, text)
d = sys.argv[1]
make(d + '/plain.zip', [('readme.txt', 'hello\n' * 50)])
make(d + '/report.docx', [('[Content_Types].xml', '<?xml version="1.0"?><Types/>'),
                          ('_rels/.rels', '<Relationships/>'), ('docProps/app.xml', '<Properties/>'),
                          ('docProps/core.xml', '<cp:coreProperties/>'), ('word/document.xml', '<w:document/>')])
)PY";

}  // namespace

// Each rule of the list names one group (or a further name) for the files
// whose names begin with its prefix; under each prefix lie a file of the
// group, which the rule blocks, and a file of another group, which passes.
TEST(ContentTypeRulesProgram, RulesCompareTheDetectedType) {
    ProxyWithOrigin proxy(
        "<ACCESS>\n<CONTENTTYPE_LISTS>\n<blocked>\n"
        "000 exe_*=Executables\n001 zip_*=Archive\n002 pdf_*=Adobe Acrobat Document\n"
        "003 docx_*=MS Office\n004 doc_*=MS Word\n005 mp3_*=Audio\n006 mp4_*=Video\n"
        "007 custom_*=application/x-dosexec\n008 xls_*=MS Excel\n"
        "</blocked>\n</CONTENTTYPE_LISTS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n"
        "100 deny contenttypelist blocked\n101 deny contenttype application/x-msdownload\n"
        "</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");

    const std::string exe = PeProgram();
    const std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
    std::string mp3 = std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10);
    for (int i = 0; i < 20; ++i) mp3 += std::string("\xFF\xFB\x90\x64", 4) + std::string(413, '\x55');
    std::string mp4 = std::string("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isomiso2", 24);
    mp4 += std::string("\x00\x00\x00\x10" "mdat", 8) + std::string(8, '\x11');
    const std::string word = CompoundDocument(true);
    const std::string compound = CompoundDocument(false);
    const std::string text = "just some words\n";

    const fs::path script = proxy.tree.dir.path / "make_zips.py";
    InstallTree::WriteText(script, kMakeZips);
    ASSERT_EQ(std::system(("python3 '" + script.string() + "' '" + proxy.files.string() + "'").c_str()), 0);
    const std::string zip = ReadFile(proxy.files / "plain.zip");
    const std::string docx = ReadFile(proxy.files / "report.docx");
    ASSERT_FALSE(zip.empty());
    ASSERT_FALSE(docx.empty());

    const struct {
        const char* name;
        const std::string* data;
        bool blocked;
    } cases[] = {
        {"exe_setup.txt", &exe, true},       {"exe_manual.txt", &pdf, false},
        {"zip_data.txt", &zip, true},        {"zip_song.txt", &mp3, false},
        {"pdf_doc.txt", &pdf, true},         {"pdf_words.txt", &text, false},
        {"docx_a.txt", &docx, true},         {"docx_b.txt", &zip, false},
        {"docx_c.txt", &word, true},         // a Word document is an Office document
        {"doc_a.txt", &word, true},          {"doc_b.doc", &compound, true},
        {"doc_c.xls", &compound, false},     // the extension makes it an Excel document
        {"xls_c.xls", &compound, true},
        {"doc_d.txt", &docx, false},         // Office Open XML is "MS Office" only
        {"mp3_song.txt", &mp3, true},        {"mp3_film.txt", &mp4, false},
        {"mp4_film.txt", &mp4, true},        {"mp4_song.txt", &mp3, false},
        {"custom_tool.txt", &exe, true},     {"custom_zip.txt", &zip, false},
        {"other_tool.bin", &exe, true},      // the rule against the primary type
        {"other_text.bin", &text, false},
    };
    for (const auto& c : cases) proxy.AddFile(c.name, *c.data);
    proxy.Start();

    for (const auto& c : cases) {
        const std::string answer = proxy.Raw("GET " + proxy.Url(std::string("/text/") + c.name) +
                                             " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n");
        const size_t body = answer.find("\r\n\r\n");
        if (c.blocked) {
            EXPECT_EQ(TypeRuleStatusOf(answer), 403) << c.name << "\n" << answer.substr(0, 300);
            // The page of a file block, not that of a refused target.
            EXPECT_NE(answer.find("<h1>File blocked</h1>"), std::string::npos) << c.name << "\n" << answer;
        } else {
            EXPECT_EQ(TypeRuleStatusOf(answer), 200) << c.name << "\n" << answer.substr(0, 300);
            ASSERT_NE(body, std::string::npos) << c.name;
            EXPECT_EQ(answer.substr(body + 4), *c.data) << c.name;
        }
    }
    proxy.Stop();
    EXPECT_EQ(proxy.ReportCount("BLOCKED_CONTENTTYPE"), "12\n") << proxy.ProxyLog();
}

// Types are found where their readers find them: a PDF behind 201 bytes
// of other text (readers look for "%PDF-" in the first KiB), a 7-Zip
// archive behind a line of text (7z finds it there) and a PE whose
// DOS image size (bytes 2 to 5) is zero (the loader ignores it) are blocked
// by the rules that name their types, as is the PE by "mz_filebad"; text
// that only mentions "%PDF-" after the first KiB passes. Before, both
// passed the rules.
TEST(ContentTypeRulesProgram, TypesAreFoundWhereTheirReadersFindThem) {
    std::string lead;
    while (lead.size() < 201) lead += "lead text\n";
    lead.resize(201);
    const std::string pdf = lead + "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
    const std::string farPdf = std::string(1100, 'x') + "\n%PDF-1.4\n";
    std::string exe = PeProgram();
    PutLE16(exe, 2, 0);
    PutLE16(exe, 4, 0);
    // A 7-Zip archive behind a line of text: 7z finds and extracts it.
    const TempDir made;
    std::string out;
    ASSERT_EQ(RunCommandOutput("cd '" + made.path.string() + "' && echo notes > notes.txt && 7z a -bd -y a.7z notes.txt",
                               &out),
              0)
        << out;
    const std::string lead7z = "a line of text\n" + ReadFile(made.path / "a.7z");
    const struct {
        const char* name;
        const std::string* data;
        bool mzFileBad;    // the scanner's executable rule instead of the type rules
        const char* page;  // what the answer's page says; null: passed whole
    } cases[] = {
        {"pdf_lead.txt", &pdf, false, "<h1>File blocked</h1>"},
        {"pdf_far.txt", &farPdf, false, nullptr},
        {"exe_zeroed.txt", &exe, false, "<h1>File blocked</h1>"},
        {"other_zeroed.txt", &exe, true, "executable found"},
        {"arc_lead7z.txt", &lead7z, false, "<h1>File blocked</h1>"},
    };
    for (const bool mzFileBad : {false, true}) {
        ProxyWithOrigin proxy(
            std::string(mzFileBad ? "<SCANNER>\nmz_filebad yes\n</SCANNER>\n" : "") +
            "<ACCESS>\n<CONTENTTYPE_LISTS>\n<blocked>\n"
            "000 exe_*=Executables\n001 pdf_*=Adobe Acrobat Document\n002 arc_*=Archive\n"
            "</blocked>\n</CONTENTTYPE_LISTS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n"
            "100 deny contenttypelist blocked\n"
            "</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
        for (const auto& c : cases) proxy.AddFile(c.name, *c.data);
        proxy.Start();
        for (const auto& c : cases) {
            if (c.mzFileBad != mzFileBad) continue;
            const std::string answer = proxy.Raw("GET " + proxy.Url(std::string("/text/") + c.name) +
                                                 " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n");
            const size_t body = answer.find("\r\n\r\n");
            ASSERT_NE(body, std::string::npos) << c.name;
            if (c.page != nullptr) {
                EXPECT_NE(answer.find(c.page), std::string::npos) << c.name << "\n" << answer.substr(0, 500);
                EXPECT_NE(answer.substr(body + 4), *c.data) << c.name;
            } else {
                EXPECT_EQ(TypeRuleStatusOf(answer), 200) << c.name << "\n" << answer.substr(0, 300);
                EXPECT_EQ(answer.substr(body + 4), *c.data) << c.name;
            }
        }
    }
}
