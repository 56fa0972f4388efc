// URL-category lookups with one million generated keys loaded, against
// std::unordered_set references holding the same keys. Each lookup
// categorises a URL "hostN.example/" (its host key and the key of its tail
// "example/"); the references look the same two keys up in a hash set of
// the 64-bit keys, and of the key texts.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <random>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "core/strings/AsciiCase.h"
#include "filterlib/url/UrlFilterEngine.h"
#include "filterlib/url/UrlKeyHash.h"

namespace {

constexpr u32 kKeys = 1000000;
constexpr u32 kProbes = 4096;

struct Fixture {
    Fixture() {
        char dir[] = "/tmp/urlbench-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return;
        std::string folder = std::string(dir) + "/bench";
        std::string file = folder + "/domains";
        mkdir(folder.c_str(), 0700);
        FILE* f = std::fopen(file.c_str(), "w");
        for (u32 i = 0; i < kKeys; ++i) {
            std::string host = "host" + std::to_string(i * 2) + ".example";
            std::fprintf(f, "%s\n", host.c_str());
            texts.insert(host + "/");
            keys.insert(UrlKeyCrc64((host + "/").data(), host.size() + 1));
        }
        std::fclose(f);
        UrlFilterInitParams p{};
        p.size = sizeof p;
        p.lists = folder.c_str();
        engine = new UrlFilterEngine();
        loaded = engine->Load(&p) == 0;
        unlink(file.c_str());
        rmdir(folder.c_str());
        rmdir(dir);
        // Half of the probes hit (even numbers), half miss.
        std::mt19937 rng(7);
        for (u32 i = 0; i < kProbes; ++i)
            urls.push_back("host" + std::to_string(rng() % (2 * kKeys)) + ".example");
    }
    UrlFilterEngine* engine = nullptr;
    bool loaded = false;
    std::unordered_set<u64> keys;
    std::unordered_set<std::string> texts;
    std::vector<std::string> urls;
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void BM_UrlEngineCategorize(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.loaded) {
        state.SkipWithError("engine did not load");
        return;
    }
    u64 hits = 0;
    u32 i = 0;
    for (auto _ : state) {
        GrowArray<UrlKeyRecord> result;
        f.engine->Categorize(f.urls[i++ % kProbes].c_str(), &result);
        hits += result.Count();
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UrlEngineCategorize);

// The same two key computations and lookups in a hash set of the keys.
void BM_UnorderedSetOfKeys(benchmark::State& state) {
    Fixture& f = Shared();
    u64 hits = 0;
    u32 i = 0;
    char text[300];
    for (auto _ : state) {
        const std::string& url = f.urls[i++ % kProbes];
        size_t n = url.size();
        for (size_t k = 0; k < n; ++k)
            text[k] = static_cast<char>(AsciiToLower(static_cast<u8>(url[k])));
        text[n] = '/';
        hits += f.keys.count(UrlKeyCrc64(text, n + 1));
        const char* dot = static_cast<const char*>(std::memchr(text, '.', n));
        hits += f.keys.count(UrlKeyCrc64(dot + 1, n - static_cast<size_t>(dot + 1 - text) + 1));
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedSetOfKeys);

// The same lookups in a hash set of the key texts.
void BM_UnorderedSetOfTexts(benchmark::State& state) {
    Fixture& f = Shared();
    u64 hits = 0;
    u32 i = 0;
    std::string text;
    for (auto _ : state) {
        const std::string& url = f.urls[i++ % kProbes];
        text.assign(url);
        for (char& c : text)
            c = static_cast<char>(AsciiToLower(static_cast<u8>(c)));
        text += '/';
        hits += f.texts.count(text);
        hits += f.texts.count(text.substr(text.find('.') + 1));
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedSetOfTexts);

} // namespace
