// Mail parser and writer throughput: mails per second for a typical mail and
// for a mail of 10 000 parts, with the heap the parsed tree has allocated
// (heap_MiB; an in-memory part body starts in a 256-byte block that doubles
// as it fills; a spillable one also keeps an 8 KiB read buffer) and the
// process's peak resident memory (peak_rss_MiB). The heap figure needs glibc's malloc: it reads 0
// under AddressSanitizer.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <string>

#include "codecs/mime/CMailParserEx.h"
#include "codecs/mime/CMimeMail.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

std::string TypicalMail() {
    std::string mail = "Received: from mx.example.com ([192.0.2.1]) by gw\r\nFrom: "
                       "a@example.com\r\nTo: b@example.com\r\n"
                       "Subject: quarterly figures\r\nMIME-Version: 1.0\r\nContent-Type: "
                       "multipart/mixed; boundary=\"m\"\r\n\r\n"
                       "--m\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
                       "quoted-printable\r\n\r\n";
    for (int i = 0; i < 60; i++)
        mail += "Dear colleague, the figures for the quarter are attached, caf=C3=A9 line " +
                std::to_string(i) + "\r\n";
    mail += "--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body>";
    for (int i = 0; i < 60; i++)
        mail += "<p>Dear colleague, the figures are attached.</p>\r\n";
    mail += "</body></html>\r\n--a--\r\n--m\r\nContent-Type: application/pdf; name=\"q.pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n";
    for (int i = 0; i < 400; i++)
        mail += "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFIvRmlsdGVyIC9GbGF0ZURlY29k\r\n";
    mail += "--m--\r\n";
    return mail;
}

std::string ManyPartMail(int parts) {
    std::string mail = "From: a@example.com\r\nSubject: many\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: multipart/mixed; boundary=\"p\"\r\n\r\n";
    for (int i = 0; i < parts; i++)
        mail += "--p\r\nContent-Type: text/plain; charset=us-ascii; name=\"part" +
                std::to_string(i) + ".txt\"\r\nContent-Disposition: attachment; filename=\"part" +
                std::to_string(i) + ".txt\"\r\n\r\nbody of part " + std::to_string(i) + "\r\n";
    mail += "--p--\r\n";
    return mail;
}

void Load(CMyStreamBuf* stream, const std::string& text) {
    stream->Write(text.data(), static_cast<u32>(text.size()));
    stream->Seek(0, 0);
}

u64 HeapInUse() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

double PeakResidentMiB() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void ParseBench(benchmark::State& state, const std::string& text, const char* spillDir = nullptr) {
    CMyStreamBuf input(32768, CMyStreamBuf::kUnlimited,
                       CMyStream::kReadBuffer | CMyStream::kSharedBuffer, 65536, 0);
    Load(&input, text);
    CMailParserEx parser;
    u64 treeBytes = 0;
    for (auto _ : state) {
        CMimeMail mail;
        if (spillDir != nullptr) mail.SetSpillDir(spillDir);
        u64 before = HeapInUse();
        if (!parser.Parse(&input, &mail, CMailParserEx::PARSE_NO_HEADER_BLOCK))
            state.SkipWithError("parse failed");
        treeBytes = HeapInUse() - before;
        benchmark::DoNotOptimize(mail.topPart);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["heap_MiB"] = static_cast<double>(treeBytes) / 1048576.0;
    state.counters["peak_rss_MiB"] = PeakResidentMiB();
}

void BM_ParseTypicalMail(benchmark::State& state) {
    ParseBench(state, TypicalMail());
}
BENCHMARK(BM_ParseTypicalMail);

void BM_Parse10000PartMail(benchmark::State& state) {
    ParseBench(state, ManyPartMail(10000));
}
BENCHMARK(BM_Parse10000PartMail)->Unit(benchmark::kMillisecond);

// The same with a spill directory, as the SMTP relay parses: every body is a
// mixed stream that would move to a file past 512 KiB.
void BM_Parse10000PartMailSpillable(benchmark::State& state) {
    ParseBench(state, ManyPartMail(10000), "/tmp");
}
BENCHMARK(BM_Parse10000PartMailSpillable)->Unit(benchmark::kMillisecond);

void BM_WriteTypicalMail(benchmark::State& state) {
    const std::string text = TypicalMail();
    CMyStreamBuf input(32768, CMyStreamBuf::kUnlimited,
                       CMyStream::kReadBuffer | CMyStream::kSharedBuffer, 65536, 0);
    Load(&input, text);
    CMimeMail mail;
    CMailParserEx parser;
    if (!parser.Parse(&input, &mail, CMailParserEx::PARSE_NO_HEADER_BLOCK))
        state.SkipWithError("parse failed");
    for (auto _ : state) {
        CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        if (!mail.Write(&out)) state.SkipWithError("write failed");
        benchmark::DoNotOptimize(out.m_size);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteTypicalMail);

} // namespace
