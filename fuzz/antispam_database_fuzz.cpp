// libFuzzer target: the input as a downloaded antispam database: the
// library loads it (container, sections, rule and expression tables, zones,
// lists, tokens, digests) and, when the load succeeds, scans a fixed mail
// with it and writes both report forms. No DNS server is named, so no query
// leaves the process. The version record and its text must end inside their
// buffers.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "filterlib/antispam/AntiSpamApi.h"
#include "fuzz/AntiSpamSource.h"
#include "fuzz/ScratchFiles.h"

namespace {

const char kMail[] =
    "Received: from relay.example.net (relay.example.net [198.51.100.20])\r\n"
    "\tby mx.example.org with ESMTP id 1; Mon, 14 Dec 2026 10:00:00 +0000\r\n"
    "From: \"Offers\" <offers@listed-domain.com>\r\n"
    "To: someone@example.org\r\n"
    "Subject: FREE OFFER alphaword\r\n"
    "X-Campaign: x1\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "free offer betaword V1agra http://bayes-url.com/a http://198.51.100.99/x\r\n"
    "--b\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<html><body><a href=\"http://www.listed-domain.com/\">x</a></body></html>\r\n"
    "--b--\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 262144) return 0;
    const std::string path = WriteScratchFile("antispam.sdb", data, size);
    AntiSpamInitParams params{sizeof params, 0, path.c_str(), nullptr, nullptr, 0, 0};
    void* handle = AntiSpam_Init(&params);
    if (handle == reinterpret_cast<void*>(-1) || handle == nullptr) return 0;
    AsdbVersionRecord version;
    char text[128];
    memset(text, 'x', sizeof text);
    if (AntiSpam_GetAsdbVersion(handle, &version, text, sizeof text) == 0 && memchr(text, 0, sizeof text) == nullptr)
        abort();
    for (int form = 0; form < 2; ++form) {
        AntiSpamSource source{reinterpret_cast<const uint8_t*>(kMail), sizeof kMail - 1, 0};
        const AntiSpamScanRequest request = source.Request();
        void* ctx = AntiSpam_StartScan(handle, &request);
        char report[4096];
        memset(report, 'x', sizeof report);
        if (form == 0)
            AntiSpam_GetResult(ctx, report, sizeof report);
        else
            AntiSpam_GetResultHtml(ctx, report, sizeof report);
        if (memchr(report, 0, sizeof report) == nullptr) abort();
    }
    AntiSpam_Exit(handle);
    return 0;
}
