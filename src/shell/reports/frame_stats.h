// The engine's measurements of itself: the counter groups of the frame, the
// world update, rendering, the dynamics step and the live scene objects, the
// live copy of the performance switches, the per-frame reset and the names
// of the debug information pages.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "runtime/base/perf_timer.h"
#include "shell/reports/float_counter.h"
#include "shell/shell_namespace.h"

namespace shell {

// Counters of the frame, in group order.
enum FrameCounterIndex : int32_t {
    kCounterFrame,
    kCounterWorld,
    kCounterInput,
    kCounterGraphics,
    kCounterSound,
    kCounterScene,
    kCounterIdle,
    kCounterNavmesh,
    kCounterView,
    kCounterScript,
    kCounterHud,
    kCounterSceneUpdate,
    kFrameCounterCount
};
constexpr int32_t kUpdateCounterCount = 19;
constexpr int32_t kRenderCounterCount = 24;
constexpr int32_t kDynamicsCounterCount = 7;
// The motion world's scopes, in group order.
enum DynamicsCounterIndex : int32_t {
    kDynamicsTotal,
    kDynamicsContact,
    kDynamicsMerge,
    kDynamicsValidate,
    kDynamicsGeom,
    kDynamicsLcp,
    kDynamicsUpdate,
};
constexpr int32_t kSceneObjectCounterCount = 15;

extern const CounterLayout kFrameCounterLayout[kFrameCounterCount];
extern const CounterLayout kUpdateCounterLayout[kUpdateCounterCount];
extern const CounterLayout kRenderCounterLayout[kRenderCounterCount];
extern const CounterLayout kDynamicsCounterLayout[kDynamicsCounterCount];
extern const CounterLayout kSceneObjectCounterLayout[kSceneObjectCounterCount];

// The performance switches, one byte each, in the settings' order.
enum PerformanceSwitch : int32_t {
    kSwitchPerfdata,
    kSwitchDebug,
    kSwitchPhysics,
    kSwitchBlood,
    kSwitchLights,
    kSwitchLogic,
    kSwitchSound,
    kSwitchDsound,
    kSwitchXaudio,
    kSwitchBloom,
    kSwitchShadows,
    kSwitchRefraction,
    kSwitchWater,
    kSwitchDoF,
    kPerformanceSwitchCount
};
extern const char* const kPerformanceSwitchNames[kPerformanceSwitchCount];
// The switches' block in the settings.
constexpr int32_t kPerformanceSwitchBlock = 16;

constexpr int32_t kRenderTimerCount = 13;
constexpr int32_t kRenderByteStatCount = 12;
constexpr int32_t kDebugTimerCount = 5;
// Per-frame totals that the frame's subsystems add to and the reset clears.
constexpr int32_t kFrameTotalCount = 8;

struct UpdateCounters : CounterGroup<kUpdateCounterCount> {
    UpdateCounters() : CounterGroup(kUpdateCounterLayout) {}
};

struct SceneObjectCounters : CounterGroup<kSceneObjectCounterCount> {
    SceneObjectCounters() : CounterGroup(kSceneObjectCounterLayout) {}
};

struct RenderCounters : CounterGroup<kRenderCounterCount> {
    RenderCounters() : CounterGroup(kRenderCounterLayout) {}
    // Zeroes the byte statistics; the marker returns to -1.
    void ClearByteStats();

    PerfTimer timers[kRenderTimerCount];
    StatCounter64 byteStats[kRenderByteStatCount][2];
    int32_t marker = -1;
};

struct DynamicsCounters : CounterGroup<kDynamicsCounterCount> {
    DynamicsCounters() : CounterGroup(kDynamicsCounterLayout) {}
    int64_t totals[kFrameTotalCount] = {};
};

// The debug statistics: the frame counters, the live switches and the
// frame's totals.
class FrameStats {
public:
    FrameStats() = default;
    FrameStats(const FrameStats&) = delete;
    FrameStats& operator=(const FrameStats&) = delete;

    // Once per frame, after it has been shown: the frame, dynamics and render
    // counters and the frame's totals start from zero again.
    void Reset();
    // At shut-down: Reset, and every other total and timer zeroed too.
    void Clear();

    // Copied from the settings at the end of start-up.
    void SetSwitches(const uint8_t (&block)[kPerformanceSwitchBlock]);
    bool Switch(PerformanceSwitch which) const { return switches[which] != 0; }

    uint32_t flags = 0;
    uint8_t switches[kPerformanceSwitchBlock] = {};
    PerfTimer timers[kDebugTimerCount];
    int64_t totals[kFrameTotalCount] = {};
    CounterGroup<kFrameCounterCount> frame{kFrameCounterLayout};
    String texts[2];
};

extern UpdateCounters g_updateCounters;
extern RenderCounters g_renderCounters;
extern DynamicsCounters g_dynamicsCounters;
extern SceneObjectCounters g_sceneObjectCounters;
extern FrameStats g_frameStats;

// Times the enclosing scope on one of the motion world's counters.
class DynamicsScope {
public:
    explicit DynamicsScope(DynamicsCounterIndex which) : counter_(g_dynamicsCounters[which]) {
        counter_.Begin();
    }
    ~DynamicsScope() { counter_.End(); }
    DynamicsScope(const DynamicsScope&) = delete;
    DynamicsScope& operator=(const DynamicsScope&) = delete;

private:
    FloatCounter& counter_;
};

// The debug information pages, by index.
constexpr int32_t kInfoPageCount = 13;
// Null for an index out of range.
const char* InfoPageName(int32_t index);
// -1 for a name not in the table.
int32_t InfoPageIndex(TextRef name);

}  // namespace shell
