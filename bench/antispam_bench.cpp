// Antispam scans per second of one 10 KiB mail (a text and an HTML part
// with links) against a database of 100,000 body tokens and 500
// expression rules, on one thread: parsing, the nested-message walk, the
// mail reader with its URL hosts, and the result.

#include <benchmark/benchmark.h>

#include <string>

#include "AntiSpamBenchSupport.h"

namespace {

using antispam_bench::MemoryMail;

std::string TenKilobyteMail() {
    std::string text;
    std::string html;
    for (int i = 0; text.size() < 4800; ++i)
        text += "Cheap offer number " + std::to_string(i) + " at http://shop" + std::to_string(i % 40) +
                ".example.com/item for you.\r\n";
    for (int i = 0; html.size() < 4800; ++i)
        html += "<p>Offer <a href=\"http://promo" + std::to_string(i % 40) + ".example.net/\">click</a></p>\r\n";
    return "MAIL-FROM:<sender@example.com>\r\nRCPT-TO:<rcpt@example.net>\r\nFROM-HOST-IP:192.0.2.25\r\n"
           "END-POSTVELD-HEADER:\r\n"
           "Received: from mx.example.com ([192.0.2.25]) by gw; Tue, 3 Mar 2026 10:00:00 +0000\r\n"
           "From: Sender <sender@example.com>\r\nTo: rcpt@example.net\r\nSubject: Cheap offers\r\n"
           "Date: Tue, 3 Mar 2026 08:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\n" + text +
           "--b\r\nContent-Type: text/html\r\n\r\n" + html + "--b--\r\n";
}

void BM_AntiSpamScan(benchmark::State& state) {
    std::string error;
    void* handle = antispam_bench::LoadBenchEngine(error);
    if (!handle) {
        state.SkipWithError(error.c_str());
        return;
    }
    MemoryMail mail{TenKilobyteMail(), 0};
    AntiSpamScanRequest request = antispam_bench::MemoryScanRequest(&mail);
    char result[4095];
    for (auto _ : state) {
        mail.pos = 0;
        void* context = AntiSpam_StartScan(handle, &request);
        benchmark::DoNotOptimize(AntiSpam_GetResult(context, result, sizeof result));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mail.data.size()));
    AntiSpam_Exit(handle);
}
BENCHMARK(BM_AntiSpamScan)->Unit(benchmark::kMicrosecond);

} // namespace
