// Search speed of our regular-expression engine against PCRE2 (interpreter
// and JIT) on mail-body-like text, for patterns of the kind antispam rules
// use. Each iteration finds every match in a 64 KiB body, searching on from
// the end of the previous match; the price bench runs the price pattern over
// a body with a price in every few words, where the work per match counts
// rather than the scan between matches. PCRE2 takes the first alternative that
// matches where ours takes the longest, so match counts may differ for
// alternations; the speed is what is compared.

#define PCRE2_CODE_UNIT_WIDTH 8

#include <benchmark/benchmark.h>
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "codecs/regex/CRegexList.h"
#include "codecs/regex/RegexPattern.h"
#include "codecs/regex/RegexSearch.h"

namespace {

// The order matters: a benchmark's argument is an index here, and both price benchmarks take entry
// 2, so a pattern inserted before it would change what they search for. Entries 0, 1, 6 and 7 find
// nothing in Body() and therefore time a full scan. Entry 7 needs at least five capitals before
// the space, and "FREE OFFER" has four.
const char* const kPatterns[] = {
    "viagra|cialis|levitra",
    "click here",
    "\\$[0-9]+(\\.[0-9][0-9])?",
    "[a-z0-9._-]+@[a-z0-9.-]+\\.[a-z][a-z]+",
    "https?://[^ /\"]+/",
    "(free|cheap|discount) (pills|meds|watches)",
    "unsubscribe",
    "[A-Z][A-Z][A-Z][A-Z][A-Z]+ [A-Z][A-Z][A-Z]+",
};

// About 64 KiB of mail-like lines: ordinary words, a few addresses, links
// and prices, and now and then a spam phrase.
const std::string& Body() {
    // Built on the first call and then shared. The callers fetch it before their timed loops, so
    // generating the text is not measured.
    static const std::string body = [] {
        const char* words[] = {"the",    "meeting", "report",  "please", "attached", "regards", "quarterly",
                               "review", "project", "schedule", "thanks", "invoice",  "customer", "delivery",
                               "Monday", "office",  "team",     "update", "budget",   "number"};
        std::string s;
        // A fixed seed gives the same text on every run and for both engines, which keeps speeds
        // and match counts comparable.
        unsigned x = 12345;
        int line = 0;
        while (s.size() < 64 * 1024) {
            std::string l;
            while (l.size() < 70) {
                x = x * 1103515245u + 12345u;
                // The low bits of a generator modulo a power of two repeat after short periods, so
                // the word is picked from the upper 16. The 20 must equal the number of entries in
                // words.
                l += words[(x >> 16) % 20];
                l += ' ';
            }
            ++line;
            if (line % 17 == 0)
                l += "contact bob.smith@example.com ";
            if (line % 23 == 0)
                l += "see https://www.example.org/offer ";
            if (line % 29 == 0)
                l += "only $19.99 ";
            if (line % 97 == 0)
                l += "cheap pills FREE OFFER ";
            // The size is tested only between lines, so the body ends with a whole line and may
            // run slightly past 64 KiB.
            s += l + "\r\n";
        }
        return s;
    }();
    return body;
}

// About 64 KiB of order lines, each with several prices of differing
// forms ("$7", "$19.99", "$1250.5", "$ 3").
const std::string& PriceBody() {
    static const std::string body = [] {
        const char* words[] = {"item", "total", "only", "was", "now", "save", "each", "per", "order", "net"};
        std::string s;
        unsigned x = 54321;
        char price[32];
        while (s.size() < 64 * 1024) {
            x = x * 1103515245u + 12345u;
            s += words[(x >> 16) % 10];
            s += ' ';
            // Two bits choose one of four forms. The price pattern takes "$7" and "$19.99" whole,
            // but only "$1250" of "$1250.5", because its fraction needs two digits. It finds
            // nothing in "$ 3", where a space follows the dollar sign.
            const unsigned form = (x >> 20) % 4;
            // At most 4999, so the longest text, "$4999.99 ", fits easily in price.
            const unsigned amount = (x >> 8) % 5000;
            if (form == 0)
                snprintf(price, sizeof price, "$%u ", amount);
            else if (form == 1)
                snprintf(price, sizeof price, "$%u.%02u ", amount, (x >> 4) % 100);
            else if (form == 2)
                snprintf(price, sizeof price, "$%u.%u\r\n", amount, (x >> 4) % 10);
            else
                snprintf(price, sizeof price, "$ %u ", amount % 10);
            s += price;
        }
        return s;
    }();
    return body;
}

// Compiles once, then times only the searching. Pcre2Search mirrors this loop step by step, so a
// change to how one advances or counts belongs in the other too.
void VxSearch(benchmark::State& state, const char* pattern, const std::string& body) {
    RegexPattern re;
    RegexInit(&re);
    if (RegexCompile(&re, pattern, -1, REGEX_SYNTAX_PERL, 0) != 0) {
        state.SkipWithError("compile failed");
        return;
    }
    // Both start zeroed and are reused by every search of the run, then released after the loop.
    // If no search fills regs, its pointers stay null, which free accepts.
    RegexScratch scratch{};
    RegexRegisters regs{};
    const int length = static_cast<int>(body.size());
    i64 matches = 0;
    for (auto _ : state) {
        int start = 0;
        // A start equal to length is still tried, since a pattern that can match nothing may match
        // at the very end.
        while (start <= length) {
            int pos = RegexSearch(&re, &scratch, body.data(), length, start, length - start, &regs);
            if (pos < 0)
                break;
            ++matches;
            // Continues at the end of the match, or one byte on if the match was empty, otherwise
            // the loop would never finish. A match from 10 to 16 continues at 16, an empty one at
            // 10 continues at 11.
            start = regs.end[0] > pos ? regs.end[0] : pos + 1;
        }
    }
    // The total over the run divided by the passes gives the matches in one pass over the body.
    state.counters["matches"] = static_cast<double>(matches) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * length);
    state.SetLabel(pattern);
    RegexScratchFree(&scratch);
    free(regs.start);
    free(regs.end);
    RegexFree(&re);
}

