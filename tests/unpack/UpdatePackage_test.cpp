// Update packages: signatures cross-checked with openssl, packages built by
// the writer and by hand (with patches from Debian's bsdiff), the refusals
// of damaged or hostile packages, and installs into a scratch tree.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"
#include "support/SampleFiles.h"
#include "unpack/update/UpdateJournal.h"
#include "unpack/update/UpdatePackage.h"
#include "unpack/update/UpdatePackageWriter.h"
#include "unpack/update/UpdatePaths.h"
#include "unpack/update/UpdateSignature.h"
#include "UnpackTestSupport.h"

namespace {

using unpacktest::Bytes;
using unpacktest::ReadFile;
using unpacktest::Shell;
using unpacktest::WriteFile;
namespace fs = std::filesystem;

// The shell's own lookup decides: "command -v" exits 0 when the name resolves. The name goes into
// the command line unquoted, so pass plain tool names only.
bool HaveTool(const char* name) { return Shell(std::string("command -v ") + name) == 0; }

// zlib's CRC-32 with a starting value of 0. The length is narrowed to uInt, so it holds for
// buffers below 4 GiB.
u32 Crc(const Bytes& b) { return u32(crc32(0, reinterpret_cast<const Bytef*>(b.data()), uInt(b.size()))); }

// Appends v with the low byte first, whatever the host's byte order: 60 becomes 3C 00 00 00.
void UpdatePackagePut32(Bytes* b, u32 v) {
    for (int i = 0; i < 4; i++) b->push_back(char(v >> (8 * i)));
}

// One entry in the package byte form.
Bytes EntryRecord(const std::string& name, u32 flags, const Bytes& data, u32 checksum) {
    Bytes e;
    UpdatePackagePut32(&e, kZvupEntryMagic);
    // The data size sits at offset 4 of the entry. The damage tests below patch it there by index,
    // so the order of these fields must stay as it is.
    UpdatePackagePut32(&e, u32(data.size()));
    // Length of the entry before its data: five 32-bit fields and 8 zero bytes make 28, then the
    // name and its terminating zero. For "bin/x" that is 28 + 5 + 1 = 34.
    UpdatePackagePut32(&e, u32(28 + name.size() + 1));
    // The checksum is written as given and never computed here, so a caller can store a wrong one,
    // or for a patch the CRC of the patched result instead of the CRC of the data.
    UpdatePackagePut32(&e, checksum);
    UpdatePackagePut32(&e, flags);
    e.append(8, '\0');
    e += name;
    e.push_back('\0');
    return e + data;
}

// A multi-entry package around the entries, with a correct package CRC.
Bytes Package(const Bytes& entries, u32 flags = kZvupMultiEntry | kZvupRefersInstalled) {
    // The explicit length keeps the zero bytes; without it the string would end after "ZVUP". The
    // header adds up to the 60 written next: 8 + 4 + 16 + four 32-bit fields + 16.
    Bytes h("ZVUP\0\0\0\0", 8);
    UpdatePackagePut32(&h, 60);
    Bytes org("org", 3);
    org.resize(16, '\0');
    h += org;
    UpdatePackagePut32(&h, 1000001);
    UpdatePackagePut32(&h, 1000002);
    // This CRC covers the entries alone. Tests can therefore change header bytes without upsetting
    // it, and entries damaged before this call still get a matching CRC, so the loader goes on to
    // its checks of the entry itself.
    UpdatePackagePut32(&h, Crc(entries));
    UpdatePackagePut32(&h, flags);
    Bytes type("program", 7);
    type.resize(16, '\0');
    return h + type + entries;
}

// An entry with no flags holds the file as it is, so its checksum is the CRC of its own data.
Bytes PlainEntry(const std::string& name, const Bytes& content) { return EntryRecord(name, 0, content, Crc(content)); }

// Holds the paths of the two PEM files, not the key material.
struct Keys {
    std::string priv, pub;
};

// An Ed25519 pair made by openssl itself.
Keys MakeKeys(const std::string& dir, const std::string& tag) {
    Keys k{dir + "/" + tag + ".key", dir + "/" + tag + ".pub"};
    // The exit status is dropped here, so callers have to notice a failure themselves, by checking
    // that the public key exists or by asserting a later openssl step. The "&&" leaves no public
    // key file when making the private key fails.
    Shell("openssl genpkey -algorithm ed25519 -out " + k.priv + " && openssl pkey -in " + k.priv + " -pubout -out " +
          k.pub);
    return k;
}

// Gives each test its own scratch directory. Packages, keys and new file versions go directly into
// root, while install is a subdirectory that stands for the installed tree, so listings of install
// show only what an installation left there.
class UpdatePackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.path();
        install = root + "/inst";
        fs::create_directories(install);
    }
    vxtest::TempDir tmp;
    std::string root, install;
};

