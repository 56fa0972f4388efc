// File-type detection of a download's first bytes, as the download
// pipeline asks for it once per response: binary content that no signature
// names ("%PDF" ahead of random bytes, the proxy benchmark's objects), a
// ZIP header, plain text, and text classified further (mail parts).

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "codecs/mime/FileType.h"

namespace {

std::string RandomAfter(const char* head, size_t n) {
    std::mt19937 random(7);
    std::string s(head);
    while (s.size() < n) s.push_back(static_cast<char>(random() & 0xFF));
    return s;
}

std::string Text(size_t n) {
    std::string s;
    while (s.size() < n) s += "The quick brown fox jumps over the lazy dog, again and again.\r\n";
    s.resize(n);
    return s;
}

void Detect(benchmark::State& state, const std::string& content, u32 options) {
    for (auto _ : state) benchmark::DoNotOptimize(DetectFileType(content.data(), content.size(), nullptr, options));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(content.size()));
}

void PdfOfRandomBytes(benchmark::State& state) { Detect(state, RandomAfter("%PDF-1.4\n", 65536), 0); }
void ZipHeader(benchmark::State& state) { Detect(state, RandomAfter("PK\x03\x04", 65536), 0); }
void PlainText(benchmark::State& state) { Detect(state, Text(65536), 0); }
void TextClassified(benchmark::State& state) { Detect(state, Text(65536), kFileTypeClassifyText); }

BENCHMARK(PdfOfRandomBytes);
BENCHMARK(ZipHeader);
BENCHMARK(PlainText);
BENCHMARK(TextClassified);

}  // namespace
