// The stand-in engine library, loaded by path through the module loader as
// the service's binding loads it, with databases built by the signature-list
// builder and archives made by python3's zipfile and the zip program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/FileTestSupport.h"
#include "support/SanitizerScale.h"
#include "core/winport/ModuleLoading.h"
#include "platform/zorvekq7/Q7SigList.h"
#include "platform/zorvekq7/Q8Api.h"
#include "streams/version/ModuleVersion.h"
#include "unpack/vdb/VdbDatabase.h"
#include "support/ArchiveMaking.h"
#include "support/CommandOutput.h"

namespace {

const char kQ7Eicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const char kQ7Pdf[] = "%PDF-1.4\n1 0 obj << /S /JavaScript /JS (app.alert(evil)) >> endobj\n%%EOF\n";
const char kCrcSigned[] = "an object known by its CRC and size";
const char kCleanWithPattern[] = "%PDF-1.4 /JS (app.alert(evil)) but known clean";

u32 Crc(const std::string& s) {
    return static_cast<u32>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string Hex(const std::string& s) {
    std::string out;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

std::string SignatureList(u32 version) {
    char crcLine[128], cleanLine[128];
    snprintf(crcLine, sizeof crcLine, "crc 20000001 Test.Crc.c %zu %08x\n", strlen(kCrcSigned),
             Crc(kCrcSigned));
    snprintf(cleanLine, sizeof cleanLine, "clean %zu %x\n", strlen(kCleanWithPattern), Crc(kCleanWithPattern));
    return "# signatures of the engine tests\n"
           "version " + std::to_string(version) + "\n"
           "date 2026-03-04 05:06:07\n"
           "alias Test.PDF\n"
           "pattern 1000001 Test.PDF.Dropper.a * " + Hex("app.alert(evil)") + "\n"
           "pattern 1000002 Test.Offset.b 8 " + Hex("OFFSETSIG") + "\n" +
           crcLine + cleanLine;
}

// Writes a database built from the list to path (through the builder's
// temporary file and rename).
void WriteDatabase(const std::string& path, const std::string& list) {
    VdbDatabase db;
    char error[256];
    ASSERT_TRUE(Q7BuildFromList(&db, list.c_str(), error, sizeof error)) << error;
    ASSERT_EQ(db.SaveToFile(path.c_str(), false), kVdbOk);
}

struct Engine {
    HMODULE module = nullptr;
    Q8InitFn init;
    Q8ExitFn exit;
    Q8ScanFn scan;
    Q8IsMzPEOrArchiveFn isMzPe;
    Q8GetVdbInfoFn info;
    Q8CheckVdbUpdateFn check;
    Q8ReloadVdbFn reload;
    Q8GetVersionFn version;
    Q8ScanBufferForKnownHeadersFn headers;
    Q8SigQAInitFn sigqaInit;
    Q8SigQAExitFn sigqaExit;
    Q8SigQAUpdateFn sigqaUpdate;

    explicit Engine(const char* path) {
        module = LoadLibraryExA(path, nullptr, 0);
        if (!module) return;
        init = reinterpret_cast<Q8InitFn>(GetProcAddress(module, "Q8Init"));
        exit = reinterpret_cast<Q8ExitFn>(GetProcAddress(module, "Q8Exit"));
        scan = reinterpret_cast<Q8ScanFn>(GetProcAddress(module, "Q8Scan"));
        isMzPe = reinterpret_cast<Q8IsMzPEOrArchiveFn>(GetProcAddress(module, "Q8IsMzPEOrArchive"));
        info = reinterpret_cast<Q8GetVdbInfoFn>(GetProcAddress(module, "Q8GetVdbInfo"));
        check = reinterpret_cast<Q8CheckVdbUpdateFn>(GetProcAddress(module, "Q8CheckVdbUpdate"));
        reload = reinterpret_cast<Q8ReloadVdbFn>(GetProcAddress(module, "Q8ReloadVdb"));
        version = reinterpret_cast<Q8GetVersionFn>(GetProcAddress(module, "Q8GetVersion"));
        headers = reinterpret_cast<Q8ScanBufferForKnownHeadersFn>(GetProcAddress(module, "Q8ScanBufferForKnownHeaders"));
        sigqaInit = reinterpret_cast<Q8SigQAInitFn>(GetProcAddress(module, "Q8SigQAInit"));
        sigqaExit = reinterpret_cast<Q8SigQAExitFn>(GetProcAddress(module, "Q8SigQAExit"));
        sigqaUpdate = reinterpret_cast<Q8SigQAUpdateFn>(GetProcAddress(module, "Q8SigQAUpdate"));
    }
    // Like the service, the tests never unload the engine.

    u32 Init(const std::string& directory, Q8Handle* handle) {
        Q8InitRecord first{};
        first.size = sizeof first;
        first.version = 1;
        first.mode = 2;
        Q8InitPaths second{};
        second.size = sizeof second;
        second.version = 1;
        second.engineDir = directory.c_str();
        return init(&first, &second, handle);
    }
};

Engine& Full() {
    static Engine engine(Q7_ENGINE_FULL);
    return engine;
}

// What the scanner's object callback keeps: the names of the nested objects
// entered, and the first nested detection with its chain of names.
struct Chain {
    std::vector<std::string> open;
    std::vector<std::string> entered;
    std::string joined;
    bool saved = false;
};

i32 ObjectCallback(u32 event, Q8ObjectBlock* object, void* data) {
    Chain* chain = static_cast<Chain*>(object->context);
    if (event == kQ8EventEnter) {
        std::string name = object->name;
        name = name.substr(name.rfind(':') + 1);
        chain->open.push_back(name);
        chain->entered.push_back(name);
        return 1;
    }
    if (event != kQ8EventLeave) return 0;
    const Q8ResultBlock* r = static_cast<const Q8ResultBlock*>(data);
    if (r->found && !chain->saved) {
        for (size_t i = 0; i < chain->open.size(); i++) chain->joined += (i ? "==>" : "") + chain->open[i];
        chain->saved = true;
    }
    chain->open.pop_back();
    return r->found ? 0 : 1;
}

struct Outcome {
    u32 rc;
    u64 objects;
    bool found;
    u32 id;
    std::string name;
    Chain chain;
};

// The object callback is ObjectCallback over the outcome's chain unless
// another is given with its own context.
Outcome Scan(Engine& e, Q8Handle handle, u32 kind, u64 data, u64 length, u32 flagsB = 0, u64 limit = 0x20000000,
             Q8ObjectCallback callback = ObjectCallback, void* context = nullptr) {
    Outcome out;
    Q8Options options{};
    options.size = sizeof options;
    options.version = 1;
    options.flagsA = 2;
    options.flagsB = 0x10 | flagsB;
    options.sixty = 60;
    options.hundredTwenty = 120;
    options.limit = limit;
    options.scanDir = "";
    options.three = 3;
    options.callback = callback;
    Q8ObjectBlock object{};
    object.size = sizeof object;
    object.version = 1;
    object.kind = kind;
    object.data = data;
    object.length = length;
    object.context = context ? context : &out.chain;
    Q8ResultBlock result{};
    result.size = sizeof result;
    result.version = 1;
    out.rc = e.scan(handle, &options, &object, &result);
    out.objects = result.engineValue;
    out.found = result.found == 1;
    out.id = result.signatureId;
    out.name = result.name;
    return out;
}

Outcome ScanMemory(Engine& e, Q8Handle handle, const std::string& bytes, u32 flagsB = 0, u64 limit = 0x20000000) {
    return Scan(e, handle, kQ8ObjectMemory, reinterpret_cast<u64>(bytes.data()), bytes.size(), flagsB, limit);
}

// The bytes a python3 script leaves in b (an io.BytesIO that zipfile writes
// into as z).
std::string RunZipScript(std::string script) {
    script = "import zipfile,sys,io,struct\nb=io.BytesIO()\nz=zipfile.ZipFile(b,'w')\n" + script +
             "sys.stdout.write(b.getvalue().hex())\n";
    CTestDir dir;
    WriteText(dir / "make.py", script);
    std::string out;
    EXPECT_EQ(RunCommandOutput("python3 '" + (dir / "make.py") + "'", &out), 0);
    std::string bytes;
    for (size_t i = 0; i + 1 < out.size(); i += 2) bytes += static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16));
    return bytes;
}

// python3's zipfile writes the archive; members are (name, hex content,
// compression: "stored" or "deflated").
std::string MakeZip(const std::vector<std::vector<std::string>>& members) {
    std::string script;
    for (const auto& m : members)
        script += "z.writestr('" + m[0] + "',bytes.fromhex('" + m[1] + "'),zipfile.ZIP_" +
                  (m[2] == "stored" ? "STORED" : "DEFLATED") + ")\n";
    return RunZipScript(script + "z.close()\n");
}

class Q7EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(Full().module, nullptr) << Q7_ENGINE_FULL;
        engineDir = dir.Path() + "/zorvekq7/";
        ASSERT_EQ(mkdir(engineDir.c_str(), 0700), 0);
        // The name is matched without regard to case.
        WriteDatabase(engineDir + "q7sigs.VDB", SignatureList(77));
        ASSERT_EQ(Full().Init(engineDir, &handle), kQ8Ok);
        ASSERT_NE(handle, 0u);
    }
    void TearDown() override {
        if (handle) Full().exit(handle, 1);
    }

    CTestDir dir;
    std::string engineDir;
    Q8Handle handle = 0;
};