void BM_Vx_Search(benchmark::State& state) {
    VxSearch(state, kPatterns[state.range(0)], Body());
}

void BM_Vx_Prices(benchmark::State& state) {
    VxSearch(state, kPatterns[2], PriceBody());
}

void Pcre2Search(benchmark::State& state, const char* pattern, const std::string& body, bool jit) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error,
                                     &offset, nullptr);
    if (!code) {
        state.SkipWithError("compile failed");
        return;
    }
    // pcre2_match uses the JIT code by itself once it exists, so this call is the only difference
    // between the two PCRE2 variants. Where JIT is unavailable the benchmark is skipped, rather
    // than reporting interpreter speed under the JIT name.
    if (jit && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
        pcre2_code_free(code);
        state.SkipWithError("no JIT");
        return;
    }
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    const PCRE2_SIZE length = body.size();
    i64 matches = 0;
    for (auto _ : state) {
        PCRE2_SIZE start = 0;
        while (start <= length) {
            // The whole body is passed with a start offset, not a shortened pointer, so the
            // pattern still sees the text before start as context.
            int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(body.data()), length, start, 0, md, nullptr);
            if (rc < 0)
                break;
            ++matches;
            PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            // ov[0] and ov[1] are the start and end of the whole match. Stepping one byte after an
            // empty match is enough because the pattern is compiled without UTF mode.
            start = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
        }
    }
    state.counters["matches"] = static_cast<double>(matches) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(length));
    state.SetLabel(pattern);
    pcre2_match_data_free(md);
    pcre2_code_free(code);
}

void BM_Pcre2_Search(benchmark::State& state) {
    Pcre2Search(state, kPatterns[state.range(0)], Body(), false);
}

void BM_Pcre2Jit_Search(benchmark::State& state) {
    Pcre2Search(state, kPatterns[state.range(0)], Body(), true);
}

void BM_Pcre2_Prices(benchmark::State& state) {
    Pcre2Search(state, kPatterns[2], PriceBody(), false);
}

constexpr int kPatternCount = static_cast<int>(sizeof(kPatterns) / sizeof(kPatterns[0]));

