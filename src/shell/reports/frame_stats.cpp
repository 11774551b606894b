/*
 * Lays out the engine's counters as trees and owns the global groups built on them. Each layout
 * row pairs a name with the index of its parent row, -1 marking the root, so the order of rows is
 * part of the data: moving one means renumbering its children and any enum that indexes the same
 * group. FrameStats ties the groups together: Reset covers what starts afresh each frame and Clear
 * adds the rest, and both reach into the other globals, not just their own object. The name
 * lookups turn debug page indices into names and back.
 */
#include "shell/reports/frame_stats.h"

#include "shell/reports/model_step_statistics.h"

#include <cstring>

namespace shell {

// "frame" holds the world, graphics, sound and idle times; the world holds
// input, navigation, view, scripts and the HUD.
const CounterLayout kFrameCounterLayout[kFrameCounterCount] = {
    {"frame", -1},
    {".world", kCounterFrame},
    {"input", kCounterWorld},
    {".graphics", kCounterFrame},
    {".sound", kCounterFrame},
    {"scene", kCounterSound},
    {"idle", kCounterFrame},
    {"navmesh", kCounterWorld},
    {"view", kCounterWorld},
    {"script", kCounterWorld},
    {"hud", kCounterWorld},
    {"scene update", kCounterHud},
};

// "move" is the whole update; the first "character" and "model" are the
// animation's, the second pair the visibility pass's.
const CounterLayout kUpdateCounterLayout[kUpdateCounterCount] = {
    {"move", -1},     {"animation", 0},      {"character", 1}, {"model", 1},     {"dynamics1", 0},
    {"dynamics2", 0}, {"visibility", 0},     {"pvs", 6},       {"light", 6},     {"character", 6},
    {"model", 6},     {"weapon effects", 0}, {"bullet", 11},   {"blood", 11},    {"trail", 11},
    {"ray", 11},      {"logic", 0},          {"drivers", 16},  {"triggers", 16},
};

// Each "sync" is the wait of the pass before it.
const CounterLayout kRenderCounterLayout[kRenderCounterCount] = {
    {"scene", -1}, {"light", 0},        {"global", 1}, {"object", 1},     {"shadowmap", 0},
    {"sync", 4},   {"merge shadow", 4}, {"sync", 6},   {"reflection", 0}, {"base", 0},
    {"sync", 9},   {"overlay", 0},      {"sync", 11},  {"particle", 0},   {"sky", 0},
    {"sync", 14},  {"final", 0},        {"sync", 16},  {"hud", 0},        {"build", 0},
    {"setup", 0},  {"scene", 0},        {"editor", 0}, {"present", 0},
};

// Rows follow DynamicsCounterIndex, since DynamicsScope picks its counter with that enum. Merge,
// validate and geom name row 1, contact, as their parent.
const CounterLayout kDynamicsCounterLayout[kDynamicsCounterCount] = {
    {"total", -1}, {"contact", 0}, {"merge", 1},  {"validate", 1},
    {"geom", 1},   {"lcp", 0},     {"update", 0},
};

// One level deep: each row after the first has row 0 as its parent.
const CounterLayout kSceneObjectCounterLayout[kSceneObjectCounterCount] = {
    {"scene_objects", -1}, {"model", 0},   {"character", 0}, {"driver", 0}, {"action", 0},
    {"visible", 0},        {"dynamic", 0}, {"garbage", 0},   {"misc", 0},   {"bullet", 0},
    {"forceField", 0},     {"trigger", 0}, {"generator", 0}, {"bonus", 0},  {"button", 0},
};

// In the order of PerformanceSwitch, so that name i belongs to switches[i]. The block has 16 bytes
// but there are 14 names; the last two bytes have none.
const char* const kPerformanceSwitchNames[kPerformanceSwitchCount] = {
    "Perfdata", "Debug",  "Physics", "Blood",   "Lights",     "Logic", "Sound",
    "dsound",   "xaudio", "Bloom",   "Shadows", "Refraction", "Water", "DoF",
};

namespace {
const char* const kInfoPageNames[kInfoPageCount] = {
    "frameInfo",     "renderInfo",       "renderDetailsInfo", "sceneObjectsInfo", "scriptInfo",
    "characterInfo", "frameDetailsInfo", "soundInfo",         "pvsInfo",          "dynamicsInfo",
    "memoryInfo",    "renderSyncInfo",   "videoMemoryInfo",
};
}  // namespace

UpdateCounters g_updateCounters;
RenderCounters g_renderCounters;
DynamicsCounters g_dynamicsCounters;
SceneObjectCounters g_sceneObjectCounters;
FrameStats g_frameStats;

void RenderCounters::ClearByteStats() {
    for (auto& pair : byteStats) {
        pair[0].Clear();
        pair[1].Clear();
    }
    marker = -1;
}

// Leaves the update and scene object counters, the PerfTimers and the model step totals alone;
// Clear zeroes those.
void FrameStats::Reset() {
    frame.Reset();
    for (int64_t& total : totals) total = 0;
    g_dynamicsCounters.Reset();
    for (int64_t& total : g_dynamicsCounters.totals) total = 0;
    g_renderCounters.Reset();
    g_renderCounters.ClearByteStats();
}

// The flags, switches and texts keep their values.
void FrameStats::Clear() {
    Reset();
    for (PerfTimer& timer : timers) timer.Reset();
    for (PerfTimer& timer : g_renderCounters.timers) timer.Reset();
    g_updateCounters.Reset();
    g_sceneObjectCounters.Reset();
    g_modelStepStatistics.Clear();
}

void FrameStats::SetSwitches(const uint8_t (&block)[kPerformanceSwitchBlock]) {
    memcpy(switches, block, sizeof(switches));
}

const char* InfoPageName(int32_t index) {
    return index >= 0 && index < kInfoPageCount ? kInfoPageNames[index] : nullptr;
}

int32_t InfoPageIndex(TextRef name) {
    for (int32_t i = 0; i < kInfoPageCount; ++i) {
        const char* page = kInfoPageNames[i];
        // Lengths are compared first, so a prefix such as "frame" does not match "frameInfo" and
        // memcmp stays inside both strings.
        if (static_cast<size_t>(name.length) == strlen(page) &&
            memcmp(page, name.data, static_cast<size_t>(name.length)) == 0)
            return i;
    }
    return -1;
}

}  // namespace shell