TEST_F(Q7EngineTest, DetectsFromMemory) {
    struct Case {
        const char* what;
        std::string bytes;
        u32 flagsB;
        bool found;
        u32 id;
        const char* name;
    };
    std::string offsetHit = std::string("12345678") + "OFFSETSIG rest";
    std::string offsetMiss = std::string("1234567") + "OFFSETSIG rest";
    std::string lateEicar = std::string(3 << 20, 'a') + kQ7Eicar + "tail";  // past the first read chunk
    std::string lateSplit = std::string((1 << 20) - 10, 'b') + "app.alert(evil)" + std::string(50, 'c');
    const Case cases[] = {
        {"EICAR", kQ7Eicar, 0, true, kQ8SigEicar, "EICAR-Test-File"},
        {"EICAR deep inside", lateEicar, 0, true, kQ8SigEicar, "EICAR-Test-File"},
        {"pattern in a PDF, alias expanded", kQ7Pdf, 0, true, 1000001, "Test.PDF.Dropper.a"},
        {"pattern across two read chunks", lateSplit, 0, true, 1000001, "Test.PDF.Dropper.a"},
        // Read through a window the scans before it used and left behind.
        {"large clean object after large detections", std::string(3 << 20, 'd'), 0, false, 0, ""},
        {"pattern at its offset", offsetHit, 0, true, 1000002, "Test.Offset.b"},
        {"pattern one byte off its offset", offsetMiss, 0, false, 0, ""},
        {"whole-object CRC", kCrcSigned, 0, true, 20000001, "Test.Crc.c"},
        {"CRC with one more byte", std::string(kCrcSigned) + " ", 0, false, 0, ""},
        {"known clean despite a pattern", kCleanWithPattern, 0, false, 0, ""},
        {"known clean does not hide EICAR", std::string(kQ7Eicar), 0, true, kQ8SigEicar, "EICAR-Test-File"},
        {"executable, not asked", "MZ\x90\0rest", 0, false, 0, ""},
        {"executable, asked", "MZ\x90\0rest", kQ8OptionExecutableBad, true, kQ8SigExecutable, "executable found"},
        {"plain text", "hello world", kQ8OptionExecutableBad | kQ8OptionEncryptedBad, false, 0, ""},
    };
    for (const Case& c : cases) {
        Outcome o = ScanMemory(Full(), handle, c.bytes, c.flagsB);
        EXPECT_EQ(o.rc, kQ8Ok) << c.what;
        EXPECT_EQ(o.found, c.found) << c.what;
        EXPECT_EQ(o.id, c.id) << c.what;
        EXPECT_EQ(o.name, c.name) << c.what;
    }
    Outcome empty = Scan(Full(), handle, kQ8ObjectMemory, 0, 0);
    EXPECT_EQ(empty.rc, kQ8Ok);
    EXPECT_FALSE(empty.found);
}

// A file given by descriptor is read with pread: its position stays where
// the caller left it and the descriptor stays open.
TEST_F(Q7EngineTest, DetectsFromFileDescriptor) {
    std::string path = dir / "doc.pdf";
    WriteText(path, std::string(200000, ' ') + kQ7Pdf);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
    Outcome o = Scan(Full(), handle, kQ8ObjectFile, static_cast<u64>(fd), 0);
    EXPECT_EQ(o.rc, kQ8Ok);
    EXPECT_TRUE(o.found);
    EXPECT_EQ(o.name, "Test.PDF.Dropper.a");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);

    Outcome bad = Scan(Full(), handle, kQ8ObjectFile, 1000000, 0);
    EXPECT_EQ(bad.rc, kQ8ReadError);
    EXPECT_FALSE(bad.found);
}

// Scans the file at path through a descriptor of its own.
Outcome ScanPath(Engine& e, Q8Handle handle, const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    Outcome o = Scan(e, handle, kQ8ObjectFile, static_cast<u64>(fd), 0);
    close(fd);
    return o;
}

// A file is scanned in place through a mapping of it, a chunk at a time:
// a signature is found at every place, across the chunks' seams and in the
// file's last bytes, and a fixed-offset one only at its offset, however
// large the file; archives in a file are opened as from memory.
TEST_F(Q7EngineTest, DetectsAnywhereInAMappedFile) {
    const size_t chunk = 256 << 10;  // the engine's read step
    const size_t size = 3 * chunk + 4321;
    const std::string pattern = "app.alert(evil)";
    std::vector<size_t> places = {0, 1, size / 2, size - pattern.size()};
    for (size_t seam : {chunk, 2 * chunk, 3 * chunk})
        for (size_t back = 1; back < pattern.size(); back++) places.push_back(seam - back);
    std::string path = dir / "object.bin";
    for (size_t at : places) {
        std::string bytes(size, 'q');
        bytes.replace(at, pattern.size(), pattern);
        WriteText(path, bytes);
        Outcome o = ScanPath(Full(), handle, path);
        EXPECT_EQ(o.rc, kQ8Ok) << "pattern at " << at;
        EXPECT_EQ(o.name, "Test.PDF.Dropper.a") << "pattern at " << at;
    }
    struct Case {
        const char* what;
        std::string bytes;
        bool found;
        const char* name;
    };
    std::string zip = MakeZip({{"readme.txt", Hex("nothing here"), "stored"},
                               {"docs/eicar.com", Hex(kQ7Eicar), "deflated"}});
    const Case cases[] = {
        {"EICAR in the last bytes", std::string(size, 'e') + kQ7Eicar, true, "EICAR-Test-File"},
        {"EICAR cut by the file's end", std::string(size, 'e') + std::string(kQ7Eicar).substr(0, 60), false, ""},
        {"pattern at its offset in a large file", "12345678OFFSETSIG" + std::string(size, 'o'), true,
         "Test.Offset.b"},
        {"pattern one byte off its offset in a large file", "1234567OFFSETSIG" + std::string(size, 'o'), false,
         ""},
        {"large clean file", std::string(size, 'c'), false, ""},
        {"whole-object CRC", kCrcSigned, true, "Test.Crc.c"},
        {"ZIP with a deflated member", zip, true, "EICAR-Test-File"},
        {"ZIP behind a large head", std::string(size, 'h') + zip, true, "EICAR-Test-File"},
        {"empty file", "", false, ""},
    };
    for (const Case& c : cases) {
        WriteText(path, c.bytes);
        Outcome o = ScanPath(Full(), handle, path);
        EXPECT_EQ(o.rc, kQ8Ok) << c.what;
        EXPECT_EQ(o.found, c.found) << c.what;
        EXPECT_EQ(o.name, c.name) << c.what;
    }
}

