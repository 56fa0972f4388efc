// libFuzzer target: the whole antispam scan of a mail, as a spooled mail
// read through the request's callbacks, with a fixed database built at the
// first call (rules, expressions with tags and look-aheads, meta rules,
// tokens, digests, zones, lists). No DNS server is named, so no query
// leaves the process. Both report forms are written at detail level 2.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "filterlib/antispam/AntiSpamApi.h"
#include "fuzz/AntiSpamSource.h"
#include "filterlib/tools/FilterDbDescription.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

namespace {

const char kDescription[] = R"(version 1
rule 2 2 HTML_RATIO
rule 4 1 EMPTY_SUBJECT
rule 19 3 SUBJ_SHOUTING
rule 46 2 ODD_HEADER
rule 66 5 LOCAL_BLACKLIST
rule 75 6 IXHASH_LOCAL
rule 79 2 SUBJ_CYRILLIC
rule 100 3 EXPR_SUBJECT
rule 101 3 EXPR_TAGS
rule 102 3 EXPR_NEGATIVE
rule 103 3 EXPR_HEADER
rule 200 10 META_BOTH
rule 907 8 BAYES_93
rule 918 6 URL_BAYES_99
ruledesc 100 a subject rule
expression 100 1 /free offer/ || subject | body
expression 101 0 /<inter W1><V><I><A>gra/i || body
expression 102 0 /<inter W0>foo(?!bar)\w+/ || body | url
expression 103 0 /^x/ || header:X-Campaign | contentheader:Content-Type:charset | helo | appheader
meta 200 0 100 100 10 1 3 100 101 2 12 101 7 14 101 0 0
bodytoken alphaword 950 5
bodytoken betaword 950 5
urltoken bayes-url.com 990 9
urladdress 198.51.100.99
urldomain 77 listed-domain.com
ignoredomain example.org
blacklistip 203.0.113.50
blacklistnet 198.18.0.0/15 400
whitelist 10.0.0.0/8
suffix co.uk
zone 1 bl.test
answer 300 127.0.0.2 255.255.255.255 1
digest 00112233445566778899aabbccddeeff
)";

void* Handle() {
    static void* handle = [] {
        char path[] = "/tmp/antispam_scan_fuzz_XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0)
            abort();
        close(fd);
        CMyStreamStaticBuffer description(reinterpret_cast<const u8*>(kDescription), sizeof kDescription - 1);
        char error[256];
        if (BuildFilterDatabase(&description, path, error, sizeof error) != 0)
            abort();
        AntiSpamInitParams params{sizeof params, 0, path, nullptr, nullptr, 0, 0};
        void* h = AntiSpam_Init(&params);
        unlink(path);
        if (h == reinterpret_cast<void*>(-1))
            abort();
        return h;
    }();
    return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AntiSpamSource source{data, size, 0};
    const AntiSpamScanRequest request = source.Request();
    void* ctx = AntiSpam_StartScan(Handle(), &request);
    char report[4096];
    if (size % 2 == 0)
        AntiSpam_GetResult(ctx, report, sizeof report);
    else
        AntiSpam_GetResultHtml(ctx, report, sizeof report);
    if (memchr(report, 0, sizeof report) == nullptr)
        abort();
    return 0;
}
