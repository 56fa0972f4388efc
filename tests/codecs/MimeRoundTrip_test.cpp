// Round trip against python's email package: python builds 200 mails, our
// parser reads each and our writer writes it back, and python checks that
// both parse into the same tree with equal decoded payloads and that every
// signed part kept its bytes.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "codecs/mime/CMailParserEx.h"
#include "codecs/mime/CMimeMail.h"
#include "streams/stream/CMyStreamHandle.h"
#include "support/CommandOutput.h"
#include "support/SourceDir.h"

namespace {

std::string ScriptPath() { return VxSourcePath("tests/codecs/mime_roundtrip.py"); }

bool HavePython() {
    std::string out;
    return RunCommandOutput("python3 -c 'import email' 2>/dev/null && echo yes", &out) == 0 &&
           out == "yes\n";
}

// Parses in and writes the mail to out; false when either step failed.
bool RoundTrip(const std::string& in, const std::string& out, const char* spillDir) {
    CMyStreamHandle input(INVALID_HANDLE_VALUE, 0);
    CMyStreamHandle output(INVALID_HANDLE_VALUE, 0);
    if (!CMyStream::CreateFile(&output, out.c_str())) return false;
    if (!input.OpenSequentialRead(in.c_str())) return false;
    CMimeMail mail;
    mail.SetSpillDir(spillDir);
    CMailParserEx parser;
    if (!parser.Parse(&input, &mail, CMailParserEx::PARSE_NO_HEADER_BLOCK)) return false;
    bool ok = mail.Write(&output);
    return output.Close() && ok;
}

} // namespace

TEST(MimeRoundTrip, PythonGeneratedMailsSurviveParseAndWrite) {
    if (!HavePython()) GTEST_SKIP() << "python3 with the email package is not installed";
    char dir[] = "/tmp/vx_mime_rtXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string out;
    const int kMails = 200;
    ASSERT_EQ(RunCommandOutput("python3 " + ScriptPath() + " gen " + dir + " " +
                                   std::to_string(kMails) + " 7",
                               &out),
              0)
        << out;
    for (int n = 0; n < kMails; n++) {
        std::string base = std::string(dir) + "/" + std::to_string(n);
        // Every fourth mail spills its bodies into files, the rest stay in memory.
        ASSERT_TRUE(RoundTrip(base + ".eml", base + ".out", n % 4 == 0 ? dir : ":mem"))
            << "mail " << n;
    }
    int rc = RunCommandOutput(
        "python3 " + ScriptPath() + " check " + dir + " " + std::to_string(kMails), &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "OK " + std::to_string(kMails) + "\n") << "mails kept in " << dir;
    if (!HasFailure()) RunCommandOutput(std::string("rm -rf ") + dir, &out);
}