struct Truncating {
    int fd;
    u32 entered = 0;
};

// Cuts the scanned file to nothing when the scan enters its first member.
i32 TruncateOnEnter(u32 event, Q8ObjectBlock* object, void*) {
    Truncating* t = static_cast<Truncating*>(object->context);
    if (event == kQ8EventEnter && t->entered++ == 0) {
        EXPECT_EQ(ftruncate(t->fd, 0), 0);
    }
    return 1;
}

// The file's owner truncates it while the engine reads it through its
// mapping: the pages past the new end are gone. The scan ends as a read
// error, neither clean nor a detection, and the process goes on; the next
// scan of the same descriptor's file finds what it holds.
TEST_F(Q7EngineTest, FileTruncatedDuringTheScanIsAReadError) {
    std::string member(3 << 20, 'm');
    member.replace(member.size() - 100, sizeof kQ7Eicar - 1, kQ7Eicar);
    std::string zip = MakeZip({{"first.txt", Hex(std::string(300000, 'a')), "stored"},
                               {"second.com", Hex(member), "stored"}});
    std::string path = dir / "spool.tmp";
    WriteText(path, zip);
    int writer = open(path.c_str(), O_RDWR);
    int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(writer, 0);
    ASSERT_GE(reader, 0);
    Truncating t{writer};
    Outcome cut = Scan(Full(), handle, kQ8ObjectFile, static_cast<u64>(reader), 0, 0, 0x20000000, TruncateOnEnter, &t);
    EXPECT_EQ(cut.rc, kQ8ReadError);
    EXPECT_FALSE(cut.found);
    EXPECT_EQ(cut.name, "");
    EXPECT_EQ(t.entered, 1u);

    std::string infected = std::string(600000, 'x') + kQ7Eicar;
    ASSERT_EQ(pwrite(writer, infected.data(), infected.size(), 0), static_cast<ssize_t>(infected.size()));
    Outcome again = Scan(Full(), handle, kQ8ObjectFile, static_cast<u64>(reader), 0);
    EXPECT_EQ(again.rc, kQ8Ok);
    EXPECT_EQ(again.name, "EICAR-Test-File");
    close(reader);
    close(writer);
}

// The engine answers only for its own mappings: a bus error anywhere else
// still ends the process, as it would without the engine.
TEST_F(Q7EngineTest, OtherBusErrorsStillEndTheProcess) {
    std::string path = dir / "mine.bin";
    WriteText(path, std::string(1 << 20, 'z'));
    ASSERT_EQ(ScanPath(Full(), handle, path).rc, kQ8Ok);  // the engine's handler is in place
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int fd = open(path.c_str(), O_RDWR);
            void* map = mmap(nullptr, 1 << 20, PROT_READ, MAP_SHARED, fd, 0);
            if (map == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(3);
            volatile const char* bytes = static_cast<const char*>(map);
            _exit(bytes[512 << 10] == 'z' ? 4 : 5);
        },
        // Under the address sanitizer its own handler takes the fault and
        // exits; never does the read go on.
        [](int status) {
            return WIFSIGNALED(status) || (WIFEXITED(status) && (WEXITSTATUS(status) < 3 || WEXITSTATUS(status) > 5));
        },
        "");
}

TEST_F(Q7EngineTest, ScansZipMembersAndNamesThem) {
    // Deflated: the archive's own bytes do not hold the string.
    std::string eicarZip = MakeZip({{"readme.txt", Hex("nothing here"), "stored"},
                                    {"docs/eicar.com", Hex(kQ7Eicar), "deflated"}});
    ASSERT_EQ(eicarZip.find("EICAR-STANDARD"), std::string::npos);
    Outcome o = ScanMemory(Full(), handle, eicarZip);
    EXPECT_TRUE(o.found);
    EXPECT_EQ(o.name, "EICAR-Test-File");
    EXPECT_EQ(o.chain.joined, "docs/eicar.com");
    EXPECT_EQ(o.chain.entered, (std::vector<std::string>{"readme.txt", "docs/eicar.com"}));
    EXPECT_TRUE(o.chain.open.empty());

    // A ZIP inside a ZIP: the chain names both levels; only the first
    // detection is reported.
    std::string inner = MakeZip({{"b.exe", Hex(kQ7Pdf), "deflated"}, {"c.com", Hex(kQ7Eicar), "stored"}});
    std::string outer = MakeZip({{"a.zip", Hex(inner), "deflated"}});
    o = ScanMemory(Full(), handle, outer);
    EXPECT_TRUE(o.found);
    EXPECT_EQ(o.name, "Test.PDF.Dropper.a");
    EXPECT_EQ(o.chain.joined, "a.zip==>b.exe");
    EXPECT_EQ(o.chain.entered, (std::vector<std::string>{"a.zip", "b.exe"}));

    // An executable member counts only when the options ask for it.
    std::string exeZip = MakeZip({{"setup.exe", Hex("MZ\x90 program"), "stored"}});
    EXPECT_FALSE(ScanMemory(Full(), handle, exeZip).found);
    o = ScanMemory(Full(), handle, exeZip, kQ8OptionExecutableBad);
    EXPECT_EQ(o.id, kQ8SigExecutable);
    EXPECT_EQ(o.chain.joined, "setup.exe");

    EXPECT_FALSE(ScanMemory(Full(), handle, MakeZip({{"clean.txt", Hex("fine"), "stored"}})).found);

    // A member whose data does not match its CRC is not scanned as what the
    // archive claims, and the archive is not clean: not scanned, damaged.
    std::string damaged = MakeZip({{"x.txt", Hex(std::string("app.alert(evil) ") + std::string(64, 'z')), "deflated"}});
    size_t data = 30 + 5;  // local header and name of the first member
    damaged[data + 3] ^= 0x40;
    o = ScanMemory(Full(), handle, damaged);
    EXPECT_EQ(o.chain.entered, std::vector<std::string>{});
    EXPECT_FALSE(o.found);
    EXPECT_EQ(o.rc, kQ8NotScanned);
    EXPECT_EQ(o.name, "damaged archive");
}

