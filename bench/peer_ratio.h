// The closing lines of a benchmark program: for each pair of runs, the CPU
// time per iteration of ours divided by that of its peer in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct PeerPair {
    const char* ours;
    const char* peer;
};

class PeerRatioReporter : public benchmark::ConsoleReporter {
public:
    explicit PeerRatioReporter(std::vector<PeerPair> pairs) : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration)
                times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
    }

    void PrintRatios() const {
        for (const PeerPair& pair : pairs_) {
            const auto ours = times_.find(pair.ours);
            const auto peer = times_.find(pair.peer);
            if (ours == times_.end() || peer == times_.end() || peer->second <= 0) {
                std::printf("%s / %s: not both run\n", pair.ours, pair.peer);
                continue;
            }
            std::printf("%s / %s: %.2f\n", pair.ours, pair.peer, ours->second / peer->second);
        }
    }

private:
    std::vector<PeerPair> pairs_;
    std::map<std::string, double> times_;
};

// A benchmark program's main: runs what the command line selects, then
// prints the ratios.
inline int RunWithPeerRatios(int argc, char** argv, std::vector<PeerPair> pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PeerRatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
