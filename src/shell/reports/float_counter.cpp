/*
 * Links timing counters into trees and runs their stopwatches together. Begin climbs to the root
 * and starts the timers from there down; End stops them in the reverse order, so the calls have to
 * be paired.
 */
#include "shell/reports/float_counter.h"

namespace shell {

WatchCounter::~WatchCounter() {
    if (stream.handle != nullptr) stream.Close();
}

void FloatCounter::Init() {
    timer = PerfTimer();
    entry = CounterLinkEntry{this, nullptr, nullptr};
    children = CounterChildren{nullptr, nullptr, 0};
    parent = nullptr;
    name = nullptr;
    peak = kCounterPeakStart;
    enabled = 1;
}

void FloatCounter::Attach(FloatCounter* parentCounter, const char* counterName) {
    if (parentCounter != nullptr) {
        CounterChildren& list = parentCounter->children;
        // The entry sits inside this counter and its siblings point at it, so a linked counter has
        // to stay at its address.
        entry.previous = list.last;
        entry.next = nullptr;
        if (list.last != nullptr)
            list.last->next = &entry;
        else
            list.first = &entry;
        list.last = &entry;
        ++list.count;
        parentWatch = parentCounter;
    }
    parent = parentCounter;
    name = counterName;
    displayName = counterName;
}

void FloatCounter::Begin() {
    if (parent != nullptr) parent->Begin();
    timer.Start();
}

void FloatCounter::End() {
    timer.Stop();
    if (parent != nullptr) parent->End();
}

void ResetCounterTree(FloatCounter& counter) {
    counter.timer.Reset();
    for (CounterLinkEntry* child = counter.children.first; child != nullptr; child = child->next)
        ResetCounterTree(*child->owner);
}

}  // namespace shell