// ZIPs as the common unpackers read them: behind leading bytes (unzip and
// bsdtar skip them), with more trailing data than an end record's comment
// can hold (bsdtar and 7z stream the local headers from the start), both.
// The infected member is found in each; the clean twin is clean, not
// "not scanned", as its walk reaches the central directory.
TEST_F(Q7EngineTest, ZipsAreReadAsUnpackersReadThem) {
    const std::string infected = MakeZip({{"b.txt", Hex("app.alert(evil) inside"), "deflated"}});
    const std::string clean = MakeZip({{"c.txt", Hex("plain words"), "deflated"}});
    const std::string tail(100000, 'Q'), lead(1000, 'q');
    const struct {
        const char* name;
        std::string before, after;
    } rows[] = {{"trailing", "", tail}, {"newline", "\n", ""}, {"lead", lead, ""}, {"both", lead, tail}};
    for (const auto& row : rows) {
        Outcome o = ScanMemory(Full(), handle, row.before + infected + row.after);
        EXPECT_TRUE(o.found) << row.name;
        EXPECT_EQ(o.chain.joined, "b.txt") << row.name;
        o = ScanMemory(Full(), handle, row.before + clean + row.after);
        EXPECT_FALSE(o.found) << row.name;
        EXPECT_EQ(o.rc, kQ8Ok) << row.name << ": " << o.name;
    }
}

// An archive behind the head of another type, where unpackers find it: 7z
// within the first 8 MiB of a file (gzip, bzip2, ZIP), unzip a ZIP through
// its end record behind any leading bytes. Past 8 MiB a gzip is left
// alone, and so is a gzip header whose data does not inflate.
TEST_F(Q7EngineTest, ArchivesFurtherIntoAnObjectAreScannedFromTheirStart) {
    if (!HaveTools({"gzip", "bzip2"})) GTEST_SKIP() << "gzip or bzip2 missing";
    WriteText(dir / "eicar.com", kQ7Eicar);
    std::string out;
    ASSERT_EQ(RunCommandOutput("cd '" + dir.Path() + "' && gzip -c eicar.com > e.gz && bzip2 -c eicar.com > e.bz2",
                               &out),
              0);
    const std::string zip = MakeZip({{"eicar.com", Hex(kQ7Eicar), "deflated"}});
    const std::string near = "%PDF-1.4\n" + std::string(100000, 'q');
    const std::string far = "%PDF-1.4\n" + std::string(9u << 20, 'q');
    const struct {
        const char* what;
        std::string bytes;
        bool found;
    } rows[] = {
        {"gzip behind 100 KB", near + ReadText(dir / "e.gz"), true},
        {"bzip2 behind 100 KB", near + ReadText(dir / "e.bz2") + "trailing", true},
        {"ZIP behind 100 KB", near + zip, true},
        {"ZIP behind 9 MiB", far + zip, true},
        {"gzip behind 9 MiB", far + ReadText(dir / "e.gz"), false},
        {"a gzip header whose data does not inflate", near + "\x1F\x8B\x08" + std::string(4000, '\xFF'), false},
    };
    for (const auto& row : rows) {
        const Outcome o = ScanMemory(Full(), handle, row.bytes);
        EXPECT_EQ(o.found, row.found) << row.what << ": " << o.name;
        EXPECT_EQ(o.rc, kQ8Ok) << row.what << ": " << o.name;
        if (row.found) {
            EXPECT_EQ(o.name, "EICAR-Test-File") << row.what;
        }
    }
}

// Archives no reader here takes, behind leading bytes of random data: one
// automaton walks the first 64 KiB for all their signatures, in place for
// an object in memory and for a mapped file. A signature at every offset
// around the walk's vector steps and the window's end is found (the object
// is not scanned, for the policy to decide); one that ends past the window
// is not looked for. The ZIP signature alone behind leading bytes is no
// archive, and no other signature hides behind it.
TEST_F(Q7EngineTest, ArchiveSignaturesBehindLeadingBytesAreFoundAtEveryOffset) {
    std::string random(100 << 10, 0);
    u64 x = 0x9E3779B97F4A7C15ull;
    for (char& c : random) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 24);
    }
    ASSERT_EQ(ScanMemory(Full(), handle, random).rc, kQ8Ok);
    const size_t window = 65536;
    const std::string path = dir / "object.bin";
    for (const std::string& signature : {std::string("\xFD" "7zXZ\0", 6), std::string("070701"),
                                        std::string("070707")}) {
        std::vector<size_t> places = {1, 2, 31, 32, 33, 63, 64, 65, 127, 128, 129, 4095, 30000};
        for (size_t back = 0; back < signature.size() + 2; back++) places.push_back(window - signature.size() - back);
        places.push_back(window - signature.size() + 1);  // ends one byte past the window
        places.push_back(70000);
        for (size_t at : places) {
            std::string bytes = random;
            bytes.replace(at, signature.size(), signature);
            const bool inside = at + signature.size() <= window;
            WriteText(path, bytes);
            for (const Outcome& o : {ScanMemory(Full(), handle, bytes), ScanPath(Full(), handle, path)}) {
                EXPECT_EQ(o.rc, inside ? kQ8NotScanned : kQ8Ok) << Hex(signature) << " at " << at;
                EXPECT_EQ(o.name, inside ? "archive type not unpacked" : "") << Hex(signature) << " at " << at;
            }
            // The head detection walks its buffer the same way.
            const u32 head = static_cast<u32>(at + signature.size() + 5);
            EXPECT_NE(Full().isMzPe(0, bytes.data(), head), 0u) << Hex(signature) << " at " << at;
            EXPECT_EQ(Full().isMzPe(0, bytes.data(), head - 6), 0u) << Hex(signature) << " at " << at;
        }
    }
    std::string zipBehind = random;
    zipBehind.replace(1000, 4, "PK\3\4");
    EXPECT_EQ(ScanMemory(Full(), handle, zipBehind).rc, kQ8Ok);
}

// Archives come from outside: every cut and every flipped byte of a nested
// archive must scan to an answer, never a read outside the object.
TEST_F(Q7EngineTest, DamagedArchivesScanSafely) {
    std::string inner = MakeZip({{"b.txt", Hex("app.alert(evil) inside"), "deflated"}});
    std::string zip = MakeZip({{"a.zip", Hex(inner), "stored"}, {"c.txt", Hex("plain"), "deflated"}});
    // Cut anywhere past its signature, the archive cannot be read whole:
    // not scanned, never clean; once the first member is whole, streaming
    // unpackers extract it, and the scan finds what is inside.
    const size_t firstWhole = 30 + 5 + inner.size();
    for (size_t cut = 0; cut < zip.size(); cut++) {
        std::string part = zip.substr(0, cut);
        Outcome o = ScanMemory(Full(), handle, part);
        EXPECT_EQ(o.found, cut >= firstWhole) << "cut at " << cut;
        EXPECT_EQ(o.rc, cut < 4 ? kQ8Ok : o.found ? kQ8Ok : kQ8NotScanned) << "cut at " << cut;
    }
    for (size_t at = 0; at < zip.size(); at++) {
        std::string flipped = zip;
        flipped[at] ^= 0xA5;
        Outcome o = ScanMemory(Full(), handle, flipped);
        // A flip may mark a member encrypted: passed over, not scanned.
        EXPECT_TRUE(o.rc == kQ8Ok || (o.rc == kQ8NotScanned && !o.found)) << "flip at " << at << ": " << o.rc;
        EXPECT_TRUE(o.chain.open.empty()) << "flip at " << at;
    }
}

