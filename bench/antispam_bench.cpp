// Antispam scans per second of one 10 KiB mail (a text and an HTML part
// with links) against a database of 100,000 body tokens and 500
// expression rules, on one thread: parsing, the nested-message walk, the
// mail reader with its URL hosts, and the result.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "filterlib/antispam/AntiSpamApi.h"
#include "filterlib/tools/FilterDbDescription.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

struct MemoryMail {
    std::string data;
    size_t pos = 0;
};

uint32_t ReadMemory(void* context, void* buffer, uint32_t size) {
    auto* m = static_cast<MemoryMail*>(context);
    size_t n = std::min<size_t>(size, m->data.size() - m->pos);
    std::memcpy(buffer, m->data.data() + m->pos, n);
    m->pos += n;
    return static_cast<uint32_t>(n);
}

int64_t SeekMemory(void* context, int64_t offset, uint32_t origin) {
    auto* m = static_cast<MemoryMail*>(context);
    int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(m->pos) : static_cast<int64_t>(m->data.size());
    m->pos = static_cast<size_t>(base + offset);
    return base + offset;
}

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
    char path[] = "/tmp/asbench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    std::string description = "version 1\n";
    for (int i = 0; i < 100000; ++i)
        description += "bodytoken tok" + std::to_string(i) + " " + std::to_string(i % 2000 - 1000) + " 3\n";
    for (int i = 0; i < 500; ++i)
        description += "rule " + std::to_string(1000 + i) + " 1 RULE_" + std::to_string(i) + "\nexpression " +
                       std::to_string(1000 + i) + " 0 /word" + std::to_string(i) + "/i || body\n";
    CMyStreamBuf input(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    input.Write(description.data(), static_cast<u32>(description.size()));
    input.Seek(0, 0);
    char error[256];
    if (BuildFilterDatabase(&input, path, error, sizeof error) != 0) {
        state.SkipWithError(error);
        return;
    }
    AntiSpamInitParams params{sizeof params, 0, path, nullptr, nullptr, 0, 0};
    void* handle = AntiSpam_Init(&params);
    unlink(path);
    if (handle == reinterpret_cast<void*>(-1)) {
        state.SkipWithError("database not loaded");
        return;
    }
    MemoryMail mail{TenKilobyteMail(), 0};
    AntiSpamScanRequest request{};
    request.size = sizeof request;
    request.source = reinterpret_cast<uint64_t>(&mail);
    request.read = ReadMemory;
    request.seek = SeekMemory;
    request.detailLevel = 1;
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
