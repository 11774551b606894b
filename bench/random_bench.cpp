// MtRandom::Next against the standard library's MT19937, which computes the
// same sequence; prints how many times slower (>1) or faster (<1) ours is.
#include "runtime/base/mt_random.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

using namespace runtime;

namespace {

// One iteration is a batch of 1024 draws, which makes the cost of the benchmark loop itself small
// beside them; a reported time must be divided by 1024 to get the time per draw.
constexpr int kDrawsPerIteration = 1024;

void BM_MtRandomNext(benchmark::State& state) {
    MtRandom random;
    random.Seed(4357);
    for (auto _ : state) {
        // The unsigned sum may wrap without harm. It makes every draw count towards a result that
        // DoNotOptimize keeps alive.
        uint32_t sum = 0;
        for (int i = 0; i < kDrawsPerIteration; ++i) sum += random.Next();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kDrawsPerIteration);
}
BENCHMARK(BM_MtRandomNext);

void BM_StdMt19937(benchmark::State& state) {
    // Same seed as above, so both generators do the same work.
    std::mt19937 random(4357);
    for (auto _ : state) {
        uint32_t sum = 0;
        for (int i = 0; i < kDrawsPerIteration; ++i) sum += random();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kDrawsPerIteration);
}
BENCHMARK(BM_StdMt19937);

// Remembers each run's CPU time per iteration for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Aggregates such as mean and median are skipped. With repetitions, the last one
            // overwrites those before it.
            if (run.run_type == Run::RT_Iteration)
                times_[run.run_name.str()] = run.GetAdjustedCPUTime();
        }
    }
    double Time(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.Time("BM_MtRandomNext");
    const double theirs = reporter.Time("BM_StdMt19937");
    // Time returns 0 for a run that a command line filter left out, so this test also prevents a
    // division by zero. Times of 3000 and 2500 print 1.20.
    if (ours > 0.0 && theirs > 0.0) {
        std::printf("MtRandom::Next / std::mt19937 time ratio: %.2f\n", ours / theirs);
    }
    benchmark::Shutdown();
    return 0;
}