// A small archive whose central directory lists one deflated member of
// zeros many times over: the member is extracted and scanned once, the
// other entries overlap it and are refused.
TEST_F(Q7EngineTest, OverlappingMembersAreRefused) {
    std::string bomb = RunZipScript(
        "z.writestr('zeros.bin',bytes(512<<10),zipfile.ZIP_DEFLATED)\nz.close()\n"
        "d=b.getvalue();e=d.rfind(b'PK\\x05\\x06');o=struct.unpack('<I',d[e+16:e+20])[0];c=d[o:e];k=64\n"
        "b=io.BytesIO(d[:o]+c*k+struct.pack('<IHHHHIIH',0x06054b50,0,0,k,k,len(c)*k,o,0))\n");
    ASSERT_LT(bomb.size(), 64u * 1024);
    Outcome o = ScanMemory(Full(), handle, bomb);
    EXPECT_EQ(o.rc, kQ8Ok);
    EXPECT_FALSE(o.found);
    EXPECT_EQ(o.chain.entered, std::vector<std::string>{"zeros.bin"});
    EXPECT_EQ(o.objects, 2u);

    // A member whose local header stands inside the data of the member before
    // it (a stored archive): it is scanned only as part of that member.
    std::string crafted = RunZipScript(
        "y=io.BytesIO();w=zipfile.ZipFile(y,'w');w.writestr('in.txt',b'inner text',zipfile.ZIP_STORED);w.close()\n"
        "i=y.getvalue();z.writestr('a.zip',i,zipfile.ZIP_STORED);z.close();d=b.getvalue()\n"
        "e=d.rfind(b'PK\\x05\\x06');o=struct.unpack('<I',d[e+16:e+20])[0]\n"
        "f=i.rfind(b'PK\\x05\\x06');c=bytearray(i[struct.unpack('<I',i[f+16:f+20])[0]:f])\n"
        "c[42:46]=struct.pack('<I',d.find(i))\n"
        "b=io.BytesIO(d[:e]+bytes(c)+struct.pack('<IHHHHIIH',0x06054b50,0,0,2,2,e-o+len(c),o,0))\n");
    o = ScanMemory(Full(), handle, crafted);
    EXPECT_EQ(o.rc, kQ8Ok);
    EXPECT_EQ(o.chain.entered, (std::vector<std::string>{"a.zip", "in.txt"}));
    EXPECT_EQ(o.objects, 3u);
}

// Every scan has a budget: bytes extracted from archives (the options'
// limit) and objects scanned. When it runs out the answer is "not scanned",
// unless what was scanned already holds a detection.
TEST_F(Q7EngineTest, ScanBudgetRunsOutAsNotScanned) {
    // Random members: the archive stays within the compression ratio.
    const std::string three = "import random\nr=random.Random(5)\n"
                              "for n in 'abc': z.writestr(n, r.randbytes(600000), zipfile.ZIP_DEFLATED)\n";
    std::string zip = RunZipScript(three + "z.close()\n");
    Outcome o = ScanMemory(Full(), handle, zip);
    EXPECT_EQ(o.rc, kQ8Ok);
    EXPECT_EQ(o.chain.entered, (std::vector<std::string>{"a", "b", "c"}));
    o = ScanMemory(Full(), handle, zip, 0, 1 << 20);
    EXPECT_EQ(o.rc, kQ8NotScanned);
    EXPECT_FALSE(o.found);
    EXPECT_EQ(o.chain.entered, std::vector<std::string>{"a"});
    EXPECT_TRUE(o.chain.open.empty());
    // No limit in the options: the default budget.
    EXPECT_EQ(ScanMemory(Full(), handle, zip, 0, 0).rc, kQ8Ok);

    // The archive's own bytes still decide.
    std::string withEicar = RunZipScript(three + "z.writestr('d.com',bytes.fromhex('" + Hex(kQ7Eicar) +
                                         "'),zipfile.ZIP_STORED)\nz.close()\n");
    o = ScanMemory(Full(), handle, withEicar, 0, 1 << 20);
    EXPECT_EQ(o.rc, kQ8Ok);
    EXPECT_TRUE(o.found);
    EXPECT_EQ(o.name, "EICAR-Test-File");

    // Objects: the archive and 9,999 of its members.
    std::string many = RunZipScript("for i in range(10050): z.writestr('m%d' % i, b'x', zipfile.ZIP_STORED)\n"
                                    "z.close()\n");
    o = ScanMemory(Full(), handle, many);
    EXPECT_EQ(o.rc, kQ8NotScanned);
    EXPECT_EQ(o.objects, 10000u);
    EXPECT_EQ(o.chain.entered.size(), 9999u);
    EXPECT_TRUE(o.chain.open.empty());
}

TEST_F(Q7EngineTest, EncryptedMemberOnlyWhenAsked) {
    WriteText(dir / "secret.txt", "confidential but harmless");
    std::string out;
    ASSERT_EQ(RunCommandOutput("cd '" + dir.Path() + "' && zip -q -P pw enc.zip secret.txt", &out), 0);
    std::string zip = ReadText(dir / "enc.zip");
    // Without the rule the member is passed over: not scanned, not clean.
    Outcome skipped = ScanMemory(Full(), handle, zip);
    EXPECT_FALSE(skipped.found);
    EXPECT_EQ(skipped.rc, kQ8NotScanned);
    Outcome o = ScanMemory(Full(), handle, zip, kQ8OptionEncryptedBad);
    EXPECT_TRUE(o.found);
    EXPECT_EQ(o.id, kQ8SigEncrypted);
    EXPECT_EQ(o.chain.joined, "secret.txt");
}

// EICAR inside every kind of archive is found in its member, named by the
// chain of members; the same archive of a clean text is clean.
TEST_F(Q7EngineTest, LooksInsideEveryArchiveKind) {
    WriteText(dir / "eicar.com", kQ7Eicar);
    WriteText(dir / "notes.txt", std::string("plain notes, nothing to find\n") + std::string(3000, 'n'));
    std::vector<std::string> missing;
    for (const ArchiveKind& kind : ArchiveKinds()) {
        if (!HaveTools(kind.tools)) {
            missing.push_back(kind.kind);
            continue;
        }
        const std::string infected = MakeArchive(dir.Path(), kind, "eicar.com");
        const std::string clean = MakeArchive(dir.Path(), kind, "notes.txt");
        ASSERT_FALSE(infected.empty() || clean.empty()) << kind.kind;
        Outcome o = ScanMemory(Full(), handle, infected);
        EXPECT_EQ(o.rc, kQ8Ok) << kind.kind;
        EXPECT_TRUE(o.found) << kind.kind;
        EXPECT_EQ(o.name, "EICAR-Test-File") << kind.kind;
        // Found in the member, not in the archive's own bytes.
        ASSERT_FALSE(o.chain.entered.empty()) << kind.kind;
        if (kind.named) {
            EXPECT_EQ(o.chain.entered.back(), "eicar.com") << kind.kind;
        }
        EXPECT_TRUE(o.chain.open.empty()) << kind.kind;
        if (std::string(kind.kind) == "zip in zip in 7z") {
            EXPECT_EQ(o.chain.joined, "outer-eicar.com.zip==>inner-eicar.com.zip==>eicar.com");
        }

        Outcome c = ScanMemory(Full(), handle, clean);
        EXPECT_EQ(c.rc, kQ8Ok) << kind.kind << ": " << c.name;
        EXPECT_FALSE(c.found) << kind.kind;
        ASSERT_FALSE(c.chain.entered.empty()) << kind.kind;
        if (kind.named) {
            EXPECT_EQ(c.chain.entered.back(), "notes.txt") << kind.kind;
        }
    }
    if (!missing.empty()) GTEST_SKIP() << "archive tools missing for: " << ::testing::PrintToString(missing);
}