// DenseRange includes both ends, hence the minus one: eight patterns give arguments 0 to 7. The
// three search benchmarks use the same range so that equal arguments mean equal patterns.
BENCHMARK(BM_Vx_Search)->DenseRange(0, kPatternCount - 1);
BENCHMARK(BM_Pcre2_Search)->DenseRange(0, kPatternCount - 1);
BENCHMARK(BM_Pcre2Jit_Search)->DenseRange(0, kPatternCount - 1);
BENCHMARK(BM_Vx_Prices);
BENCHMARK(BM_Pcre2_Prices);

// A URL filter list: 1,000 host patterns, and 2,000 URLs of which one in a
// hundred names a listed host. Each URL is tried against the list until the
// first pattern that matches, as the access rules do.
constexpr int kListPatterns = 1000;

std::vector<std::string> ListPatterns() {
    std::vector<std::string> patterns;
    char text[160];
    for (int i = 0; i < kListPatterns; ++i) {
        // The number is padded to four digits, as in ListUrls(), so pattern 7 names host0007 and
        // no two patterns accept the same host.
        snprintf(text, sizeof text, "^https?://([a-z0-9-]+\\.)*host%04d\\.example\\.(com|net|org)/", i);
        patterns.push_back(text);
    }
    return patterns;
}

const std::vector<std::string>& ListUrls() {
    static const std::vector<std::string> urls = [] {
        std::vector<std::string> v;
        char text[160];
        for (int i = 0; i < 2000; ++i) {
            // Twenty of the 2,000 URLs name a listed host. (i * 7) % 1000 gives 0, 700, 400 and so
            // on, so the hits fall on ten patterns spread through the list, each used twice. The
            // other URLs match no pattern.
            if (i % 100 == 0)
                snprintf(text, sizeof text, "http://www.host%04d.example.net/index.html", (i * 7) % kListPatterns);
            else
                snprintf(text, sizeof text, "http://www.site%d.example.com/path/page%d.html?id=%d", i, i % 37, i * 13);
            v.push_back(text);
        }
        return v;
    }();
    return urls;
}

void BM_Vx_UrlList(benchmark::State& state) {
    CRegexList list("egrep");
    // The list is filled before the timed loop, so only matching is measured.
    for (const std::string& p : ListPatterns()) list.Add(p.c_str(), static_cast<i32>(p.size()), 0);
    i64 hits = 0;
    for (auto _ : state)
        for (const std::string& url : ListUrls())
            hits += list.Match(url.c_str(), static_cast<i32>(url.size())) != nullptr;
    state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(ListUrls().size()));
}

void BM_Pcre2_UrlList(benchmark::State& state) {
    std::vector<pcre2_code*> codes;
    for (const std::string& p : ListPatterns()) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        codes.push_back(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.c_str()), p.size(), 0, &error, &offset, nullptr));
        if (codes.back() == nullptr) {
            state.SkipWithError("compile failed");
            return;
        }
    }
    // One block serves all the patterns. Four pairs are enough for the whole match and the two
    // groups each pattern has.
    pcre2_match_data* md = pcre2_match_data_create(4, nullptr);
    i64 hits = 0;
    // A URL that is not listed runs through all 1,000 patterns, while a listed one stops at its
    // own. One pass therefore makes about 1.99 million pcre2_match calls.
    for (auto _ : state)
        for (const std::string& url : ListUrls())
            for (pcre2_code* code : codes)
                if (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(url.data()), url.size(), 0, 0, md, nullptr) >= 0) {
                    ++hits;
                    break;
                }
    state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
    // An item is a URL, not a pattern tried, so the rate reads as URLs per second in both list
    // benchmarks.
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(ListUrls().size()));
    pcre2_match_data_free(md);
    for (pcre2_code* code : codes) pcre2_code_free(code);
}

BENCHMARK(BM_Vx_UrlList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pcre2_UrlList)->Unit(benchmark::kMillisecond);

}  // namespace

// The pairs refer to benchmarks by function name, so renaming one means changing its string here.
// BM_Vx_Search appears twice, to be set against the PCRE2 interpreter and its JIT separately.
int main(int argc, char** argv) {
    return vxbench::RunWithRatios(argc, argv,
                                  {{"BM_Vx_Search", "BM_Pcre2_Search"}, {"BM_Vx_Search", "BM_Pcre2Jit_Search"},
                                   {"BM_Vx_Prices", "BM_Pcre2_Prices"},
                                   {"BM_Vx_UrlList", "BM_Pcre2_UrlList"}});
}
