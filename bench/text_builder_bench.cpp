// TextBuilder against the C library's snprintf on the same formats and
// arguments: integers (plain, padded, hexadecimal, 64-bit) and floats (f, e,
// g). Prints how many times slower (>1) or faster (<1) the builder is.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/base/text_builder.h"

using namespace runtime;

namespace {

// Each pass over the values formats this many lines, and the item counters below count lines and
// not single conversions.
constexpr int kValues = 256;

// The values come from a shift-and-xor generator with a fixed start, so each run formats the same
// numbers, and both sides of a comparison read this one vector.
const std::vector<int64_t>& IntValues() {
    static const std::vector<int64_t> values = [] {
        std::vector<int64_t> v;
        uint64_t x = 88172645463325252ull;
        for (int i = 0; i < kValues; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // The shift spreads the digit counts: index 0 keeps all 64 bits, index 47 only 17. Odd
            // indices are negated. An unshifted value falls on an index divisible by 48, which is
            // even, so a negated value has lost at least its top bit and the product cannot
            // overflow.
            v.push_back(static_cast<int64_t>(x >> (i % 48)) * (i % 2 ? -1 : 1));
        }
        return v;
    }();
    return values;
}

const std::vector<double>& FloatValues() {
    static const std::vector<double> values = [] {
        std::vector<double> v;
        // The remainder keeps the sign of the integer, so results lie between about -1023.54 and
        // 1023.54 (1000002 / 977), and %f writes at most four digits before the point.
        for (const int64_t i : IntValues()) v.push_back(static_cast<double>(i % 1000003) / 977.0);
        return v;
    }();
    return values;
}

void BM_TextBuilderInt(benchmark::State& state) {
    char buffer[kTextBuilderLong];
    const auto& values = IntValues();
    for (auto _ : state) {
        for (const int64_t v : values) {
            // A new builder is started for each value, so its setup is timed along with the
            // conversions. %I64d is the builder's spelling of what PRId64 gives the C library
            // below.
            auto b = TextBuilder::OnBuffer1024(buffer, "%d items, %5d, %08x, %I64d");
            b.ArgInt(static_cast<int32_t>(v)).ArgInt(static_cast<int32_t>(v >> 8));
            // The unsigned cast keeps the low 32 bits for %08x. The last argument stays 64 bits
            // wide, as its format asks.
            b.ArgInt(static_cast<uint32_t>(v)).ArgInt(v);
            // Marks the buffer as used, so the compiler cannot drop the formatting whose text
            // nobody reads.
            benchmark::DoNotOptimize(buffer);
        }
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_SnprintfInt(benchmark::State& state) {
    char buffer[kTextBuilderLong];
    const auto& values = IntValues();
    for (auto _ : state) {
        for (const int64_t v : values) {
            // Arguments and casts match those given to the builder, one for one. A change on one
            // side alone would make the ratio compare different work.
            snprintf(buffer, sizeof buffer, "%d items, %5d, %08x, %" PRId64,
                     static_cast<int32_t>(v), static_cast<int32_t>(v >> 8),
                     static_cast<uint32_t>(v), v);
            benchmark::DoNotOptimize(buffer);
        }
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_TextBuilderFloat(benchmark::State& state) {
    char buffer[kTextBuilderLong];
    const auto& values = FloatValues();
    for (auto _ : state) {
        for (const double v : values) {
            auto b = TextBuilder::OnBuffer1024(buffer, "%f, %.3e, %g");
            b.ArgFloat(v).ArgFloat(v).ArgFloat(v);
            benchmark::DoNotOptimize(buffer);
        }
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_SnprintfFloat(benchmark::State& state) {
    char buffer[kTextBuilderLong];
    const auto& values = FloatValues();
    for (auto _ : state) {
        for (const double v : values) {
            // The same value goes through all three float styles, as in the builder's run.
            snprintf(buffer, sizeof buffer, "%f, %.3e, %g", v, v, v);
            benchmark::DoNotOptimize(buffer);
        }
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}

// These function names are the keys PrintRatios looks up. They carry no argument suffix because
// none is registered with Arg.
BENCHMARK(BM_TextBuilderInt);
BENCHMARK(BM_SnprintfInt);
BENCHMARK(BM_TextBuilderFloat);
BENCHMARK(BM_SnprintfFloat);

// Remembers each run's CPU time per iteration for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The base class is called first, so the usual console table still appears while the times are
    // collected.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Aggregate rows such as mean or median are passed over. With repetitions, the last
            // repetition overwrites the earlier ones.
            if (run.run_type == Run::RT_Iteration)
                times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
    }

    void PrintRatios() const {
        const std::pair<const char*, const char*> pairs[] = {
            {"BM_TextBuilderInt", "BM_SnprintfInt"},
            {"BM_TextBuilderFloat", "BM_SnprintfFloat"},
        };
        for (const auto& [ours, peer] : pairs) {
            const auto a = times_.find(ours);
            const auto b = times_.find(peer);
            // A pair is left out when a command-line filter kept either benchmark from running, or
            // when the peer's time could not serve as a divisor.
            if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
            // Both times are in the same unit, so it cancels: 50 ns against 100 ns prints 0.50.
            printf("%s / %s: %.2f\n", ours, peer, a->second / b->second);
        }
    }

private:
    // CPU time per iteration, keyed by the full benchmark name.
    std::map<std::string, double> times_;
};

}  // namespace

// Initialize takes the library's own flags out of argv, and whatever is left over ends the program
// with 1. The ratios come after the run because ReportRuns fills the map during it.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