// An archive that cannot be read whole is "not scanned" with its reason,
// never clean: a password, damage, a compression bomb, nesting past the
// depth limit. A detection in what could be read still counts.
TEST_F(Q7EngineTest, ArchivesNotReadWholeAreNotScanned) {
    if (!HaveTools({"gzip", "7z", "tar"})) GTEST_SKIP() << "gzip, 7z or tar missing";
    WriteText(dir / "notes.txt", std::string(5000, 'n'));
    WriteText(dir / "eicar.com", kQ7Eicar);
    std::string out;
    const std::string cd = "cd '" + dir.Path() + "' && ";
    ASSERT_EQ(RunCommandOutput(cd + "7z a -bd -pSecret enc.7z notes.txt >/dev/null && "
                                    "7z a -bd -pSecret -mhe=on hidden.7z notes.txt >/dev/null && "
                                    "gzip -c notes.txt > notes.gz && head -c 300000 /dev/urandom > random.bin && "
                                    "tar czf both.tgz eicar.com random.bin && "
                                    "cp notes.gz n0 && for i in 1 2 3 4 5 6; do gzip -c n$((i-1)) > n$i; done && "
                                    "head -c 1073741824 /dev/zero | gzip -c > bomb.gz",
                               &out),
              0);
    const std::string notes = ReadText(dir / "notes.gz");
    const std::string both = ReadText(dir / "both.tgz");
    struct Case {
        const char* what;
        std::string bytes;
        u32 flagsB;
        u32 rc;
        bool found;
        const char* name;
    };
    const Case cases[] = {
        {"encrypted member", ReadText(dir / "enc.7z"), 0, kQ8NotScanned, false, "encrypted archive"},
        {"encrypted member, counted as bad", ReadText(dir / "enc.7z"), kQ8OptionEncryptedBad, kQ8Ok, true,
         "encrypted archive found"},
        {"encrypted names", ReadText(dir / "hidden.7z"), 0, kQ8NotScanned, false, "encrypted archive"},
        {"cut gzip", notes.substr(0, notes.size() - 9), 0, kQ8NotScanned, false, "damaged archive"},
        {"gzip with a damaged check value", notes.substr(0, notes.size() - 8) + "XXXX" + notes.substr(notes.size() - 4),
         0, kQ8NotScanned, false, "damaged archive"},
        {"cut tar.gz still finds its first member", both.substr(0, both.size() * 2 / 3), 0, kQ8Ok, true,
         "EICAR-Test-File"},
        {"gzip in gzip, the last one four deep", ReadText(dir / "n4"), 0, kQ8Ok, false, ""},
        {"gzip in gzip, the last one five deep", ReadText(dir / "n5"), 0, kQ8NotScanned, false,
         "archive nested too deep"},
        {"1 GB of zeros in 1 MB", ReadText(dir / "bomb.gz"), 0, kQ8NotScanned, false,
         "archive compression ratio over the limit"},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        Outcome o = ScanMemory(Full(), handle, c.bytes, c.flagsB);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(o.rc, c.rc) << c.what << ": " << o.name << " " << ::testing::PrintToString(o.chain.entered);
        EXPECT_EQ(o.found, c.found) << c.what;
        EXPECT_EQ(o.name, c.name) << c.what;
        EXPECT_TRUE(o.chain.open.empty()) << c.what;
        // The bomb stops at the ratio, long before its gigabyte.
        EXPECT_LT(seconds, vxtest::kSanitized ? 5.0 : 1.0) << c.what;
    }
}

// Patterns anywhere are found by one automaton: many patterns that share
// prefixes and suffixes, patterns inside patterns, and every split of the
// object between read chunks.
TEST(Q7EngineMatcher, FindsEveryPatternOfAManyPatternSet) {
    ASSERT_NE(Full().module, nullptr);
    CTestDir dir;
    std::string list = "version 1\n";
    std::vector<std::string> words;
    for (int i = 0; i < 600; i++) {
        // "abab..." prefixes shared, suffixes of one another, 4 to 40 bytes.
        std::string w = "sig" + std::string(static_cast<size_t>(i % 7), 'a') + std::to_string(i * 7919) + "b";
        words.push_back(w);
        list += "pattern " + std::to_string(3000000 + i) + " Many." + std::to_string(i) + " * " + Hex(w) + "\n";
    }
    list += "pattern 3999999 Many.inner * " + Hex("needle") + "\n";
    list += "pattern 3999998 Many.outer * " + Hex("haystackneedlehay") + "\n";
    WriteDatabase(dir / "Q7Sigs.vdb", list);
    Q8Handle handle = 0;
    ASSERT_EQ(Full().Init(dir.Path(), &handle), kQ8Ok);
    // Each word alone, at the end of a body larger than a read chunk.
    for (size_t i = 0; i < words.size(); i += 37) {
        const std::string body = std::string((256 << 10) - 3, 'z') + words[i] + "zz";
        Outcome o = ScanMemory(Full(), handle, body);
        EXPECT_TRUE(o.found) << words[i];
        EXPECT_EQ(o.name, "Many." + std::to_string(i)) << words[i];
    }
    // A near miss of every word: one byte short.
    std::string misses;
    for (const std::string& w : words) misses += w.substr(0, w.size() - 1) + "|";
    EXPECT_FALSE(ScanMemory(Full(), handle, misses).found);
    // A pattern inside a longer one: the first to end wins.
    EXPECT_EQ(ScanMemory(Full(), handle, "..haystackneedlehay..").name, "Many.inner");
    EXPECT_EQ(ScanMemory(Full(), handle, "..haystackneedl..needle").name, "Many.inner");
    // EICAR wins over a pattern found before it.
    EXPECT_EQ(ScanMemory(Full(), handle, "needle " + std::string(kQ7Eicar)).name, "EICAR-Test-File");
    Full().exit(handle, 1);
}

// A set whose patterns begin with few byte values: the start state skips
// up to 128 positions per test. A pattern starting at any position of such
// a block, and near the end of the body, is found; bodies full of false
// starts (the first bytes of both patterns) find nothing.
TEST(Q7EngineMatcher, FewStartBytesFoundAtEveryPosition) {
    ASSERT_NE(Full().module, nullptr);
    CTestDir dir;
    WriteDatabase(dir / "Q7Sigs.vdb", "version 1\npattern 3100001 Few.Marker * " + Hex("VQMARKER") + "\n");
    Q8Handle handle = 0;
    ASSERT_EQ(Full().Init(dir.Path(), &handle), kQ8Ok);
    const std::string decoys = "VQMARKE.X5O!P%@AP[4V.VQ";
    for (size_t lead = 0; lead < 300; ++lead) {
        for (size_t trail : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{33}, size_t{127}, size_t{129}}) {
            const std::string body = std::string(lead, 'z') + "VQMARKER" + std::string(trail, 'z');
            EXPECT_EQ(ScanMemory(Full(), handle, body).name, "Few.Marker") << lead << "/" << trail;
            std::string eicarBody = std::string(lead, 'y') + kQ7Eicar + std::string(trail, 'y');
            EXPECT_EQ(ScanMemory(Full(), handle, eicarBody).name, "EICAR-Test-File") << lead << "/" << trail;
        }
        std::string falseStarts;
        for (size_t i = 0; i < 64 + lead; ++i) falseStarts += decoys[(i * 7 + lead) % decoys.size()];
        EXPECT_FALSE(ScanMemory(Full(), handle, falseStarts).found) << lead;
    }
    Full().exit(handle, 1);
}

