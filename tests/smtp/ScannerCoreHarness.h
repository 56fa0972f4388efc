#pragma once
// A harness for the mail scanning core: an installation directory (the
// spool, temporary and quarantine directories, the mail log) with the
// stand-in virus engine and the built filter library with an antispam
// database made by mkfilterdb from a fixture rule set, a started scanner,
// and a current snapshot with the SMTP settings built from text. RunSpooled
// writes a spool file (header block and mail) and runs the core over it the
// way the relay's scanner item does; RunBuffered runs it over a message the
// way a mail proxy does.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "core/containers/HeapCString.h"
#include "smtp/scanner/CSmtpScannerCore.h"
#include "scan/EngineTree.h"
#include "scan/scanner/Scanner.h"
#include "smtp/SmtpTestSupport.h"
#include "smtp/settings/SmtpSettings.h"
#include "smtp/spool/SpoolHeader.h"
#include "streams/stream/CMyStreamHandle.h"
#include "core/text/Base64.h"
#include "support/SampleFiles.h"
#include "support/SourceDir.h"
#include "streams/MemStream.h"

namespace mailtest {

using smtptest::ListFiles;
using smtptest::ReadFile;
using smtptest::WriteFile;

constexpr u32 kReady = 30000;  // ms: generous for a loaded machine under ASan

// A second "virus" besides EICAR, known to the fixture database.
inline const char kMarker[] = "VXTEST-MARKER-7001-XYZ";

// The antispam fixture: a Subject with "free offer" is worth 8.3 points,
// a body line with "cheap pills" 4.0 (points in thousandths).
inline const char kSpamRules[] =
    "version 3\nbuilt 2026-01-02 03:04:05\n"
    "rule 100 8300 FREE_OFFER_SUBJECT\n"
    "rule 101 4000 CHEAP_PILLS_BODY\n"
    "expression 100 1 /free offer/ ||  Subject |\n"
    "expression 101 0 /cheap pills/i || body\n";

class TestScanner : public Scanner {
public:
    using Scanner::Scanner;
    ~TestScanner() override { GetEngine().Unload(false); }
};

// The envelope lines of a spool file, ended by the end line.
inline std::string Block(const std::string& from, const std::vector<std::string>& to,
                         const std::string& ip = "192.0.2.7", const std::string& host = "client.example.test") {
    std::string b = "FROM-HOST-NAME:" + host + "\r\nFROM-HOST-IP:" + ip + "\r\nSMTPSERVER:\r\nMAIL-FROM:" + from + "\r\n";
    for (const auto& r : to) b += "RCPT-TO:" + r + "\r\n";
    return b + "MESSAGE-ID:m0001\r\nEND-POSTVELD-HEADER:\r\n";
}

// data in base64, 76 characters a line, each line ended by CR LF.
inline std::string Base64Lines(const std::string& data) {
    std::vector<char> out((data.size() + 2) / 3 * 4 + 1);
    EncodeBase64(data.data(), static_cast<u32>(data.size()), out.data());
    const std::string encoded(out.data());
    std::string lines;
    for (size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";
    return lines;
}

// A mail that forwards inner as a message/rfc822 part (base64-encoded when
// asked); level makes its boundary and subject its own.
inline std::string ForwardedMail(const std::string& inner, int level, bool base64) {
    const std::string b = "fwd" + std::to_string(level);
    return "From: carol@example.test\r\nTo: bob@example.test\r\nSubject: forward " + std::to_string(level) +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
           "\r\nContent-Type: text/plain\r\n\r\nForwarded at level " + std::to_string(level) + ".\r\n--" + b +
           "\r\nContent-Type: message/rfc822\r\n" + (base64 ? "Content-Transfer-Encoding: base64\r\n" : "") +
           "Content-Disposition: attachment\r\n\r\n" + (base64 ? Base64Lines(inner) : inner) + "--" + b + "--\r\n";
}

// A multipart/mixed mail: a text body and base64 attachments (name, data).
inline std::string MultipartMail(const std::string& subject,
                                 const std::vector<std::pair<std::string, std::string>>& attachments,
                                 const std::string& text = "Hello,\r\nsee the files.\r\n") {
    std::string m = "From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nSubject: " + subject +
                    "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <t1@example.test>\r\n"
                    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                    "--b1\r\nContent-Type: text/plain\r\n\r\n" + text;
    for (const auto& [name, data] : attachments) {
        m += "--b1\r\nContent-Type: application/octet-stream; name=\"" + name +
             "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name +
             "\"\r\n\r\n" + Base64Lines(data);
    }
    return m + "--b1--\r\n";
}

// What python's email package sees in a mail (see mail_tool.py).
inline std::string PythonParts(const std::string& path) {
    return vxtest::RunCapture("python3 '" + VxSourcePath("tests/mailproxy/mail_tool.py") + "' parts '" + path + "'");
}

// The decoded first text part of the mail at path.
inline std::string PythonText(const std::string& path) {
    return vxtest::RunCapture("python3 '" + VxSourcePath("tests/mailproxy/mail_tool.py") + "' text '" + path + "'");
}

// The decoded attachment name of the mail at path, saved to out.
inline bool PythonSaveAttachment(const std::string& path, const std::string& name, const std::string& out) {
    const std::string command = "python3 '" + VxSourcePath("tests/mailproxy/mail_tool.py") + "' save '" + path +
                                "' '" + name + "' '" + out + "'";
    return std::system(command.c_str()) == 0;
}

inline std::string Sha256Hex(const std::string& data) {
    const std::string path = std::filesystem::temp_directory_path() / ("vxsha_" + std::to_string(getpid()));
    WriteFile(path, data);
    std::string out = vxtest::RunCapture("sha256sum '" + path + "'");
    std::filesystem::remove(path);
    return out.substr(0, 64);
}

// What one run of the core left.
struct CoreRun {
    bool forward = false;
    std::string result;
    std::string file;  // the mail (spool file or buffer) afterwards
    u32 infected = 0;
    u32 blockedAttachments = 0;
    u32 rating = 0;
    bool temporary = false;
    MailFinding finding;
};

class ScannerCoreTest : public smtptest::SpoolDirTest {
protected:
    void SetUp() override {
        SpoolDirTest::SetUp();
        std::filesystem::create_directories(dir + "/quarantine");
        tree.WriteDatabase(enginetree::SignatureList(1, enginetree::PatternLine(7001, "Vx.Test.Marker", kMarker)));
        std::filesystem::create_directories(tree.install + "antispam");
        // A link, not a copy: every test then loads the one library (the
        // binding never unloads it), not a module per test.
        std::filesystem::create_symlink(VX_FILTRA_LIB, tree.install + "antispam/filtra_l64.so");
        WriteFile(dir + "/asdb.txt", kSpamRules);
        const std::string command = std::string(VX_MKFILTERDB) + " '" + dir + "/asdb.txt' '" + tree.install +
                                    "antispam/antispam.sdb' > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        Configure("");
        scanner.SetThreadCount(2);
        scanner.ApplyConfiguration();
        ASSERT_EQ(scanner.GetEngineReadyEvent().Wait(kReady), 1u) << tree.GlobalLog();
        ASSERT_EQ(scanner.GetAntispamReadyEvent().Wait(kReady), 1u);
        ASSERT_TRUE(scanner.GetAntispam().HasEngine());
        SetServiceScanner(&scanner);
    }
    void TearDown() override {
        SetServiceScanner(nullptr);
        SpoolDirTest::TearDown();
    }

    // Installs a snapshot whose "smtp" section holds one scan setting
    // "default" (scan text inside it) and an inbound route of example.test
    // to it. serviceMask: the services the snapshot switches on (0: the
    // default); smtpExtra goes inside the "smtp" section.
    void Configure(const std::string& scan, const std::string& extra = "", u32 serviceMask = 0,
                   const std::string& smtpExtra = "") {
        ConfigSnapshot* snapshot = new ConfigSnapshot();
        const std::string text = "<smtp>\n<scansettings>\n<default>\n" + scan +
                                 "</default>\n</scansettings>\n<routes>\n000 @example.test default inbound MX\n</routes>\n"
                                 "<send>\ndns1 127.0.0.1\n</send>\n" + smtpExtra + "</smtp>\n" + extra;
        ASSERT_TRUE(LoadCfg(snapshot, text)) << text;
        snapshot->dirs.spoolIn.SetCStr((dir + "/mail/in/").c_str());
        snapshot->dirs.spoolScan.SetCStr((dir + "/mail/scan/").c_str());
        snapshot->dirs.spoolOut.SetCStr((dir + "/mail/out/").c_str());
        snapshot->dirs.tmp.SetCStr((dir + "/tmp/").c_str());
        snapshot->dirs.tmpMail.SetCStr((dir + "/tmp/mail/").c_str());
        snapshot->dirs.tmpScan.SetCStr((dir + "/tmp/scan/").c_str());
        snapshot->dirs.quarantine.SetCStr((dir + "/quarantine/").c_str());
        snapshot->hostName.SetCStr("gw.example.test");
        if (serviceMask != 0) snapshot->SetServiceMask(serviceMask);
        auto* smtp = new SmtpSettings();
        FString_G error;
        const bool loaded = smtp->Load(snapshot, error);
        snapshot->smtpSettings = smtp;
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
        ASSERT_TRUE(loaded) << error.CStr();
    }

    const MailScanSettings* DefaultSettings() {
        ConfigSnapshot* s = ConfigSnapshot::AcquireCurrent();
        const MailScanSettings* settings = GetSmtpSettings(s)->FindScanSettings("default");
        ConfigSnapshot::ReleaseRef(s);
        return settings;
    }

    static void Collect(CSmtpScannerCore& core, CoreRun& run, char* result) {
        run.result = result != nullptr ? result : "";
        run.infected = core.infectedParts;
        run.blockedAttachments = core.blockedAttachments;
        run.rating = core.rating;
        run.temporary = core.temporaryFailure;
        run.finding.name.AssignFString(core.firstFinding.name);
        run.finding.flags = core.firstFinding.flags;
        run.finding.signatureId = core.firstFinding.signatureId;
        run.finding.set = core.firstFinding.set;
    }

    // The relay's way: the spool file is input and output, no scan
    // settings (the route gives them), the core may drop.
    CoreRun RunSpooled(const std::string& spool, u32 readyWaitMs = kReady) {
        SpoolHeader envelope;
        CSmtpScannerCore::Params p;
        p.envelope = &envelope;
        return RunOverFile(Scan() + "S0001.mess", spool, p, readyWaitMs);
    }

    // A mail proxy's way: the message in a file stream, the given scan
    // settings and envelope, the core cannot drop.
    CoreRun RunBuffered(const std::string& message, SpoolHeader& envelope, u32 readyWaitMs = kReady) {
        CSmtpScannerCore::Params p;
        p.settings = DefaultSettings();
        p.envelope = &envelope;
        p.cannotDrop = true;
        return RunOverFile(dir + "/tmp/buffer.msg", message, p, readyWaitMs);
    }

    // Writes text to path and runs a core with p over that file as input
    // and output.
    CoreRun RunOverFile(const std::string& path, const std::string& text, CSmtpScannerCore::Params p,
                        u32 readyWaitMs) {
        WriteFile(path, text);
        CoreRun run;
        {
            CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
            EXPECT_TRUE(file.OpenWithFlags(3, path.c_str())) << path;
            p.input = &file;
            p.output = &file;
            CSmtpScannerCore core(p);
            core.readyWaitMs = readyWaitMs;
            char* result = g_SharedEmptyString;
            run.forward = core.ApplyFinalAction(&result);
            Collect(core, run, result);
            FreeHeapString(&result);
        }
        run.file = ReadFile(path);
        return run;
    }

    std::string Quarantine() const { return dir + "/quarantine/"; }

    enginetree::Tree tree;
    TestScanner scanner{tree.install.c_str()};
};

}  // namespace mailtest
