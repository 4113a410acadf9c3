/*
 * Keeps the benchmark results in memory while the console still shows them, so that a summary can
 * be printed after the run. registerLeast adds a minimum over the repetitions; ReportRuns files
 * runs and aggregates under the benchmark's name, and the two lookups read them back. They find
 * only what has been reported, so they belong after the benchmarks have run.
 */
#include "summary.h"

#include <unistd.h>

#include <algorithm>

namespace bench {

benchmark::internal::Benchmark* registerLeast(benchmark::internal::Benchmark* benchmark) {
    return benchmark->ComputeStatistics(kLeastAggregate, [](const std::vector<double>& values) {
        return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
    });
}

// Colour codes are left out when the output goes to a file or a pipe.
CollectingReporter::CollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

void CollectingReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        // The name without any aggregate suffix, so repetitions and their aggregates share one
        // entry.
        const std::string name = run.run_name.function_name;
        if (run.error_occurred) {
            errors_.push_back(name + ": " + run.error_message);
            continue;
        }
        // Guards the division below.
        if (run.iterations == 0) {
            continue;
        }
        Samples& samples = samples_[name];
        // The accumulated time covers all iterations: 2 s over 400 gives 0.005 s.
        const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
        if (run.run_type == Run::RT_Iteration) {
            samples.seconds.push_back(seconds);
            samples.counters = run.counters;
        } else if (run.aggregate_name == "median") {
            // With --benchmark_report_aggregates_only the runs themselves
            // are not reported; their aggregates stand for them.
            samples.median = seconds;
            samples.counters = run.counters;
        } else if (run.aggregate_name == kLeastAggregate) {
            samples.least = seconds;
        }
    }
}

std::optional<double> CollectingReporter::secondsPerIteration(const std::string& name, Statistic statistic) const {
    const auto found = samples_.find(name);
    if (found == samples_.end()) {
        return std::nullopt;
    }
    // The library's aggregate comes first; with a single repetition it computes none, and the
    // figure is taken from the stored runs.
    const std::optional<double> aggregate = statistic == Statistic::Least ? found->second.least : found->second.median;
    if (aggregate) {
        return aggregate;
    }
    if (found->second.seconds.empty()) {
        return std::nullopt;
    }
    // Sorts a copy, as the method is const.
    std::vector<double> seconds = found->second.seconds;
    std::sort(seconds.begin(), seconds.end());
    if (statistic == Statistic::Least) {
        return seconds.front();
    }
    const std::size_t middle = seconds.size() / 2;
    // An even count averages the middle two: 1, 2, 3, 4 gives 2.5.
    return seconds.size() % 2 == 1 ? seconds[middle] : (seconds[middle - 1] + seconds[middle]) / 2;
}

// An unknown benchmark or counter gives nullopt, distinct from a counter that is 0.
std::optional<double> CollectingReporter::counter(const std::string& name, const std::string& counterName) const {
    const auto found = samples_.find(name);
    if (found == samples_.end()) {
        return std::nullopt;
    }
    const auto value = found->second.counters.find(counterName);
    if (value == found->second.counters.end()) {
        return std::nullopt;
    }
    return value->second.value;
}

}  // namespace bench