// CRC records of many sizes: an object of each size with its CRC is found,
// one of the same size with another CRC and one of a size between them are
// not.
TEST(Q7EngineMatcher, CrcRecordsOfManySizes) {
    ASSERT_NE(Full().module, nullptr);
    CTestDir dir;
    std::string list = "version 1\n";
    std::vector<std::string> objects;
    for (int i = 0; i < 9; i++) {
        objects.push_back("crc object " + std::string(static_cast<size_t>(i * 3), '#'));
        char line[128];
        snprintf(line, sizeof line, "crc %d Sized.%d %zu %08x\n", 21000000 + i, i, objects.back().size(),
                 Crc(objects.back()));
        list += line;
    }
    WriteDatabase(dir / "Q7Sigs.vdb", list);
    Q8Handle handle = 0;
    ASSERT_EQ(Full().Init(dir.Path(), &handle), kQ8Ok);
    for (size_t i = 0; i < objects.size(); i++) {
        EXPECT_EQ(ScanMemory(Full(), handle, objects[i]).name, "Sized." + std::to_string(i));
        std::string other = objects[i];
        other[0] = 'C';
        EXPECT_FALSE(ScanMemory(Full(), handle, other).found) << i;
        EXPECT_FALSE(ScanMemory(Full(), handle, objects[i] + "+").found) << i;
    }
    Full().exit(handle, 1);
}

TEST_F(Q7EngineTest, DatabaseInformationUpdateAndReload) {
    Q8VdbInfo info{};
    info.size = sizeof info;
    ASSERT_EQ(Full().info(handle, &info), kQ8Ok);
    EXPECT_EQ(info.serial, 77u);
    EXPECT_EQ(info.date, 2026u * 65536 + 3 * 256 + 4);
    EXPECT_EQ(info.time, 5u * 65536 + 6 * 256 + 7);
    EXPECT_NE(Full().check(handle), 0u);  // nothing new on disk

    // A damaged database on disk: it is new, but the reload keeps the old one.
    std::string path = engineDir + "q7sigs.VDB";
    std::string good = ReadText(path);
    std::string broken = good;
    broken[broken.size() - 2] ^= 0x20;
    WriteText(path + ".new", broken);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_EQ(Full().check(handle), 0u);
    EXPECT_NE(Full().reload(handle), 0u);
    EXPECT_EQ(ScanMemory(Full(), handle, kQ7Pdf).name, "Test.PDF.Dropper.a");

    // A sound new database, without the PDF pattern and with version 78.
    std::string list = SignatureList(78);
    list.erase(list.find("pattern 1000001"), list.find('\n', list.find("pattern 1000001")) + 1 -
                                                  list.find("pattern 1000001"));
    WriteDatabase(path, list);
    EXPECT_EQ(Full().check(handle), 0u);
    EXPECT_EQ(Full().reload(handle), 0u);
    EXPECT_NE(Full().check(handle), 0u);
    ASSERT_EQ(Full().info(handle, &info), kQ8Ok);
    EXPECT_EQ(info.serial, 78u);
    EXPECT_FALSE(ScanMemory(Full(), handle, kQ7Pdf).found);
    EXPECT_TRUE(ScanMemory(Full(), handle, kQ7Eicar).found);

    // Gone from disk: told apart from "nothing newer"; the set in use stays.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(Full().check(handle), kQ8NoDatabase);
    EXPECT_EQ(Full().reload(handle), kQ8NoDatabase);
    EXPECT_TRUE(ScanMemory(Full(), handle, kQ7Eicar).found);
}

TEST(Q7EngineInit, FailsWithoutASoundDatabase) {
    ASSERT_NE(Full().module, nullptr);
    CTestDir dir;
    Q8Handle handle = 99;
    EXPECT_EQ(Full().Init(dir.Path(), &handle), kQ8NoDatabase);
    EXPECT_EQ(handle, 0u);
    WriteDatabase(dir / "Q7Sigs.vdb", SignatureList(1));
    std::string bytes = ReadText(dir / "Q7Sigs.vdb");
    bytes[bytes.size() - 1] ^= 1;
    WriteText(dir / "Q7Sigs.vdb", bytes);
    EXPECT_EQ(Full().Init(dir.Path(), &handle), kQ8BadDatabase);
    EXPECT_EQ(handle, 0u);
    WriteDatabase(dir / "Q7Sigs.vdb", SignatureList(1));
    ASSERT_EQ(Full().Init(dir.Path(), &handle), kQ8Ok);  // no slash at the end
    Full().exit(handle, 1);

    Q8InitRecord wrong{};
    wrong.size = 16;
    Q8InitPaths paths{};
    paths.size = sizeof paths;
    paths.engineDir = "/tmp/";
    EXPECT_EQ(Full().init(&wrong, &paths, &handle), kQ8BadArgument);
}

TEST(Q7EngineHeaders, KnownHeadersAndExecutablesOrArchives) {
    ASSERT_NE(Full().module, nullptr);
    struct Case {
        std::string bytes;
        bool known;
        bool executableOrArchive;
    };
    const Case cases[] = {
        {"MZ\x90\0", true, true},
        {"PK\3\4\x14\0", true, true},
        {"Rar!\x1A\x07\0", true, true},
        {"7z\xBC\xAF\x27\x1C\0\4", true, true},
        {"\x1F\x8B\x08\0", true, true},
        {"BZh91AY", true, true},
        {"MSCF\0\0\0\0", true, true},
        {"%PDF-1.7", true, false},
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", true, false},
        {kQ7Eicar, true, false},
        // Every archive the unpackers read: .Z, ZOO, TNEF, ACE, ARC, SIS.
        {"\x1F\x9D\x90X", true, true},
        {std::string("ZOO 2.10 Archive.\x1A\0\0\xDC\xA7\xC4\xFD", 24), true, true},
        {"\x78\x9F\x3E\x22\x01\x01", true, true},
        {std::string("\x12\x34\x20\0\0\0\0**ACE**", 14), true, true},
        {"\x1A\x02" "eicar.com", true, true},
        {std::string("\x1A\0", 2), false, false},  // ARC's end marker alone
        {std::string("\0\0\0\0\x78\x56\x34\x12\x19\x04\0\x10", 12), false, false},  // SIS: UIDs at 4 and 8
        {std::string("\0\0\0\0\x6D\0\0\x10\x19\x04\0\x10", 12), true, true},
        {"<html>", false, false},
        {"M", false, false},  // too short for its magic
        {"PK\5\6", false, false},
    };
    for (const Case& c : cases) {
        u32 known = Full().headers(0, c.bytes.data(), static_cast<u32>(c.bytes.size()));
        EXPECT_EQ(known != kQ8NoKnownHeader, c.known) << Hex(c.bytes);
        EXPECT_EQ(Full().isMzPe(0, c.bytes.data(), static_cast<u32>(c.bytes.size())) != 0, c.executableOrArchive)
            << Hex(c.bytes);
    }
}

// The engine library carries the version record of its build, and the
// engine version is the same four numbers.
TEST(Q7EngineVersion, RecordInTheLibraryFileMatchesTheEngineVersion) {
    ASSERT_NE(Full().module, nullptr);
    u32 number = 0, kind = 0;
    char text[32];
    ASSERT_TRUE(GetFileVersion(Q7_ENGINE_FULL, &number, &kind, text));
    EXPECT_EQ(kind, kModuleKindElf64);
    unsigned a, b, c, d;
    ASSERT_EQ(sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d), 4) << text;
    EXPECT_EQ(Full().version(), a << 24 | b << 16 | c << 8 | d);
    EXPECT_EQ(number, VersionToNumber(text));
}

