// Named timing counters arranged in trees. A counter measures with its own
// stopwatch; beginning a counter begins its parent first, and only the
// outermost begin and end of each counter touch its stopwatch, so nested and
// re-entered work is timed once. The information pages print the trees.
#pragma once

#include <cstdint>

#include "runtime/base/perf_timer.h"
#include "runtime/files/win_file_stream.h"
#include "shell/shell_namespace.h"

namespace shell {

class FloatCounter;

// The counter's place among its siblings.
struct CounterLinkEntry {
    FloatCounter* owner;
    CounterLinkEntry* previous;
    CounterLinkEntry* next;
};

struct CounterChildren {
    CounterLinkEntry* first;
    CounterLinkEntry* last;
    int32_t count;
};

// Where a counter's peak starts, below any measured value.
constexpr double kCounterPeakStart = -2e20;

// The watch part of a counter: how it is shown and, for a counter that
// writes samples, the stream they go to (closed otherwise).
class WatchCounter {
public:
    WatchCounter() = default;
    virtual ~WatchCounter();
    WatchCounter(const WatchCounter&) = delete;
    WatchCounter& operator=(const WatchCounter&) = delete;

    int32_t sampleWords[3] = {};
    WinFileStream stream;
    int32_t sampleCount = 0;
    const char* displayName = nullptr;
    int32_t sampleStride = 0;
    int32_t enabled = 1;
    WatchCounter* parentWatch = nullptr;
};

class FloatCounter : public WatchCounter {
public:
    explicit FloatCounter(const char* display = nullptr) {
        Init();
        displayName = display;
    }

    // A fresh timer, no links, the peak at its start, enabled.
    void Init();
    // Links the counter as the last child of parent (null: a root) and names it.
    void Attach(FloatCounter* parent, const char* counterName);
    // Parent first; only the outermost begin reads the counter.
    void Begin();
    // Only the outermost end adds the elapsed time; then the parent's end.
    void End();
    double Seconds() const { return timer.Seconds(); }

    PerfTimer timer;
    CounterLinkEntry entry{};
    CounterChildren children{};
    FloatCounter* parent = nullptr;
    const char* name = nullptr;
    double peak = kCounterPeakStart;
};

// Zeroes the counter's stopwatch (start, measurements, accumulated time,
// depth), then its children's, recursively.
void ResetCounterTree(FloatCounter& counter);

// One counter of a group: its name and the index of its parent in the
// group, -1 for a root.
struct CounterLayout {
    const char* name;
    int32_t parent;
};

// A group's counters, linked into their trees by the layout; parents come
// before their children, and children are attached in layout order.
template <int N>
class CounterGroup {
public:
    explicit CounterGroup(const CounterLayout (&layout)[N]) {
        for (int i = 0; i < N; ++i) {
            counters[i].Init();
            counters[i].Attach(layout[i].parent >= 0 ? &counters[layout[i].parent] : nullptr,
                               layout[i].name);
        }
    }

    // Every tree of the group.
    void Reset() {
        for (FloatCounter& counter : counters)
            if (counter.parent == nullptr) ResetCounterTree(counter);
    }

    FloatCounter& operator[](int i) { return counters[i]; }
    const FloatCounter& operator[](int i) const { return counters[i]; }
    static constexpr int Count() { return N; }

    FloatCounter counters[N];
};

// A byte total the renderer adds to, with one value of the last item counted.
struct StatCounter64 {
    int64_t total = 0;
    int32_t lastItem = 0;

    void Add(int64_t bytes, int32_t item) {
        total += bytes;
        lastItem = item;
    }
    void Clear() {
        total = 0;
        lastItem = 0;
    }
};

}  // namespace shell
