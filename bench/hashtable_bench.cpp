// Lookups in CMyHashTable against std::unordered_map<std::string, ...> for
// the two key shapes a proxy looks up most: header names (short, shared
// prefixes, no case) and host names (longer, shared suffixes, exact).

#include "core/containers/CMyHashTable.h"

#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Each benchmark makes its keys, fills one table and prepares the probes before the timed loop, so
// only the lookups count. ProbeLoop then walks the probes in order, one per iteration, with a
// lookup passed in by the caller. The tables of a pair get the same keys and values, the index of
// each key, and are asked for the same probes, so a pair has to be changed together.
std::vector<std::string> HeaderKeys(int n) {
    static const char* const kCommon[] = {"Content-Type", "Content-Length", "Content-Encoding", "Host",
                                          "User-Agent", "Accept", "Accept-Encoding", "Accept-Language",
                                          "Connection", "Cache-Control", "Cookie", "Set-Cookie",
                                          "Transfer-Encoding", "X-Forwarded-For", "Authorization", "Referer"};
    std::vector<std::string> keys(std::begin(kCommon), std::end(kCommon));
    char buf[64];
    // Tops up the 16 common names: 64 keys add X-Custom-Header-0 to 47, and 16 keys add none.
    for (int i = 0; static_cast<int>(keys.size()) < n; i++) {
        snprintf(buf, sizeof buf, "X-Custom-Header-%d", i);
        keys.push_back(buf);
    }
    // Cuts the list when fewer than the common names are asked for.
    keys.resize(n);
    return keys;
}

std::vector<std::string> HostKeys(int n) {
    std::vector<std::string> keys;
    char buf[96];
    for (int i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "host%d.branch-office.internal.example.com", i);
        keys.push_back(buf);
    }
    return keys;
}

// Stores each key with its index as the value, handed over by address and size. Headers use 1,024
// buckets, twice the largest key count, and hosts as many buckets as keys.
void Fill(CMyHashTable& table, u64 buckets, u8 caseSensitive, const std::vector<std::string>& keys) {
    table.Init(buckets, caseSensitive, u64(-1), -1);
    for (size_t i = 0; i < keys.size(); i++) table.Set(keys[i].c_str(), &i, sizeof(i));
}

// Looks the probes up round-robin, one per iteration.
template <class Find>
void ProbeLoop(benchmark::State& state, const std::vector<std::string>& probes, Find find) {
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(find(probes[i]));
        // Wraps by comparison, since a modulo would add a division to every timed lookup.
        if (++i == probes.size()) i = 0;
    }
}

// Hosts numbered after the n stored ones.
std::vector<std::string> MissingHosts(int n) {
    // For n = 1000 this makes host0 to host1999 and drops the first 1,000, leaving host1000 to
    // host1999. They share the suffix of the stored names but have at least one digit more.
    auto probes = HostKeys(n * 2);
    probes.erase(probes.begin(), probes.begin() + n);
    return probes;
}

std::string Lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Headers arrive in any case; the table compares without regard to case,
// the std map is keyed by the lowered name, as its users would have to do.
void BM_HeaderLookup_CMyHashTable(benchmark::State& state) {
    auto keys = HeaderKeys(static_cast<int>(state.range(0)));
    CMyHashTable table;
    Fill(table, 1024, 0, keys);
    std::vector<std::string> probes;
    // Lowered probes differ in case from the stored names, so a hit needs the comparison without
    // case.
    for (const std::string& k : keys) probes.push_back(Lower(k));
    ProbeLoop(state, probes, [&](const std::string& k) { return table.Find(k.c_str()); });
}

void BM_HeaderLookup_UnorderedMap(benchmark::State& state) {
    auto keys = HeaderKeys(static_cast<int>(state.range(0)));
    std::unordered_map<std::string, size_t> map;
    for (size_t i = 0; i < keys.size(); i++) map.emplace(Lower(keys[i]), i);
    std::vector<std::string> probes;
    // Lowering happens before the loop, so the map's time leaves out the conversion a real caller
    // would pay for each lookup.
    for (const std::string& k : keys) probes.push_back(Lower(k));
    ProbeLoop(state, probes, [&](const std::string& k) { return map.find(k); });
}

void BM_HostLookup_CMyHashTable(benchmark::State& state) {
    auto keys = HostKeys(static_cast<int>(state.range(0)));
    CMyHashTable table;
    Fill(table, keys.size(), 1, keys);
    // The stored keys are the probes, so every lookup is a hit. The table gets a plain C string,
    // the map a std::string that knows its length.
    ProbeLoop(state, keys, [&](const std::string& k) { return table.Find(k.c_str()); });
}

void BM_HostLookup_UnorderedMap(benchmark::State& state) {
    auto keys = HostKeys(static_cast<int>(state.range(0)));
    std::unordered_map<std::string, size_t> map;
    // The map grows as it fills, without a reserve, but this is before the timed loop.
    for (size_t i = 0; i < keys.size(); i++) map.emplace(keys[i], i);
    ProbeLoop(state, keys, [&](const std::string& k) { return map.find(k); });
}

// Misses: a host that is not in the list, the common case of a block list.
void BM_HostMiss_CMyHashTable(benchmark::State& state) {
    auto keys = HostKeys(static_cast<int>(state.range(0)));
    CMyHashTable table;
    Fill(table, keys.size(), 1, keys);
    auto probes = MissingHosts(static_cast<int>(state.range(0)));
    ProbeLoop(state, probes, [&](const std::string& k) { return table.Find(k.c_str()); });
}

void BM_HostMiss_UnorderedMap(benchmark::State& state) {
    auto keys = HostKeys(static_cast<int>(state.range(0)));
    std::unordered_map<std::string, size_t> map;
    for (size_t i = 0; i < keys.size(); i++) map.emplace(keys[i], i);
    auto probes = MissingHosts(static_cast<int>(state.range(0)));
    ProbeLoop(state, probes, [&](const std::string& k) { return map.find(k); });
}

}  // namespace

BENCHMARK(BM_HeaderLookup_CMyHashTable)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(BM_HeaderLookup_UnorderedMap)->Arg(16)->Arg(64)->Arg(512);
// The larger count shows the cost when the table no longer fits in the inner processor caches.
BENCHMARK(BM_HostLookup_CMyHashTable)->Arg(1000)->Arg(100000);
BENCHMARK(BM_HostLookup_UnorderedMap)->Arg(1000)->Arg(100000);
BENCHMARK(BM_HostMiss_CMyHashTable)->Arg(1000)->Arg(100000);
BENCHMARK(BM_HostMiss_UnorderedMap)->Arg(1000)->Arg(100000);
