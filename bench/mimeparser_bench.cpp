// Mail parser and writer throughput. Three mails are parsed by our parser
// and, when GMime 3 is installed (pkg-config gmime-3.0), by GMime in the
// same run on the same bytes:
//   LargeParts  about 10 MB: a text part and 82 base64 attachments of ~120 KB
//   2412Parts   2,412 parts: alternative groups of quoted-printable text and
//               HTML, each with a small base64 attachment
//   10000Parts  10,000 tiny text parts in one multipart/mixed
// Both sides do the same work: headers and part tree, and every leaf body
// decoded into memory (GMime: each part's content written through its
// decoder into a memory stream, all kept until the mail is dropped).
//
// Each row reports heap_MiB, the heap the parsed mail holds (glibc's
// malloc statistics: 0 under AddressSanitizer), and peak_rss_MiB. Our rows
// also run the spillable path (a spill directory set, as the SMTP relay
// parses: every body is a mixed stream that moves to a file past 512 KiB).
// After the runs the bench prints ours / GMime speed ratios and the
// spillable path's time and heap over the in-memory path's.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "codecs/mime/CMailParserEx.h"
#include "codecs/mime/CMimeMail.h"
#include "streams/stream/CMyStreamBuf.h"

#ifdef VX_BENCH_GMIME
#include <gmime/gmime.h>
#endif

namespace {

// Deterministic bytes that do not compress: base64 lines of 76 characters.
std::string Base64Lines(u64 bytes, u32 seed) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Room for 4 characters per 3 bytes plus a CRLF per 57 bytes (76 characters); bytes / 28
    // slightly exceeds the 2 / 57 needed, and the 8 covers rounding and a short last line.
    out.reserve(bytes * 4 / 3 + bytes / 28 + 8);
    // The multiplier is odd, so different seeds start from different states, while the same seed
    // gives the same text in every run.
    u32 x = seed * 2654435761u + 1;
    u64 lineChars = 0;
    // Each round emits a full group of four characters, so the size is rounded up to a multiple of
    // 3 and no '=' padding is needed: 4000 bytes become 1334 groups, which decode to 4002 bytes.
    for (u64 i = 0; i < bytes; i += 3) {
        x = x * 1103515245u + 12345u;
        // The low bits of this kind of generator repeat after short periods, so they are dropped;
        // the 24 bits left are four 6-bit indexes, taken from the top down.
        u32 v = x >> 8;
        for (int k = 3; k >= 0; k--)
            out += kAlphabet[(v >> (6 * k)) & 63];
        lineChars += 4;
        // 76 is a multiple of 4, so the count hits it exactly, after 19 groups.
        if (lineChars == 76) {
            out += "\r\n";
            lineChars = 0;
        }
    }
    // Closes a partial last line only. 57 bytes fill one line exactly, and a second CRLF here
    // would add an empty line.
    if (lineChars != 0) out += "\r\n";
    return out;
}

// Each round gives two lines in the mail but one after decoding: the "=" before the CRLF is a soft
// break that the decoder removes. With =C3=A9 (a UTF-8 e acute) the text exercises both kinds of
// quoted-printable escape.
std::string QuotedPrintableText(int lines, int seed) {
    std::string out;
    for (int i = 0; i < lines; i++)
        out += "Dear colleague, the figures for the quarter are attached, caf=C3=A9 line " +
               std::to_string(seed) + "." + std::to_string(i) + "=\r\n continues here.\r\n";
    return out;
}

// A small everyday mail: a multipart/alternative with text and HTML nested in a multipart/mixed,
// followed by an attachment.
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
    // The inner multipart is closed with --a-- before the outer boundary opens the attachment, so
    // the attachment is a sibling of the alternative group and not its child.
    mail += "</body></html>\r\n--a--\r\n--m\r\nContent-Type: application/pdf; name=\"q.pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n";
    // Every line holds 19 complete base64 groups without padding, so the repeated line stays one
    // valid body of 400 * 57 = 22,800 decoded bytes.
    for (int i = 0; i < 400; i++)
        mail += "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFIvRmlsdGVyIC9GbGF0ZURlY29k\r\n";
    mail += "--m--\r\n";
    return mail;
}

// Stops after MIME-Version without the blank line: whoever uses it must append a Content-Type and
// the empty line that ends the headers.
const char kMailHead[] = "Received: from mx.example.com ([192.0.2.1]) by gw; Tue, 3 Mar 2026 "
                         "10:00:00 +0000\r\nFrom: Sender <a@example.com>\r\nTo: b@example.com\r\n"
                         "Subject: bench\r\nDate: Tue, 3 Mar 2026 08:00:00 +0000\r\n"
                         "Message-ID: <bench@example.com>\r\nMIME-Version: 1.0\r\n";