TEST_F(UpdatePackageTest, SignaturesInteroperateWithOpenssl) {
    if (!HaveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
    Keys keys = MakeKeys(root, "a");
    Keys other = MakeKeys(root, "b");
    ASSERT_TRUE(fs::exists(keys.pub));
    std::string file = root + "/data.bin";
    WriteFile(file, unpacktest::RandomBytes(100000, 7));

    // Ours signs, openssl checks.
    ASSERT_EQ(SignUpdateFile(file.c_str(), keys.priv.c_str(), nullptr), kUpdateSigOk);
    // The null signature path above puts the signature beside the data file, with ".sig" added to
    // its name. An Ed25519 signature is 64 raw bytes.
    EXPECT_EQ(fs::file_size(file + ".sig"), 64u);
    EXPECT_EQ(Shell("openssl pkeyutl -verify -rawin -pubin -inkey " + keys.pub + " -in " + file + " -sigfile " + file +
                    ".sig"),
              0);
    // openssl signs, ours checks.
    std::string theirs = root + "/theirs.sig";
    // Ed25519 signs the message itself and not a digest made beforehand, so -rawin hands openssl
    // the file's bytes as they are.
    ASSERT_EQ(Shell("openssl pkeyutl -sign -rawin -inkey " + keys.priv + " -in " + file + " -out " + theirs), 0);
    EXPECT_EQ(VerifyUpdateSignatureFile(file.c_str(), theirs.c_str(), keys.pub.c_str()), kUpdateSigOk);

    // Another key, a changed byte, a cut signature, no signature, no key.
    EXPECT_EQ(VerifyUpdateSignatureFile(file.c_str(), nullptr, other.pub.c_str()), kUpdateSigMismatch);
    Bytes changed = ReadFile(file);
    // One flipped bit keeps the length the same, so only the content can make the check fail.
    changed[500] ^= 1;
    std::string changedFile = root + "/changed.bin";
    WriteFile(changedFile, changed);
    EXPECT_EQ(VerifyUpdateSignatureFile(changedFile.c_str(), (file + ".sig").c_str(), keys.pub.c_str()),
              kUpdateSigMismatch);
    Bytes sig = ReadFile(file + ".sig");
    // One byte short of 64. The expected answer is "no signature" and not "mismatch": a signature
    // of the wrong length counts as absent.
    WriteFile(root + "/short.sig", sig.substr(0, 63));
    EXPECT_EQ(VerifyUpdateSignatureFile(file.c_str(), (root + "/short.sig").c_str(), keys.pub.c_str()),
              kUpdateSigNoSignature);
    // With a null path the signature is looked for beside the data file, and changed.bin has no
    // .sig file.
    EXPECT_EQ(VerifyUpdateSignatureFile(changedFile.c_str(), nullptr, keys.pub.c_str()), kUpdateSigNoSignature);
    // The signature beside data.bin is still good, so the missing key file alone causes this
    // result.
    EXPECT_EQ(VerifyUpdateSignatureFile(file.c_str(), nullptr, (root + "/none.pem").c_str()), kUpdateSigBadKey);

    // A key of another type admits nothing, even with a signature it made.
    std::string rsa = root + "/rsa.key", rsaPub = root + "/rsa.pub";
    // Asserted, because a missing key file also gives kUpdateSigBadKey. If this command failed
    // unnoticed, the two checks below would pass for the wrong reason.
    ASSERT_EQ(Shell("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out " + rsa +
                    " && openssl pkey -in " + rsa + " -pubout -out " + rsaPub),
              0);
    EXPECT_EQ(VerifyUpdateSignatureFile(file.c_str(), nullptr, rsaPub.c_str()), kUpdateSigBadKey);
    EXPECT_EQ(SignUpdateFile(file.c_str(), rsa.c_str(), (root + "/rsa.sig").c_str()), kUpdateSigBadKey);
}

// Takes one entry of each kind through the writer, the loader, the patch step and the file step,
// then compares the installed tree with the expected contents.
TEST_F(UpdatePackageTest, WriterPackageInstallsPlainCompressedPatchedAndUnchanged) {
    Bytes oldProgram = unpacktest::TextBytes(200000, 1);
    Bytes newProgram = oldProgram;
    // The new text is 19 bytes in place of 20, so everything behind it moves by one byte and the
    // patch has to follow a shift. With the 13-byte tail the new file is 200000 - 1 + 13 = 200012
    // bytes.
    newProgram.replace(1000, 20, "a changed stretch..");
    newProgram += "appended tail";
    Bytes keep = "this file stays\n";
    WriteFile(install + "/bin/prog", oldProgram);
    WriteFile(install + "/conf/keep.txt", keep);
    WriteFile(root + "/new-prog", newProgram);
    Bytes lib = unpacktest::RandomBytes(50000, 3);
    WriteFile(root + "/lib.so", lib);
    WriteFile(root + "/readme", "plain text\n");

    UpdatePackageWriter writer;
    CMyStreamHandle a(INVALID_HANDLE_VALUE, 0), b(INVALID_HANDLE_VALUE, 0), c(INVALID_HANDLE_VALUE, 0),
        d(INVALID_HANDLE_VALUE, 0), e(INVALID_HANDLE_VALUE, 0);
    ASSERT_TRUE(a.OpenSequentialRead((install + "/bin/prog").c_str()));
    ASSERT_TRUE(b.OpenSequentialRead((root + "/new-prog").c_str()));
    ASSERT_TRUE(c.OpenSequentialRead((root + "/lib.so").c_str()));
    ASSERT_TRUE(d.OpenSequentialRead((root + "/readme").c_str()));
    ASSERT_TRUE(e.OpenSequentialRead((install + "/conf/keep.txt").c_str()));
    // The old version comes first and the new one second. The entry name is the path below the
    // installation, where ApplyPatches later finds the old file.
    ASSERT_EQ(writer.AddPatch("bin/prog", &a, &b), kZvupOk);
    ASSERT_EQ(writer.AddFile("lib/new/lib.so", &c, true), kZvupOk);
    // The name is given with a backslash and is expected on disk as doc/readme below.
    ASSERT_EQ(writer.AddFile("doc\\readme", &d, false), kZvupOk);
    ASSERT_EQ(writer.AddUnchanged("conf/keep.txt", &e), kZvupOk);
    // A refused name adds nothing: the package still loads with the four entries added above.
    EXPECT_EQ(writer.AddFile("../escape", &d, false), kZvupFormat);
    std::string pkg = root + "/p.zvup";
    ASSERT_EQ(writer.Save(pkg.c_str(), 1000001, 1000002, "program", "vigilox"), kZvupOk);

    UpdatePackage package;
    ASSERT_EQ(package.Load(pkg.c_str()), kZvupOk);
    EXPECT_EQ(package.EntryCount(), 4u);
    EXPECT_EQ(package.Header()->toVersion, 1000002u);
    // Has to run before WriteFiles, which returns kZvupUnappliedPatch for a patch entry that is
    // still raw.
    ASSERT_EQ(package.ApplyPatches(install.c_str()), kZvupOk);
    // With a umask of 0 nothing hides extra permission bits, so the 0755 checked below must come
    // from the installer itself.
    mode_t old = umask(0);
    i32 rc = package.WriteFiles(install.c_str());
    // The umask belongs to the whole process and a failing ASSERT leaves the test at once, so it
    // is restored before the result is looked at.
    umask(old);
    ASSERT_EQ(rc, kZvupOk);
    EXPECT_EQ(ReadFile(install + "/bin/prog"), newProgram);
    EXPECT_EQ(ReadFile(install + "/lib/new/lib.so"), lib);
    EXPECT_EQ(ReadFile(install + "/doc/readme"), "plain text\n");
    EXPECT_EQ(ReadFile(install + "/conf/keep.txt"), keep);
    // New program files are 0755 whatever the umask; nothing is left beside them.
    EXPECT_EQ(fs::status(install + "/lib/new/lib.so").permissions(), fs::perms(0755));
    int files = 0;
    // Counts regular files only, in all subdirectories. The four are prog, lib.so, readme and
    // keep.txt; a forgotten temporary file or journal would raise the number.
    for (auto& entry : fs::recursive_directory_iterator(install)) files += entry.is_regular_file();
    EXPECT_EQ(files, 4);

    // The listing names every entry.
    testing::internal::CaptureStdout();
    package.Print(stdout);
    std::string listing = testing::internal::GetCapturedStdout();
    EXPECT_NE(listing.find("orgfilename vigilox\n"), std::string::npos) << listing;
    // Versions are printed with nine digits, so 1000001 gets two leading zeros.
    EXPECT_NE(listing.find("version: 001000001 -> 001000002\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("- lib/new/lib.so\n"), std::string::npos) << listing;
}

TEST_F(UpdatePackageTest, PatchFromDebianBsdiffApplies) {
    if (!HaveTool("bsdiff")) GTEST_SKIP() << "Debian bsdiff is not installed";
    Bytes oldFile = unpacktest::TextBytes(80000, 5);
    // The new file drops the first 3000 bytes and gains 4000 at the end, 81000 in all, so the
    // patch must copy from a moved position and also add data of its own.
    Bytes newFile = oldFile.substr(3000) + unpacktest::RandomBytes(4000, 9);
    WriteFile(install + "/lib/a.so", oldFile);
    WriteFile(root + "/a.new", newFile);
    ASSERT_EQ(Shell("bsdiff " + install + "/lib/a.so " + root + "/a.new " + root + "/a.patch"), 0);
    // The checksum given is that of the finished file, not of the patch bytes. Package's default
    // flags include kZvupRefersInstalled, without which ApplyPatches has nothing to do.
    Bytes pkg = Package(EntryRecord("lib/a.so", kZvupEntryPatch, ReadFile(root + "/a.patch"), Crc(newFile)));
    WriteFile(root + "/p.zvup", pkg);
    UpdatePackage package;
    ASSERT_EQ(package.Load((root + "/p.zvup").c_str()), kZvupOk);
    ASSERT_EQ(package.ApplyPatches(install.c_str()), kZvupOk);
    ASSERT_EQ(package.WriteFiles(install.c_str()), kZvupOk);
    EXPECT_EQ(ReadFile(install + "/lib/a.so"), newFile);

    // The same patch against an installed file that differs fails its CRC.
    WriteFile(install + "/lib/a.so", oldFile.substr(1));
    // A BSDIFF40 patch carries no check of the file it was made for, so a wrong base shows only
    // when the result is compared with the entry's CRC.
    UpdatePackage again;
    ASSERT_EQ(again.Load((root + "/p.zvup").c_str()), kZvupOk);
    EXPECT_EQ(again.ApplyPatches(install.c_str()), kZvupChecksum);
}

// Damages one good package in a different way per case and expects the exact error code, which
// also pins down the order in which Load makes its checks.
TEST_F(UpdatePackageTest, LoadRefusesDamagedAndHostilePackages) {
    Bytes good = PlainEntry("bin/x", "content");
    struct Case {
        const char* what;
        Bytes bytes;
        i32 rc;
    };
    Bytes badMagic = Package(good);
    badMagic[0] = 'X';
    Bytes badCrc = Package(good);
    // Offset 70 is 10 bytes into the first entry, inside its record length. The expected answer is
    // still a checksum error, so the package CRC must be tested before the entry fields are read.
    badCrc[70] ^= 1;
    Bytes smallHeader = Package(good);
    // Offset 8 is the low byte of the header size, which goes from 60 to 59. The package CRC does
    // not cover it.
    smallHeader[8] = 59;
    Bytes wrongEntryMagic = good;
    wrongEntryMagic[0] ^= 1;
    // Only the entry's own CRC is off by one; Package computes the outer CRC over the entry as it
    // stands.
    Bytes badEntryCrc = EntryRecord("bin/x", 0, "content", Crc("content") + 1);
    Bytes unterminated = good;
    unterminated[28 + 5] = 'y';  // the zero after "bin/x"
    Bytes dataPastEnd = good;
    // Raises the data size from 7 to 100 bytes, far more than the 41-byte entry can hold.
    dataPastEnd[4] = 100;
    Bytes cut = Package(good);
    // The whole package is 60 + 41 = 101 bytes. The cut leaves 81, so the header is complete and
    // 21 bytes of the entry remain.
    cut.resize(cut.size() - 20);
    // The cases with bad names use PlainEntry, so their checksums are right and the name alone
    // must cause the refusal. A package without entries is valid and simply empty.
    Case cases[] = {
        {"wrong magic", badMagic, kZvupFormat},
        {"single-body package", Package(good, kZvupRefersInstalled), kZvupFormat},
        {"header size below 60", smallHeader, kZvupFormat},
        {"package crc", badCrc, kZvupChecksum},
        {"entry magic", Package(wrongEntryMagic), kZvupFormat},
        {"entry crc", Package(badEntryCrc), kZvupChecksum},
        {"unchanged entry with data", Package(EntryRecord("bin/x", kZvupEntryUnchanged, "d", 0)), kZvupFormat},
        {"name not terminated", Package(unterminated), kZvupFormat},
        {"data past the end", Package(dataPastEnd), kZvupFormat},
        {"bad bzip2 data", Package(EntryRecord("bin/x", kZvupEntryBzip2, "BZh9garbage", 0)), kZvupChecksum},
        {"parent directory", Package(PlainEntry("../etc/passwd", "x")), kZvupFormat},
        {"parent inside", Package(PlainEntry("bin/../../x", "x")), kZvupFormat},
        {"absolute", Package(PlainEntry("/etc/passwd", "x")), kZvupFormat},
        {"backslash root", Package(PlainEntry("\\etc\\passwd", "x")), kZvupFormat},
        {"drive letter", Package(PlainEntry("c:x", "x")), kZvupFormat},
        {"empty name", Package(PlainEntry("", "x")), kZvupFormat},
        {"no entries", Package(""), kZvupOk},
        {"good", Package(good), kZvupOk},
    };
    for (const Case& c : cases) {
        WriteFile(root + "/p.zvup", c.bytes);
        UpdatePackage package;
        EXPECT_EQ(package.Load((root + "/p.zvup").c_str()), c.rc) << c.what;
    }
    // A cut file: the package CRC no longer matches.
    WriteFile(root + "/p.zvup", cut);
    UpdatePackage package;
    EXPECT_EQ(package.Load((root + "/p.zvup").c_str()), kZvupChecksum);
    EXPECT_EQ(package.Load((root + "/missing.zvup").c_str()), kZvupCannotOpen);
    // Seen from inst, "../etc/passwd" would land in root/etc.
    EXPECT_FALSE(fs::exists(root + "/etc"));
}

// ApplyPatches compares unchanged entries with the installed files and reports differences;
// WriteFiles has nothing to write for them and succeeds regardless. That is why each case carries
// two results.
TEST_F(UpdatePackageTest, InstalledFileChecksAndUnappliedPatches) {
    WriteFile(install + "/a", "installed a");
    // An unchanged entry has no data, only the CRC that the installed file must have.
    Bytes refs = EntryRecord("a", kZvupEntryUnchanged, "", Crc("installed a"));
    struct Case {
        const char* what;
        Bytes entries;
        u32 flags;
        i32 apply;
        i32 write;
    };
    Case cases[] = {
        {"unchanged and equal", refs, kZvupMultiEntry | kZvupRefersInstalled, kZvupOk, kZvupOk},
        {"unchanged but differs", EntryRecord("a", kZvupEntryUnchanged, "", Crc("other")),
         kZvupMultiEntry | kZvupRefersInstalled, kZvupChecksum, kZvupOk},
        {"unchanged but missing", EntryRecord("b", kZvupEntryUnchanged, "", 0), kZvupMultiEntry | kZvupRefersInstalled,
         kZvupCannotOpen, kZvupOk},
        // Without header bit 1 nothing is patched, and the raw patch must
        // never be installed as the file.
        {"patch without header flag", EntryRecord("a", kZvupEntryPatch, "BSDIFF40xxxx", 0), kZvupMultiEntry,
         kZvupNothingToPatch, kZvupUnappliedPatch},
    };
    for (const Case& c : cases) {
        WriteFile(root + "/p.zvup", Package(c.entries, c.flags));
        UpdatePackage package;
        ASSERT_EQ(package.Load((root + "/p.zvup").c_str()), kZvupOk) << c.what;
        EXPECT_EQ(package.ApplyPatches(install.c_str()), c.apply) << c.what;
        EXPECT_EQ(package.WriteFiles(install.c_str()), c.write) << c.what;
        // None of these cases may touch the installed file, whatever the two calls return.
        EXPECT_EQ(ReadFile(install + "/a"), "installed a") << c.what;
    }
}

TEST_F(UpdatePackageTest, WritesStayInsideTheInstallation) {
    // A link inside the installation that leads out of it.
    std::string outside = root + "/outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, install + "/lib");
    WriteFile(install + "/bin/ok", "old");
    // The harmless entry comes first on purpose. If files were replaced one by one, bin/ok would
    // already be new when lib/evil.so is refused.
    WriteFile(root + "/p.zvup", Package(PlainEntry("bin/ok", "new") + PlainEntry("lib/evil.so", "evil")));
    UpdatePackage package;
    ASSERT_EQ(package.Load((root + "/p.zvup").c_str()), kZvupOk);
    EXPECT_EQ(package.WriteFiles(install.c_str()), kZvupCannotWrite);
    // Nothing replaced: the refused entry stops the whole install.
    EXPECT_FALSE(fs::exists(outside + "/evil.so"));
    EXPECT_EQ(ReadFile(install + "/bin/ok"), "old");
    // Only "ok" itself may be left in bin, so a temporary file prepared for it must be gone after
    // the refusal.
    EXPECT_EQ(std::distance(fs::directory_iterator(install + "/bin"), fs::directory_iterator()), 1);

    char out[4096];
    // Refused because of the link at lib, although no file named x exists behind it.
    EXPECT_FALSE(ResolveUpdateTarget(install.c_str(), "lib/x", out, sizeof out));
    // In the C++ literal this is two backslashes and later two slashes. Each run of separators
    // becomes a single slash in the result.
    ASSERT_TRUE(ResolveUpdateTarget(install.c_str(), "bin\\\\new//x", out, sizeof out));
    EXPECT_EQ(std::string(out), install + "/bin/new/x");
}

TEST_F(UpdatePackageTest, ReplacedFileKeepsModeWithoutGroupOrWorldWrite) {
    WriteFile(install + "/script", "old");
    // Sets the mode exactly, as the umask does not apply here. Taking away group and world write
    // turns 0666 into the 0644 expected below, which also differs from the 0755 of new files.
    fs::permissions(install + "/script", fs::perms(0666));
    WriteFile(root + "/p.zvup", Package(PlainEntry("script", "new")));
    UpdatePackage package;
    ASSERT_EQ(package.Load((root + "/p.zvup").c_str()), kZvupOk);
    ASSERT_EQ(package.WriteFiles(install.c_str()), kZvupOk);
    EXPECT_EQ(fs::status(install + "/script").permissions(), fs::perms(0644));
}

TEST_F(UpdatePackageTest, SignedLoadChecksTheBytesItParses) {
    if (!HaveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
    Keys keys = MakeKeys(root, "k");
    std::string pkg = root + "/p.zvup";
    WriteFile(pkg, Package(PlainEntry("bin/x", "content")));
    UpdatePackage unsigned_;
    // No .sig file exists yet. LoadSigned reports a missing signature with the same code as a
    // wrong one.
    EXPECT_EQ(unsigned_.LoadSigned(pkg.c_str(), keys.pub.c_str()), kZvupBadSignature);
    // The detached signature covers the complete package file, including the header that the
    // package CRC leaves out.
    ASSERT_EQ(Shell("openssl pkeyutl -sign -rawin -inkey " + keys.priv + " -in " + pkg + " -out " + pkg + ".sig"), 0);
    UpdatePackage signed_;
    ASSERT_EQ(signed_.LoadSigned(pkg.c_str(), keys.pub.c_str()), kZvupOk);
    EXPECT_NE(signed_.Find("bin/x"), nullptr);
    // A package changed after signing is refused, its CRC made right again.
    WriteFile(pkg, Package(PlainEntry("bin/x", "CONTENT")));
    // The .sig file of the earlier content is still in place, so the signature is the only thing
    // that can give the change away.
    UpdatePackage changed;
    EXPECT_EQ(changed.LoadSigned(pkg.c_str(), keys.pub.c_str()), kZvupBadSignature);
}

TEST_F(UpdatePackageTest, FlatNamesAndDuplicateEntries) {
    WriteFile(root + "/p.zvup",
              Package(PlainEntry("deep/dir/tool", "first") + PlainEntry("other/tool", "second") +
                      PlainEntry("x/", "empty after the cut")));
    // Flat names keep only the part behind the last separator: "deep/dir/tool" becomes "tool", and
    // "x/" becomes empty.
    UpdatePackage flat(1024, UpdatePackage::kOptionFlatNames);
    // A name that ends in a separator has no file name left: refused.
    EXPECT_EQ(flat.Load((root + "/p.zvup").c_str()), kZvupFormat);
    WriteFile(root + "/p.zvup", Package(PlainEntry("deep/dir/tool", "first") + PlainEntry("other/tool", "second")));
    // The same object is loaded again after a refused load, which must not leave it unusable.
    ASSERT_EQ(flat.Load((root + "/p.zvup").c_str()), kZvupOk);
    // Both names shorten to "tool". The later entry takes the place of the earlier one, so a
    // single entry with the content "second" remains.
    ASSERT_EQ(flat.EntryCount(), 1u);
    ASSERT_EQ(flat.WriteFiles(install.c_str()), kZvupOk);
    EXPECT_EQ(ReadFile(install + "/tool"), "second");
}

// Takes one body through packing and unpacking, first stored and then compressed with bzip2, and
// uses the same packed bytes for the two refusals at the end.
TEST_F(UpdatePackageTest, SingleBodyPackages) {
    Bytes body = unpacktest::TextBytes(70000, 4);
    for (bool compress : {false, true}) {
        CMyStreamBuf source(32768, CMyStreamBuf::kUnlimited, 0, 0, 0), packed(32768, CMyStreamBuf::kUnlimited, 0, 0, 0),
            plain(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        source.Write(body.data(), u32(body.size()));
        // Value-initialised, so the fields not set below are zero and the type name is padded with
        // zeros.
        ZvupHeader tmpl{};
        strcpy(tmpl.type, "database");
        tmpl.toVersion = 77;
        // Neither value includes kZvupMultiEntry, which is what makes UpdatePackage::Load refuse
        // the file further down.
        tmpl.flags = compress ? kZvupBzip2Body : 0;
        ASSERT_TRUE(PackSingleZvup(&source, &packed, &tmpl));
        ZvupHeader head{};
        ASSERT_TRUE(UnpackSingleZvup(&packed, &plain, &head)) << compress;
        EXPECT_EQ(head.toVersion, 77u);
        // The stored checksum is that of the unpacked body, in the compressed case too.
        EXPECT_EQ(head.checksum, Crc(body));
        Bytes got(size_t(plain.GetSize()), '\0');
        plain.Seek(0, 0);
        plain.ReadExact(got.data(), u32(got.size()));
        EXPECT_EQ(got, body);
        // The multi-entry loader refuses the single form.
        std::string path = root + "/single.zvup";
        CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
        ASSERT_TRUE(CMyStream::CreateFile(&file, path.c_str()));
        packed.Seek(0, 0);
        // The length is the largest 64-bit value, so the copy runs to the end of the stream.
        packed.CopyTo(&file, ~0ull);
        // Closed before Load opens the file by its path, so that the whole package is there to be
        // read.
        file.Close();
        UpdatePackage package;
        EXPECT_EQ(package.Load(path.c_str()), kZvupFormat);
        // A flipped body byte fails the checksum.
        packed.Seek(100, 0);
        u8 byte = 0;
        packed.Read(&byte, 1);
        byte ^= 0x40;
        // Reading the byte moved the position on by one, so it is set back to overwrite that same
        // byte.
        packed.Seek(100, 0);
        packed.Write(&byte, 1);
        // Drops the good output of the first run, so the failing run starts with an empty stream.
        plain.Clear();
        EXPECT_FALSE(UnpackSingleZvup(&packed, &plain, nullptr)) << compress;
    }
}

// The step of an install at which the child below kills itself.
int g_killAtStep = 0;
// Counted only in the forked child, on its own copy of the variable. The parent's stays 0, so
// every child starts at 0 without a reset.
int g_stepsSeen = 0;

// Called by the installer at each of its steps. SIGKILL cannot be caught, so no destructor or
// cleanup code runs and the files stay as an abrupt death leaves them.
void KillAtStep(const char*) {
    // Counts first and compares afterwards: the first step is number 1, and a g_killAtStep of 0
    // never matches.
    if (++g_stepsSeen == g_killAtStep) raise(SIGKILL);
}

// Runs WriteFiles of the package in a child that SIGKILLs itself at the
// given step (0: never). The child's wait status.
int InstallInChild(const std::string& package, const std::string& install, int killAt) {
    pid_t pid = fork();
    if (pid == 0) {
        g_killAtStep = killAt;
        // Set after the fork, so the parent's own installs run without the hook.
        SetUpdateInstallStepHook(KillAtStep);
        UpdatePackage p;
        int rc = p.Load(package.c_str()) == kZvupOk && p.WriteFiles(install.c_str()) == kZvupOk ? 0 : 1;
        // _exit skips the exit handlers and the stdio flush, so the child cannot write out test
        // output that it inherited in its buffers.
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Names that a temporary file of an install or of the journal would have.
std::vector<std::string> TemporaryNames(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        // Looks at the part behind the last dot. It must have exactly the temporary suffix length
        // and hold only lower-case hex digits, so names such as a.dat are not reported.
        size_t dot = name.rfind('.');
        if (dot != std::string::npos && name.size() - dot - 1 == kTemporaryBesideSuffixLength &&
            name.find_first_not_of("0123456789abcdef", dot + 1) == std::string::npos)
            found.push_back(name);
    }
    return found;
}

TEST_F(UpdatePackageTest, AKillAtAnyStepOfAnInstallLeavesThePackageAllOldOrAllNew) {
    // Two replaced files (the version-bearing one among them) and a new one.
    const Bytes oldA = unpacktest::RandomBytes(300000, 1), newA = unpacktest::RandomBytes(400000, 2);
    const Bytes oldB = "version 1.0.0\n", newB = "version 1.0.27\n";
    const Bytes newC = unpacktest::RandomBytes(70000, 3);
    // Full pictures of the tree as name and content. c.dat is missing from the first map because
    // the package brings it in new.
    const std::map<std::string, Bytes> before = {{"zorvekq7/a.dat", oldA}, {"zorvekq7/b.dat", oldB}};
    const std::map<std::string, Bytes> after = {
        {"zorvekq7/a.dat", newA}, {"zorvekq7/b.dat", newB}, {"zorvekq7/c.dat", newC}};
    const std::string package = root + "/p.zvup";
    WriteFile(package, Package(PlainEntry("zorvekq7/a.dat", newA) + PlainEntry("zorvekq7/b.dat", newB) +
                               PlainEntry("zorvekq7/c.dat", newC)));
    // Steps: prepared, three written, committed, three renamed, done.
    constexpr int kSteps = 9;
    // The steps are 1 prepared, 2 to 4 written, 5 committed, 6 to 8 renamed, 9 done. The extra
    // round with 10 never reaches its kill and must end normally. Together the rounds fix the
    // number of steps at exactly nine; adding a step to the installer means changing kSteps and
    // the limits below.
    for (int killAt = 1; killAt <= kSteps + 1; killAt++) {
        SCOPED_TRACE("kill at step " + std::to_string(killAt));
        // A fresh directory per round keeps the remains of one kill out of the next.
        const std::string dir = root + "/inst" + std::to_string(killAt);
        for (const auto& [name, content] : before) WriteFile(dir + "/" + name, content);
        int status = InstallInChild(package, dir, killAt);
        if (killAt <= kSteps) {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        // Under its final name every file is whole, old or new, right after
        // the kill.
        for (const auto& [name, content] : after) {
            // A missing file is passed over here, since c.dat may rightly not exist yet. A lost
            // old file is caught by the comparison of the whole tree below.
            if (!fs::exists(dir + "/" + name)) continue;
            Bytes now = ReadFile(dir + "/" + name);
            EXPECT_TRUE(now == content || (before.count(name) != 0 && now == before.at(name))) << name;
        }
        // The next run settles it: back before the commit, forward after it.
        const UpdateRecovery expected = killAt <= 4 ? kUpdateRolledBack : killAt <= 8 ? kUpdateCompleted
                                                                                     : kUpdateNoJournal;
        // Up to step 4 the journal holds no commit and the old files win. From 5 to 8 it is
        // committed and the remaining renames are made up for. At 9 and in the unkilled round the
        // journal is already gone.
        EXPECT_EQ(RecoverUpdateInstall(dir.c_str()), expected);
        std::map<std::string, Bytes> files = unpacktest::TreeFiles(dir);
        EXPECT_TRUE(files == (killAt <= 4 ? before : after));
        // The message is evaluated only when the expectation fails, and then the list has at least
        // one element, so taking the first is valid.
        EXPECT_TRUE(TemporaryNames(dir).empty()) << TemporaryNames(dir)[0];
        EXPECT_FALSE(fs::exists(dir + "/" + kUpdateJournalName));
        // And the install itself, run again, ends all new.
        UpdatePackage again;
        // Shows that the recovered tree is a sound base for a new install, both when it was rolled
        // back and when it was completed.
        ASSERT_EQ(again.Load(package.c_str()), kZvupOk);
        EXPECT_EQ(again.WriteFiles(dir.c_str()), kZvupOk);
        EXPECT_TRUE(unpacktest::TreeFiles(dir) == after);
    }
}

TEST_F(UpdatePackageTest, AnUnfinishedInstallIsSettledByTheNextInstall) {
    // The journal of a committed install whose second file was not renamed
    // yet, beside a stray temporary file of a prepared one.
    WriteFile(install + "/bin/a", "new a");
    WriteFile(install + "/bin/b", "old b");
    WriteFile(install + "/bin/b.0123456789abcdef", "new b");
    // The journal does not name this file, yet it must be gone in the end, recognised by the form
    // of its suffix. a.keep below has no such suffix and must stay.
    WriteFile(install + "/bin/a.fedcba9876543210", "half");
    WriteFile(install + "/bin/a.keep", "not a temporary file");
    // A journal is a state line followed by records of suffix, tab, name and a zero byte. The
    // zeros are pushed separately because a plain string literal would end at them.
    Bytes journal("ZVUPJOURNAL commit\n");
    // There is no file bin/a.aaaaaaaaaaaaaaaa. That stands for a rename already done, and recovery
    // has to accept it as finished.
    journal += "aaaaaaaaaaaaaaaa\tbin/a";
    journal.push_back('\0');
    journal += "0123456789abcdef\tbin/b";
    journal.push_back('\0');
    WriteFile(install + "/" + kUpdateJournalName, journal);
    WriteFile(install + "/bin/other", "old other");
    WriteFile(root + "/p.zvup", Package(PlainEntry("bin/other", "new other")));
    UpdatePackage package;
    ASSERT_EQ(package.Load((root + "/p.zvup").c_str()), kZvupOk);
    // The package contains only bin/other. That bin/b also turns new shows that WriteFiles
    // completes the old journal as part of its own run.
    ASSERT_EQ(package.WriteFiles(install.c_str()), kZvupOk);
    // The comparison covers the whole tree, so a leftover journal or temporary file would fail it
    // as well.
    EXPECT_TRUE(unpacktest::TreeFiles(install) == (std::map<std::string, Bytes>{{"bin/a", "new a"},
                                                                               {"bin/b", "new b"},
                                                                               {"bin/a.keep", "not a temporary file"},
                                                                               {"bin/other", "new other"}}));

    // A journal that names a place outside the installation, or is cut, is
    // left alone: nothing is renamed or removed on its word.
    struct Case {
        const char* what;
        Bytes text;
    };
    // Bytes(1, '\0') adds the zero that ends a record. The cut record lacks it on purpose, and the
    // bad suffix differs from a valid one only in its upper-case digits.
    const Case cases[] = {
        {"escaping name", Bytes("ZVUPJOURNAL commit\n0123456789abcdef\t../x") + Bytes(1, '\0')},
        {"bad suffix", Bytes("ZVUPJOURNAL commit\n0123456789ABCDEF\tbin/b") + Bytes(1, '\0')},
        {"cut record", Bytes("ZVUPJOURNAL commit\n0123456789abcdef\tbin/b")},
        {"unknown state", Bytes("ZVUPJOURNAL maybe\n")},
    };
    for (const Case& c : cases) {
        WriteFile(install + "/" + kUpdateJournalName, c.text);
        // Written anew each round. It has the very name that the cut record points to, so acting
        // on that record would visibly change bin/b.
        WriteFile(install + "/bin/b.0123456789abcdef", "stray");
        EXPECT_EQ(RecoverUpdateInstall(install.c_str()), kUpdateRecoveryFailed) << c.what;
        EXPECT_EQ(ReadFile(install + "/bin/b"), "new b") << c.what;
        EXPECT_TRUE(fs::exists(install + "/bin/b.0123456789abcdef")) << c.what;
        // An install refuses to go on over it.
        EXPECT_EQ(package.WriteFiles(install.c_str()), kZvupCannotWrite) << c.what;
    }
}

} // namespace
