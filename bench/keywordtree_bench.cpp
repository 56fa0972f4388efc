// Header-name lookup at the start of a received header line: CKeywordTree
// walking the line in place against std::unordered_map<std::string, int> with
// case-folded keys (which needs the name cut out and folded first).

#include <benchmark/benchmark.h>

#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/strings/CKeywordTree.h"
#include "tests/support/HttpHeaderNames.h"

namespace {

// A typical request header block: known names in the case browsers send,
// some in other cases, and names the table does not hold.
const std::vector<std::string>& Lines() {
    static const std::vector<std::string> lines = {
        "Host: www.example.com",
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0",
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
        "Accept-Language: en-US,en;q=0.5",
        "Accept-Encoding: gzip, deflate, br",
        "Connection: keep-alive",
        "Cookie: session=0123456789abcdef",
        "Upgrade-Insecure-Requests: 1",
        "content-length: 1234",
        "CONTENT-TYPE: text/plain",
        "Proxy-Authorization: Basic dXNlcjpwYXNz",
        "X-Forwarded-For: 10.0.0.1",
        "If-Modified-Since: Sat, 29 Oct 1994 19:43:31 GMT",
        "Range: bytes=0-1023",
    };
    return lines;
}

void KeywordTreeLookup(benchmark::State& state) {
    CKeywordTree tree;
    tree.LoadKeywords(kHttpHeaderNames, kHttpHeaderCount);
    const std::vector<std::string>& lines = Lines();
    for (auto _ : state) {
        int sum = 0;
        for (const std::string& line : lines) {
            const char* key = line.c_str();
            int row = tree.Lookup(key, true);
            // The parser accepts the match only before a blank, tab or colon.
            if (row >= 0 && (*key == ':' || *key == ' ' || *key == '\t')) sum += row;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * lines.size());
}

void UnorderedMapLookup(benchmark::State& state) {
    std::unordered_map<std::string, int> table;
    for (size_t row = 0; row < kHttpHeaderCount; ++row) {
        std::string name = kHttpHeaderNames[row];
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        table.emplace(name, static_cast<int>(row));
    }
    const std::vector<std::string>& lines = Lines();
    for (auto _ : state) {
        int sum = 0;
        for (const std::string& line : lines) {
            size_t end = line.find_first_of(": \t");
            std::string name = line.substr(0, end);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto hit = table.find(name);
            if (hit != table.end()) sum += hit->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * lines.size());
}

} // namespace

BENCHMARK(KeywordTreeLookup);
BENCHMARK(UnorderedMapLookup);