TEST(Q7EngineVariants, EachLacksItsEntry) {
    Engine noSigqa(Q7_ENGINE_NOSIGQA);
    Engine noVersion(Q7_ENGINE_NOVERSION);
    ASSERT_NE(noSigqa.module, nullptr);
    ASSERT_NE(noVersion.module, nullptr);
    EXPECT_EQ(noSigqa.sigqaUpdate, nullptr);
    EXPECT_NE(noSigqa.sigqaInit, nullptr);
    EXPECT_NE(noSigqa.version, nullptr);
    EXPECT_EQ(noVersion.version, nullptr);
    EXPECT_NE(noVersion.sigqaUpdate, nullptr);
    EXPECT_NE(noVersion.scan, nullptr);
}

std::vector<std::wstring> g_sigqaLog;
i32 SigQALog(void*, u32, u32, u32, const wchar_t* text) {
    g_sigqaLog.push_back(text);
    return 1;
}

TEST_F(Q7EngineTest, SigQAStartsAndStops) {
    Q8SigQARecord record{};
    record.size = sizeof record;
    record.version = 1;
    record.binaryName = L"vglx_l64";
    record.programVersion = 1000000;
    record.workDir = L"/tmp/sigqa";
    record.allOnes = 0xFFFFFFFF;
    record.log = SigQALog;
    record.one = 1;
    EXPECT_NE(Full().sigqaExit(handle), 0u);  // not running
    g_sigqaLog.clear();
    ASSERT_EQ(Full().sigqaInit(handle, &record), kQ8Ok);
    EXPECT_EQ(g_sigqaLog, std::vector<std::wstring>{L"SIGQA started"});
    EXPECT_EQ(Full().sigqaUpdate(handle), kQ8Ok);
    EXPECT_EQ(Full().sigqaExit(handle), kQ8Ok);
    EXPECT_NE(Full().sigqaUpdate(handle), kQ8Ok);
    record.size = 80;
    EXPECT_NE(Full().sigqaInit(handle, &record), kQ8Ok);
}

// Ten threads scan with one handle while the database is reloaded again and
// again; every scan sees a whole database, old or new.
TEST_F(Q7EngineTest, TenThreadsScanDuringReloads) {
    // Fewer reloads and scans under the sanitizers.
    const int kMinScans = static_cast<int>(vxtest::Scaled(300, 120));
    const u32 lastSerial = 100 + static_cast<u32>(vxtest::Scaled(20, 8)) - 1;
    std::string zip = MakeZip({{"inner/eicar.txt", Hex(kQ7Eicar), "deflated"}});
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> scans{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; t++) {
        threads.emplace_back([&, t] {
            while (!stop.load() || scans.load() < kMinScans) {
                Outcome a = ScanMemory(Full(), handle, kQ7Eicar);
                Outcome b = ScanMemory(Full(), handle, kQ7Pdf);
                Outcome c = ScanMemory(Full(), handle, zip);
                Outcome d = ScanMemory(Full(), handle, "clean text " + std::to_string(t));
                if (!a.found || b.name != "Test.PDF.Dropper.a" || c.chain.joined != "inner/eicar.txt" || d.found)
                    failures++;
                scans++;
            }
        });
    }
    std::string path = engineDir + "q7sigs.VDB";
    for (u32 v = 100; v < lastSerial + 1; v++) {
        WriteDatabase(path, SignatureList(v));
        EXPECT_EQ(Full().check(handle), 0u);
        EXPECT_EQ(Full().reload(handle), 0u);
    }
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    Q8VdbInfo info{};
    info.size = sizeof info;
    Full().info(handle, &info);
    EXPECT_EQ(info.serial, lastSerial);
}

// The q7vdb tool builds a database from a list that passes both checks; one
// flipped byte fails the check with the bad-section code.
TEST(Q7Tool, BuildListAndCheck) {
    CTestDir dir;
    WriteText(dir / "sigs.txt", SignatureList(5));
    std::string out;
    ASSERT_EQ(RunCommandOutput(std::string(Q7_TOOL) + " build '" + (dir / "sigs.txt") + "' '" + (dir / "db.vdb") + "'", &out), 0);
    EXPECT_EQ(RunCommandOutput(std::string(Q7_TOOL) + " check '" + (dir / "db.vdb") + "'", &out), 0);
    EXPECT_EQ(out, "check 0 strict ok\n");
    EXPECT_EQ(RunCommandOutput(std::string(Q7_TOOL) + " list '" + (dir / "db.vdb") + "'", &out), 0);
    EXPECT_NE(out.find("version 5 "), std::string::npos) << out;
    EXPECT_NE(out.find("signames"), std::string::npos) << out;
    EXPECT_NE(out.find("sig's(2)"), std::string::npos) << out;
    EXPECT_NE(out.find(" PACKED"), std::string::npos) << out;

    std::string bytes = ReadText(dir / "db.vdb");
    bytes[bytes.size() - 4] ^= 0x08;
    WriteText(dir / "bad.vdb", bytes);
    EXPECT_NE(RunCommandOutput(std::string(Q7_TOOL) + " check '" + (dir / "bad.vdb") + "'", &out), 0);
    EXPECT_EQ(out, "check 16 strict failed\n");

    WriteText(dir / "wrong.txt", "version 1\npattern 12 Name * 0g\n");
    EXPECT_NE(RunCommandOutput(std::string(Q7_TOOL) + " build '" + (dir / "wrong.txt") + "' '" + (dir / "w.vdb") +
                                   "' 2>&1",
                               &out),
              0);
    EXPECT_NE(out.find("line 2: bad hex digit"), std::string::npos) << out;
    EXPECT_FALSE(Exists(dir / "w.vdb"));
}

// An alias section whose last alias lacks its NUL: the container is sound,
// but the engine refuses the records instead of writing past its alias
// table, and the tool's check says so.
TEST(Q7Tool, AliasSectionWithoutFinalNulIsRefused) {
    ASSERT_NE(Full().module, nullptr);
    CTestDir dir;
    {
        VdbDatabase db;
        ASSERT_EQ(db.AppendToSection(kVdbSectionAliases, "Test.PDF\0Test", 13), kVdbOk);
        char error[256];
        ASSERT_TRUE(Q7BuildFromList(&db, "version 3\npattern 7 Test.Name * 414243\n", error, sizeof error)) << error;
        ASSERT_EQ(db.SaveToFile((dir / "Q7Sigs.vdb").c_str(), false), kVdbOk);
    }
    std::string out;
    EXPECT_NE(RunCommandOutput(std::string(Q7_TOOL) + " check '" + (dir / "Q7Sigs.vdb") + "'", &out), 0);
    EXPECT_EQ(out, "check 0 strict ok\nrecords failed\n");
    Q8Handle handle = 99;
    EXPECT_EQ(Full().Init(dir.Path(), &handle), kQ8BadDatabase);
    EXPECT_EQ(handle, 0u);
}

// A header whose entry count was raised lists rows of section bytes: list
// refuses what check refuses.
TEST(Q7Tool, ListRefusesACraftedHeader) {
    CTestDir dir;
    WriteDatabase(dir / "db.vdb", SignatureList(5));
    std::string bytes = ReadText(dir / "db.vdb");
    u32 count;
    memcpy(&count, &bytes[40], 4);
    count += 3;
    memcpy(&bytes[40], &count, 4);
    WriteText(dir / "crafted.vdb", bytes);
    std::string out;
    EXPECT_NE(RunCommandOutput(std::string(Q7_TOOL) + " list '" + (dir / "crafted.vdb") + "' 2>&1", &out), 0);
    EXPECT_NE(out.find("not a valid database"), std::string::npos) << out;
    EXPECT_EQ(out.find("offset"), std::string::npos) << out;
}

} // namespace
