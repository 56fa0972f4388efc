// Many threads, each with its own string pool, doing mixed string work at the
// same time: pools need no lock, and nothing may leak from one thread's pool
// into another's. Meant to run under AddressSanitizer.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/strings/FString.h"
#include "core/strings/WordPool.h"

namespace {

constexpr int kThreads = 8;
constexpr int kOpsPerThread = 1000000 / kThreads;
constexpr int kStrings = 16;

std::string StringStressText(const FString& s) {
    return std::string(reinterpret_cast<const char*>(s.Data()), s.Length());
}

// One thread's share of the work; returns the number of mismatches found.
int Work(u32 seed) {
    std::mt19937 rng(seed);
    int mismatches = 0;
    std::unique_ptr<FString> strings[kStrings];
    std::string model[kStrings];
    for (int i = 0; i < kStrings; ++i) {
        strings[i].reset(i % 4 == 0 ? new FString_G : new FString);
    }
    std::string chunk(5000, 'c');
    for (int op = 0; op < kOpsPerThread; ++op) {
        int k = rng() % kStrings;
        FString& s = *strings[k];
        std::string& m = model[k];
        u32 n = (rng() % 64 == 0) ? rng() % 5000 : rng() % 40;
        switch (rng() % 10) {
        case 0: s.Assign(chunk.data(), n); m.assign(chunk, 0, n); break;
        case 1:
        case 2: s.Append(chunk.data(), n); m.append(chunk, 0, n); break;
        case 3: s.AppendChar(static_cast<u8>('a' + op % 26)); m += static_cast<char>('a' + op % 26); break;
        case 4: {
            u32 cut = m.empty() ? 0 : rng() % (m.size() + 1);
            s.CutLeft(cut);
            m.erase(0, cut);
            break;
        }
        case 5: s.AppendFormat("%d:%s;", op, "fmt"); m += std::to_string(op) + ":fmt;"; break;
        case 6:
            if (m.size() > 20000) {
                s.Empty();
                m.clear();
            }
            break;
        case 7: {
            FString copy = s;
            if (StringStressText(copy) != m) ++mismatches;
            break;
        }
        case 8:
            if (s.Find(0, "fmt;", 4) != (m.find("fmt;") == std::string::npos ? FString::kNotFound : m.find("fmt;")))
                ++mismatches;
            break;
        case 9: s.CutRight(static_cast<u32>(m.size() / 2)); m.resize(m.size() - m.size() / 2); break;
        }
        if (s.Length() != m.size()) ++mismatches;
    }
    for (int i = 0; i < kStrings; ++i) {
        if (StringStressText(*strings[i]) != model[i]) ++mismatches;
        strings[i].reset();
    }
    WordPool* pool = GetThreadStringPool();
    if (!pool || (pool->WordsInUse() != 0 || pool->FirstHeader() != 0x3fff)) ++mismatches;
    return mismatches;
}

TEST(FStringStress, EightThreadsWithTheirOwnPools) {
    std::vector<int> mismatches(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &mismatches] {
            if (t % 2 == 0) {
                // A job pool installed for the work and dropped afterwards.
                auto pool = std::make_unique<WordPool>();
                WordPool* saved;
                SetThreadStringPool(&saved, pool.get());
                mismatches[t] = Work(1000 + t);
                RestoreThreadStringPool(saved);
            } else {
                // The pool made on first use, destroyed at the end of the run.
                mismatches[t] = Work(1000 + t);
                DestroyThreadStringPool();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