// The index names the file and also seeds its data, so attachments with different indexes differ
// in content. The body ends with a CRLF, which puts the delimiter that follows at the start of a
// line.
std::string Attachment(const char* boundary, int index, u64 bytes) {
    std::string name = "file" + std::to_string(index) + ".bin";
    return std::string("--") + boundary +
           "\r\nContent-Type: application/octet-stream; name=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
           "filename=\"" + name + "\"\r\n\r\n" + Base64Lines(bytes, static_cast<u32>(index));
}

// About 10 MB: one text part and 82 attachments of 90,000 bytes each.
std::string LargePartMail() {
    std::string mail = std::string(kMailHead) +
                       "Content-Type: multipart/mixed; boundary=\"=_large_b\"\r\n\r\n"
                       "This is a multi-part message in MIME format.\r\n"
                       "--=_large_b\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                       QuotedPrintableText(40, 0);
    // 90,000 bytes become 120,000 characters in 1,579 lines, 123,158 bytes with the line ends; 82
    // of them make about 10.1 MB.
    for (int i = 0; i < 82; i++)
        mail += Attachment("=_large_b", i, 90000);
    mail += "--=_large_b--\r\n";
    return mail;
}

// 2,412 parts: the top multipart, a text part, 602 groups of a
// multipart/alternative (text and HTML) with an attachment beside it, and
// two closing attachments.
std::string MixedManyPartMail() {
    std::string mail = std::string(kMailHead) +
                       "Content-Type: multipart/mixed; boundary=\"=_top\"\r\n\r\n"
                       "--=_top\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
                       "The reports of every branch follow.\r\n";
    // Each group adds four parts: the multipart/alternative, its text, its HTML and the
    // attachment. 602 * 4 = 2,408, and the top multipart, the first text and two closing
    // attachments bring it to 2,412.
    for (int g = 0; g < 602; g++) {
        // A boundary of its own for each group keeps its delimiters distinct from those of the top
        // level and of the other groups.
        std::string alt = "=_alt" + std::to_string(g);
        mail += "--=_top\r\nContent-Type: multipart/alternative; boundary=\"" + alt +
                "\"\r\n\r\n--" + alt +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
                "quoted-printable\r\n\r\n" + QuotedPrintableText(6, g) + "--" + alt +
                "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body>";
        for (int i = 0; i < 6; i++)
            mail += "<p>Branch " + std::to_string(g) + " report, line " + std::to_string(i) +
                    ".</p>\r\n";
        mail += "</body></html>\r\n--" + alt + "--\r\n";
        // Sizes run from 1,500 to 3,313 bytes and repeat every 50 groups. The closing attachments
        // use indexes 1000 and 1001, beyond the last group's 601, so no file name or seed occurs
        // twice.
        mail += Attachment("=_top", g, 1500 + 37 * (g % 50));
    }
    mail += Attachment("=_top", 1000, 4000) + Attachment("=_top", 1001, 6000) + "--=_top--\r\n";
    return mail;
}

// The bodies are a few words each, so nearly all the bytes are headers and delimiters, and parsing
// them and building the part tree outweighs decoding.
std::string SmallPartMail(int parts) {
    std::string mail = "From: a@example.com\r\nSubject: many\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: multipart/mixed; boundary=\"p\"\r\n\r\n";
    for (int i = 0; i < parts; i++)
        mail += "--p\r\nContent-Type: text/plain; charset=us-ascii; name=\"part" +
                std::to_string(i) + ".txt\"\r\nContent-Disposition: attachment; filename=\"part" +
                std::to_string(i) + ".txt\"\r\n\r\nbody of part " + std::to_string(i) + "\r\n";
    mail += "--p--\r\n";
    return mail;
}

// The first call builds all four mails, whichever is asked for, and they stay until the program
// ends. Callers fetch their sample before the timed loop, so this cost is not measured, though the
// texts do count in the resident memory of every row.
const std::string& Sample(int which) {
    static const std::string large = LargePartMail();
    static const std::string mixed = MixedManyPartMail();
    static const std::string small = SmallPartMail(10000);
    static const std::string typical = TypicalMail();
    switch (which) {
    case 0: return large;
    case 1: return mixed;
    case 2: return small;
    default: return typical;
    }
}

