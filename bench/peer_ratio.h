// The closing lines of a benchmark program: for each pair of runs, the time
// per iteration of ours divided by that of its peer in the same run (CPU
// time, or wall time for runs that wait on another thread).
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
    bool wallTime = false;
};

class PeerRatioReporter : public benchmark::ConsoleReporter {
public:
    explicit PeerRatioReporter(std::vector<PeerPair> pairs) : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration)
                times_[run.benchmark_name()] = {run.GetAdjustedCPUTime(),
                                                run.GetAdjustedRealTime()};
            const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
            seconds_[run.benchmark_name()] = run.GetAdjustedCPUTime() / unit;
            wallSeconds_[run.benchmark_name()] = run.GetAdjustedRealTime() / unit;
        }
    }

    // CPU seconds per iteration of a run; 0 when it did not run.
    double Seconds(const std::string& name) const {
        const auto run = seconds_.find(name);
        return run == seconds_.end() ? 0.0 : run->second;
    }

    // Wall seconds per iteration of a run (waits included); 0 when it did
    // not run.
    double WallSeconds(const std::string& name) const {
        const auto run = wallSeconds_.find(name);
        return run == wallSeconds_.end() ? 0.0 : run->second;
    }

    void PrintRatios() const {
        for (const PeerPair& pair : pairs_) {
            const auto ours = times_.find(pair.ours);
            const auto peer = times_.find(pair.peer);
            if (ours == times_.end() || peer == times_.end()) {
                std::printf("%s / %s: not both run\n", pair.ours, pair.peer);
                continue;
            }
            const double oursTime = pair.wallTime ? ours->second.second : ours->second.first;
            const double peerTime = pair.wallTime ? peer->second.second : peer->second.first;
            if (peerTime <= 0) continue;
            std::printf("%s / %s: %.2f\n", pair.ours, pair.peer, oursTime / peerTime);
        }
    }

private:
    std::vector<PeerPair> pairs_;
    std::map<std::string, std::pair<double, double>> times_;  // CPU, wall
    std::map<std::string, double> seconds_;                   // CPU
    std::map<std::string, double> wallSeconds_;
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
