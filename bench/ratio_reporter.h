/*
 * Notes the time of each finished benchmark under its full name while the usual console output
 * goes on, then divides the paired times once the run is over. run_with_ratios is the way in: it
 * passes the command line to Google Benchmark and runs the registered cases with this reporter.
 */
#pragma once
// Console output plus, at the end, each measured case against its bare baseline as a ratio,
// which stays comparable across machines where absolute times do not.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        // A run that failed leaves no time behind. A repeated name keeps its latest time.
        for (const auto& r : runs)
            if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-32s %-32s %8s\n", "case", "against", "ratio");
        for (const auto& [subject, baseline] : pairs_) {
            auto s = times_.find(subject), b = times_.find(baseline);
            // A pair with a case filtered out, or a baseline of zero, gets no row. Times are in
            // each case's own unit, so both need the same one: 3.0 against 2.0 prints 1.50.
            if (s == times_.end() || b == times_.end() || b->second <= 0) continue;
            std::printf("%-32s %-32s %8.2f\n", subject.c_str(), baseline.c_str(), s->second / b->second);
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::map<std::string, double> times_;
};

inline int run_with_ratios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace tarvik::bench
