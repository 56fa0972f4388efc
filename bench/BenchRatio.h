#pragma once
// A main for benchmarks that measure our code and a peer library side by side:
// runs the registered benchmarks as usual, then prints for each pair of name
// prefixes (ours, peer) and each argument the ratio of our speed to the
// peer's (the peer's CPU time divided by ours, wall-clock time for
// benchmarks timed with UseRealTime; 1.0 means as fast).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vxbench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                // Benchmarks timed by the wall clock (their work runs on
                // other threads) compare wall-clock times.
                const std::string name = run.benchmark_name();
                const bool wall = name.find("/real_time") != std::string::npos;
                m_cpu[name] = wall ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
                for (const auto& [key, counter] : run.counters)
                    m_counters[name][key] = counter.value;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, double>& Times() const { return m_cpu; }
    // The user counters of each benchmark run (heap figures and the like).
    const std::map<std::string, std::map<std::string, double>>& Counters() const { return m_counters; }

private:
    std::map<std::string, double> m_cpu;
    std::map<std::string, std::map<std::string, double>> m_counters;
};

// extra, when given, prints more comparisons from the reporter's figures
// after the ratios.
inline int RunWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs,
                         const std::function<void(const RatioReporter&)>& extra = nullptr) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nSpeed ratio, ours / peer (peer CPU time / our CPU time):\n");
    for (const auto& [ours, peer] : pairs) {
        for (const auto& [name, ourTime] : reporter.Times()) {
            if (name.compare(0, ours.size(), ours) != 0) continue;
            const std::string rest = name.substr(ours.size());
            if (!rest.empty() && rest[0] != '/' && rest[0] != '<') continue;
            auto it = reporter.Times().find(peer + rest);
            if (it == reporter.Times().end() || ourTime <= 0) continue;
            std::printf("  %-40s vs %-40s %6.2fx\n", name.c_str(), it->first.c_str(), it->second / ourTime);
        }
    }
    if (extra) extra(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace vxbench
