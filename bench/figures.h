#pragma once
// Every benchmark prints one line per figure: what it measures, the figure, its target and
// PASS or FAIL. Ratios to a bare baseline stay comparable across machines where absolute
// times do not; each time is the best of a few runs, the one least disturbed by the rest of
// the machine. A binary exits 1 when any figure missed its target.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tarvik::bench {

struct Target {
    enum class Kind { None, AtMost, AtLeast, Between };
    Kind kind = Kind::None;
    double limit = 0;
    std::string unit = "x";
    double low = 0;  // Between: from low to limit

    static Target none() { return {}; }
    static Target at_most(double limit, std::string unit = "x") { return {Kind::AtMost, limit, std::move(unit)}; }
    static Target at_least(double limit, std::string unit = "x") { return {Kind::AtLeast, limit, std::move(unit)}; }
    static Target between(double low, double high, std::string unit) { return {Kind::Between, high, std::move(unit), low}; }

    bool met(double v) const {
        switch (kind) {
            case Kind::AtMost: return v <= limit;
            case Kind::AtLeast: return v >= limit;
            case Kind::Between: return v >= low && v <= limit;
            case Kind::None: return true;
        }
        return true;
    }
    std::string text() const {
        if (kind == Kind::None) return "[no target]";
        if (kind == Kind::Between) return fmt::format("[target {:g}–{:g} {}]", low, limit, unit);
        return fmt::format("[target {} {:g}{}]", kind == Kind::AtMost ? "<=" : ">=", limit, unit);
    }
};

// Whether any figure printed so far missed its target.
inline bool& any_failed() {
    static bool failed = false;
    return failed;
}

// "<what>: <figure> [target <= 1.5x] PASS"; `value` is what the target is checked against.
inline void figure_line(std::string_view what, std::string_view figure, double value, const Target& t) {
    std::string verdict;
    if (t.kind != Target::Kind::None) {
        bool ok = t.met(value);
        if (!ok) any_failed() = true;
        verdict = ok ? " PASS" : " FAIL";
    }
    std::printf("%s\n", fmt::format("{}: {} {}{}", what, figure, t.text(), verdict).c_str());
    std::fflush(stdout);
}

inline std::string duration_text(double seconds) {
    if (seconds >= 10) return fmt::format("{:.1f} s", seconds);
    if (seconds >= 1e-3) return fmt::format("{:.{}f} ms", seconds * 1e3, seconds >= 0.1 ? 0 : 1);
    if (seconds >= 1e-6) return fmt::format("{:.1f} us", seconds * 1e6);
    return fmt::format("{:.0f} ns", seconds * 1e9);
}

// "<what>: 412 ms = 1.31x bare (315 ms) [target <= 1.5x] PASS"
inline void ratio_line(std::string_view what, double seconds, std::string_view baseline, double baseline_seconds,
                       const Target& t) {
    double ratio = baseline_seconds > 0 ? seconds / baseline_seconds : std::numeric_limits<double>::infinity();
    figure_line(what,
                fmt::format("{} = {:.2f}x {} ({})", duration_text(seconds), ratio, baseline,
                            duration_text(baseline_seconds)),
                ratio, t);
}

template <class F>
double seconds_of(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A case of best_in_turns that times the whole of `f`.
template <class F>
std::function<double()> timed(F f) {
    return [f]() mutable { return seconds_of(f); };
}

// The best time of each case over `rounds` rounds, every round running each case once in
// turn, so that a disturbance of the machine falls on the cases alike rather than on the one
// measured at the moment. A case returns the seconds it timed (its untimed set-up excluded).
inline std::vector<double> best_in_turns(int rounds, const std::vector<std::function<double()>>& cases) {
    std::vector<double> best(cases.size(), std::numeric_limits<double>::infinity());
    for (int r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < cases.size(); ++i) best[i] = std::min(best[i], cases[i]());
    return best;
}

// Every time of each case over `rounds` rounds, every round running each case once in turn,
// the first case of a round moving along by one each round so that no case always follows the
// same other one.
inline std::vector<std::vector<double>> times_in_turns(int rounds, const std::vector<std::function<double()>>& cases) {
    std::vector<std::vector<double>> times(cases.size());
    for (auto& t : times) t.reserve(static_cast<std::size_t>(std::max(rounds, 0)));
    for (int r = 0; r < rounds; ++r)
        for (std::size_t k = 0; k < cases.size(); ++k) {
            std::size_t i = (k + static_cast<std::size_t>(r)) % cases.size();
            times[i].push_back(cases[i]());
        }
    return times;
}

inline double median_of(std::vector<double> v) {
    if (v.empty()) return std::numeric_limits<double>::infinity();
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    if (v.size() % 2) return *mid;
    return (*mid + *std::max_element(v.begin(), mid)) / 2;
}

// The median time of each case over `rounds` rounds taken in turns: on a machine that others
// load, a round now and then is slowed at random, and the median leaves those rounds out where
// the best time rewards whichever case happened to meet one quiet moment.
inline std::vector<double> median_in_turns(int rounds, const std::vector<std::function<double()>>& cases) {
    std::vector<double> out;
    for (auto& t : times_in_turns(rounds, cases)) out.push_back(median_of(std::move(t)));
    return out;
}

// One printed figure of a Google Benchmark binary: a case alone, or a case against its baseline.
struct Figure {
    std::string what;
    std::string subject;        // benchmark name
    std::string baseline = {};  // benchmark name; empty: the subject's time alone
    std::string baseline_label = {};
    Target target = {};
};

// Collects the best repetition of every case quietly and prints the figures at the end.
class FigureReporter : public benchmark::BenchmarkReporter {
public:
    explicit FigureReporter(std::vector<Figure> figures) : figures_(std::move(figures)) {}

    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            double s = r.real_accumulated_time / static_cast<double>(r.iterations);
            auto [it, fresh] = best_.emplace(r.run_name.function_name, s);
            if (!fresh) it->second = std::min(it->second, s);
        }
    }
    void Finalize() override {
        for (const auto& f : figures_) {
            auto s = best_.find(f.subject);
            if (s == best_.end()) {
                figure_line(f.what, "not measured", 0, Target::none());
                continue;
            }
            if (f.baseline.empty()) {
                figure_line(f.what, duration_text(s->second), s->second, f.target);
                continue;
            }
            auto b = best_.find(f.baseline);
            if (b == best_.end()) {
                figure_line(f.what, duration_text(s->second) + ", baseline not measured", 0, Target::none());
                continue;
            }
            ratio_line(f.what, s->second, f.baseline_label, b->second, f.target);
        }
    }

private:
    std::vector<Figure> figures_;
    std::map<std::string, double> best_;
};

// Runs the registered cases, each best of three repetitions of at least 0.2 s taken in random
// turns with the other cases' (unless the command line says otherwise), and prints the figures.
inline int run_figures(int argc, char** argv, std::vector<Figure> figures) {
    std::vector<char*> args{argv[0]};
    std::string reps = "--benchmark_repetitions=3", min_time = "--benchmark_min_time=0.2",
                turns = "--benchmark_enable_random_interleaving=true";
    args.push_back(reps.data());
    args.push_back(min_time.data());
    args.push_back(turns.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);  // later flags win
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    FigureReporter reporter(std::move(figures));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return any_failed() ? 1 : 0;
}

}  // namespace tarvik::bench
