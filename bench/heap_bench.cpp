// The engine's heaps against the C library's allocator (glibc's malloc,
// reached through its exported __libc_ names) in the same run: pairs of
// allocation and free for small, medium and mixed sizes, on one thread and
// with blocks freed by another thread. Ends with the engine/glibc time ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/heap_regions.h"
#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"

using namespace runtime;

// Declared by hand to reach glibc's allocator directly, whatever malloc is bound to in this
// program.
extern "C" void* __libc_malloc(size_t size);
extern "C" void __libc_free(void* p);

namespace {

// This type and the two below offer the same static Alloc and Free, so the benchmark templates can
// take any of them. The heap is looked up on each allocation, so that lookup is timed too; freeing
// needs only the pointer.
struct EngineHeap {
    static void* Alloc(size_t n) { return MspaceAlloc(CurrentHeap(), n); }
    static void Free(void* p) { MemFree(p); }
};

// The calling thread's private heap: no lock.
struct EngineOwnHeap {
    static void* Alloc(size_t n) { return MspaceAlloc(ThreadOwnHeap(), n); }
    static void Free(void* p) { MemFree(p); }
};

struct Glibc {
    static void* Alloc(size_t n) { return __libc_malloc(n); }
    static void Free(void* p) { __libc_free(p); }
};

// Both ends are included: 8 to 224 takes the remainder by 217 and adds 8. high must not be below
// low. The seed fixes the sequence, so the engine and glibc get identical requests.
std::vector<size_t> Sizes(size_t low, size_t high, uint32_t seed) {
    std::mt19937 rng(seed);
    // The callers wrap their index with & 4095, which works only while this count is 4096.
    std::vector<size_t> sizes(4096);
    for (size_t& s : sizes) s = low + rng() % (high - low + 1);
    return sizes;
}

// Frees each block straight after allocating it, so at most one is live at a time. This measures
// the shortest path through an allocator; Churn covers a heap that stays populated.
template <typename A>
void Pairs(benchmark::State& state, size_t low, size_t high) {
    const std::vector<size_t> sizes = Sizes(low, high, 7);
    size_t i = 0;
    for (auto _ : state) {
        void* p = A::Alloc(sizes[i++ & 4095]);
        benchmark::DoNotOptimize(p);
        A::Free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// A working set of live blocks where each step frees one and allocates
// another: the bins, victim and merging all take part.
template <typename A>
void Churn(benchmark::State& state, size_t low, size_t high) {
    const std::vector<size_t> sizes = Sizes(low, high, 11);
    std::vector<void*> live(1024);
    // Fills every slot before timing starts, so the first step already has a block to free.
    for (size_t k = 0; k < live.size(); ++k) live[k] = A::Alloc(sizes[k]);
    std::mt19937 rng(3);
    size_t i = 0;
    for (auto _ : state) {
        // The mask matches the 1024 slots. The generator's fixed seed makes both allocators free
        // the same slots in the same order.
        const size_t slot = rng() & 1023;
        A::Free(live[slot]);
        live[slot] = A::Alloc(sizes[i++ & 4095]);
        benchmark::DoNotOptimize(live[slot]);
    }
    for (void* p : live) A::Free(p);
    state.SetItemsProcessed(state.iterations());
}

// Each thread allocates a batch, hands it to the shared pile and frees a
// batch that another thread allocated.
struct Pile {
    // Guards batches, which the benchmark's threads share.
    std::mutex mutex;
    std::vector<std::vector<void*>> batches;
};

template <typename A>
void CrossThread(benchmark::State& state, Pile* pile) {
    // Each thread gets its own sequence of sizes, but a given thread index gets the same one for
    // either allocator.
    const std::vector<size_t> sizes = Sizes(8, 224, 5 + uint32_t(state.thread_index()));
    constexpr size_t kBatch = 64;
    size_t i = 0;
    std::vector<void*> mine;
    mine.reserve(kBatch);
    for (auto _ : state) {
        mine.clear();
        for (size_t k = 0; k < kBatch; ++k) mine.push_back(A::Alloc(sizes[i++ & 4095]));
        std::vector<void*> theirs;
        {
            // Only the exchange happens under the lock; allocating and freeing stay outside, so
            // the threads can contend inside the allocator itself.
            std::lock_guard<std::mutex> lock(pile->mutex);
            pile->batches.push_back(mine);
            // The first batch into an empty pile stays there, and that thread frees nothing. After
            // that each push takes out the oldest batch, so one batch remains whenever the lock is
            // released; DrainPile frees the last one.
            if (pile->batches.size() > 1) {
                theirs = std::move(pile->batches.front());
                pile->batches.erase(pile->batches.begin());
            }
        }
        for (void* p : theirs) A::Free(p);
    }
    state.SetItemsProcessed(state.iterations() * int64_t{kBatch});
}

// One pile for each allocator, so a block can't end up in the other one's free function.
Pile g_enginePile;
Pile g_glibcPile;

void DrainPile(Pile& pile, void (*release)(void*)) {
    std::lock_guard<std::mutex> lock(pile.mutex);
    for (auto& batch : pile.batches)
        for (void* p : batch) release(p);
    pile.batches.clear();
}

// Keeps the time per item of every run so that the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Aggregates, failed runs and runs without an item rate are left out. The rest are
            // stored as seconds per item, so 50 million items a second becomes 2e-8.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto items = run.counters.find("items_per_second");
            if (items == run.counters.end() || items->second.value <= 0) continue;
            seconds_[run.benchmark_name()] = 1.0 / items->second.value;
        }
    }
    void PrintRatios() const {
        std::printf("\nengine / glibc time per allocation (below 1: the engine is faster)\n");
        for (const auto& [name, engine] : seconds_) {
            // Finds a row's partner by swapping the 7 characters of "/engine" for "/glibc".
            // Anything after them, such as a thread count, is kept, so only runs with the same
            // settings are compared. Rows with no partner are skipped.
            const size_t at = name.find("/engine");
            if (at == std::string::npos) continue;
            std::string peer = name;
            peer.replace(at, 7, "/glibc");
            auto other = seconds_.find(peer);
            if (other == seconds_.end()) continue;
            std::printf("  %-40s %6.2f  (%.1f ns vs %.1f ns)\n", name.c_str(),
                        engine / other->second, engine * 1e9, other->second * 1e9);
        }
    }

private:
    std::map<std::string, double> seconds_;
};