// glibc counts blocks served from its arenas and large blocks mapped on their own separately, so
// both are added; otherwise big decoded bodies could go missing from the figure.
u64 HeapInUse() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Linux gives ru_maxrss in KiB. It is the high-water mark of the whole process and never falls, so
// a row also carries the peak of the rows run before it; compare rows across separate, filtered
// runs.
double PeakResidentMiB() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Call it after the timed loop, when iterations() holds the final count. The byte rate refers to
// the encoded mail, not to the decoded bodies.
void Report(benchmark::State& state, u64 bytes, u64 heap) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["heap_MiB"] = static_cast<double>(heap) / 1048576.0;
    state.counters["peak_rss_MiB"] = PeakResidentMiB();
}

// Copies the sample into one stream up front, then parses that stream in each iteration. A null
// spillDir keeps the bodies in memory; otherwise the directory is set before the parse.
void OursParse(benchmark::State& state, int which, const char* spillDir) {
    const std::string& text = Sample(which);
    CMyStreamBuf input(32768, CMyStreamBuf::kUnlimited,
                       CMyStream::kReadBuffer | CMyStream::kSharedBuffer, 65536, 0);
    input.Write(text.data(), static_cast<u32>(text.size()));
    input.Seek(0, 0);
    CMailParserEx parser;
    // The mail is local to the lambda, so dropping the part tree is part of the timed work, just
    // as GMimeParse releases its objects inside its own lambda. The parser is created once outside
    // and reused.
    auto parse = [&](u64* heap) {
        CMimeMail mail;
        if (spillDir != nullptr) mail.SetSpillDir(spillDir);
        u64 before = heap != nullptr ? HeapInUse() : 0;
        // If the untimed first parse fails, the run is already marked as failed and the timed loop
        // does no iterations.
        if (!parser.Parse(&input, &mail, CMailParserEx::PARSE_NO_HEADER_BLOCK))
            state.SkipWithError("parse failed");
        // Taken while the mail is still alive, so the difference is what the parsed result holds
        // and not what is left after its release.
        if (heap != nullptr) *heap = HeapInUse() - before;
        benchmark::DoNotOptimize(mail.topPart);
    };
    // The heap is measured in a parse of its own: the statistics walk the
    // whole heap, too slow for the timed loop.
    u64 heap = 0;
    parse(&heap);
    for (auto _ : state)
        parse(nullptr);
    Report(state, text.size(), heap);
}

// The part of the name after BM_Ours_ or BM_OursSpillable_ is a lookup key: PrintSpillRatios puts
// the names together from it and main lists the BM_Ours_ ones, so a rename must be made there too.
void BM_Ours_LargeParts(benchmark::State& state) { OursParse(state, 0, nullptr); }
void BM_Ours_2412Parts(benchmark::State& state) { OursParse(state, 1, nullptr); }
void BM_Ours_10000Parts(benchmark::State& state) { OursParse(state, 2, nullptr); }
void BM_Ours_TypicalMail(benchmark::State& state) { OursParse(state, 3, nullptr); }
void BM_OursSpillable_LargeParts(benchmark::State& state) { OursParse(state, 0, "/tmp"); }
void BM_OursSpillable_2412Parts(benchmark::State& state) { OursParse(state, 1, "/tmp"); }
void BM_OursSpillable_10000Parts(benchmark::State& state) { OursParse(state, 2, "/tmp"); }
BENCHMARK(BM_Ours_LargeParts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_2412Parts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_10000Parts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_TypicalMail);
BENCHMARK(BM_OursSpillable_LargeParts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursSpillable_2412Parts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursSpillable_10000Parts)->Unit(benchmark::kMillisecond);

#ifdef VX_BENCH_GMIME

// Called for each object in the part tree. Multiparts and other containers are not GMimePart and
// are passed over; a leaf's decoded stream goes into the vector behind data, whose owner must
// unref it.
void DecodeLeaf(GMimeObject*, GMimeObject* part, gpointer data) {
    if (!GMIME_IS_PART(part)) return;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (content == nullptr) return;
    GMimeStream* out = g_mime_stream_mem_new();
    // Writing the wrapper undoes the transfer encoding, which matches the decoding done by our
    // parser.
    g_mime_data_wrapper_write_to_stream(content, out);
    static_cast<std::vector<GMimeStream*>*>(data)->push_back(out);
}

void GMimeParse(benchmark::State& state, int which) {
    // g_mime_init returns nothing, so the comma expression supplies a value for the static, whose
    // initialiser runs only once however often the benchmark is entered.
    static const bool initialised = (g_mime_init(), true);
    (void)initialised;
    const std::string& text = Sample(which);
    GMimeStream* input = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
    auto parse = [&](u64* heap) {
        u64 before = heap != nullptr ? HeapInUse() : 0;
        // The previous parse left the shared stream at its end; without the rewind the next one
        // would find no mail.
        g_mime_stream_seek(input, 0, GMIME_STREAM_SEEK_SET);
        GMimeParser* parser = g_mime_parser_new_with_stream(input);
        GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
        if (message == nullptr) state.SkipWithError("GMime parse failed");
        std::vector<GMimeStream*> bodies;
        if (message != nullptr) g_mime_message_foreach(message, DecodeLeaf, &bodies);
        // Must come before the unrefs below, while the message and all decoded bodies are held.
        // The parser object was created after the first reading, so it counts as well.
        if (heap != nullptr) *heap = HeapInUse() - before;
        for (GMimeStream* body : bodies)
            g_object_unref(body);
        if (message != nullptr) g_object_unref(message);
        g_object_unref(parser);
    };
    u64 heap = 0;
    parse(&heap);
    for (auto _ : state)
        parse(nullptr);
    g_object_unref(input);
    Report(state, text.size(), heap);
}

void BM_GMime_LargeParts(benchmark::State& state) { GMimeParse(state, 0); }
void BM_GMime_2412Parts(benchmark::State& state) { GMimeParse(state, 1); }
void BM_GMime_10000Parts(benchmark::State& state) { GMimeParse(state, 2); }
void BM_GMime_TypicalMail(benchmark::State& state) { GMimeParse(state, 3); }
BENCHMARK(BM_GMime_LargeParts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GMime_2412Parts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GMime_10000Parts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GMime_TypicalMail);

#endif

// Parses once before the loop and then times only the writing of that same mail.
void BM_WriteTypicalMail(benchmark::State& state) {
    const std::string& text = Sample(3);
    CMyStreamBuf input(32768, CMyStreamBuf::kUnlimited,
                       CMyStream::kReadBuffer | CMyStream::kSharedBuffer, 65536, 0);
    input.Write(text.data(), static_cast<u32>(text.size()));
    input.Seek(0, 0);
    CMimeMail mail;
    CMailParserEx parser;
    if (!parser.Parse(&input, &mail, CMailParserEx::PARSE_NO_HEADER_BLOCK))
        state.SkipWithError("parse failed");
    for (auto _ : state) {
        // A fresh stream per iteration keeps the output from piling up; creating and freeing it is
        // part of the measured time.
        CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        if (!mail.Write(&out)) state.SkipWithError("write failed");
        benchmark::DoNotOptimize(out.m_size);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteTypicalMail);

// The spillable path against the in-memory one: time and heap ratios.
void PrintSpillRatios(const vxbench::RatioReporter& reporter) {
    std::printf("\nSpillable path / in-memory path (time, heap):\n");
    for (const char* row : {"LargeParts", "2412Parts", "10000Parts"}) {
        const std::string mem = std::string("BM_Ours_") + row;
        const std::string spill = std::string("BM_OursSpillable_") + row;
        auto m = reporter.Times().find(mem);
        auto s = reporter.Times().find(spill);
        // A row left out by a benchmark filter has no time and is skipped; the last test also
        // keeps the division below from a zero divisor.
        if (m == reporter.Times().end() || s == reporter.Times().end() || m->second <= 0) continue;
        double memHeap = 0, spillHeap = 0;
        if (auto c = reporter.Counters().find(mem); c != reporter.Counters().end())
            memHeap = c->second.count("heap_MiB") ? c->second.at("heap_MiB") : 0;
        if (auto c = reporter.Counters().find(spill); c != reporter.Counters().end())
            spillHeap = c->second.count("heap_MiB") ? c->second.at("heap_MiB") : 0;
        // Without heap figures, as under AddressSanitizer, the heap ratio is printed as 0.00x
        // rather than dividing by zero.
        std::printf("  %-12s time %5.2fx   heap %7.2f MiB / %7.2f MiB = %5.2fx\n", row,
                    s->second / m->second, spillHeap, memHeap,
                    memHeap > 0 ? spillHeap / memHeap : 0.0);
    }
}

} // namespace

// Each pair names our benchmark first and its GMime counterpart second, spelled as registered
// above. Without VX_BENCH_GMIME the second names are not registered at all.
int main(int argc, char** argv) {
    return vxbench::RunWithRatios(argc, argv,
                                  {{"BM_Ours_LargeParts", "BM_GMime_LargeParts"},
                                   {"BM_Ours_2412Parts", "BM_GMime_2412Parts"},
                                   {"BM_Ours_10000Parts", "BM_GMime_10000Parts"},
                                   {"BM_Ours_TypicalMail", "BM_GMime_TypicalMail"}},
                                  PrintSpillRatios);
}