void Register() {
    struct Range {
        const char* name;
        size_t low, high;
    };
    const Range ranges[] = {{"small", 8, 224}, {"medium", 225, 8192}, {"mixed", 8, 16384}};
    for (const Range& r : ranges) {
        const std::string pairs = std::string("pairs/") + r.name;
        // The range is captured by value because the function runs later, from main, when the loop
        // variable is gone.
        benchmark::RegisterBenchmark((pairs + "/engine").c_str(), [r](benchmark::State& s) {
            Pairs<EngineHeap>(s, r.low, r.high);
        });
        benchmark::RegisterBenchmark((pairs + "/glibc").c_str(),
                                     [r](benchmark::State& s) { Pairs<Glibc>(s, r.low, r.high); });
        const std::string churn = std::string("churn/") + r.name;
        benchmark::RegisterBenchmark((churn + "/engine").c_str(), [r](benchmark::State& s) {
            Churn<EngineHeap>(s, r.low, r.high);
        });
        benchmark::RegisterBenchmark((churn + "/glibc").c_str(),
                                     [r](benchmark::State& s) { Churn<Glibc>(s, r.low, r.high); });
    }
    benchmark::RegisterBenchmark("pairs/small-own-heap/engine",
                                 [](benchmark::State& s) { Pairs<EngineOwnHeap>(s, 8, 224); });
    benchmark::RegisterBenchmark("pairs/small-own-heap/glibc",
                                 [](benchmark::State& s) { Pairs<Glibc>(s, 8, 224); });
    // Wall-clock time is used so that waiting for the lock or for other threads counts. Two and
    // four threads are registered as separate runs.
    benchmark::RegisterBenchmark(
        "cross-thread/small/engine",
        [](benchmark::State& s) { CrossThread<EngineHeap>(s, &g_enginePile); })
        ->Threads(2)
        ->Threads(4)
        ->UseRealTime();
    benchmark::RegisterBenchmark("cross-thread/small/glibc",
                                 [](benchmark::State& s) { CrossThread<Glibc>(s, &g_glibcPile); })
        ->Threads(2)
        ->Threads(4)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    // The heap regions and this thread's memory are set up before anything allocates from the
    // engine's heaps.
    ReserveHeapRegions();
    ThreadMemory memory;
    memory.Attach(ThreadHeapSize);
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Each pile is emptied with the free function of its own allocator, once the benchmarks have
    // finished and before the thread's memory is detached.
    DrainPile(g_enginePile, MemFree);
    DrainPile(g_glibcPile, __libc_free);
    reporter.PrintRatios();
    benchmark::Shutdown();
    memory.Detach();
    return 0;
}
