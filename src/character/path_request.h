// A character's movement block: the current path (points with kinds), the
// target on it, the move choice of the animation control, and the command
// the path finder completes on its worker thread.
//
// The command's state word is the one datum shared with the worker: 0 idle,
// 1 queued, 2 running, 3 done, 4 cancelled. The character moves it only by
// compare-exchange, except for the plain store 3 -> 0 when it takes a
// result; the worker moves 1 -> 2, runs the command (also a cancelled one)
// and finishes it 2 -> 3, or 4 -> 0.
#pragma once

#include <cstdint>
#include <vector>

#include "character/character_namespace.h"
#include "geometry/vector3.h"
#include "runtime/base/base_array.h"
#include "runtime/base/command.h"
#include "runtime/base/counted_string.h"

namespace character {

struct ControlEntry;

// Result kinds of a path search.
constexpr int32_t kPathFound = 1;
constexpr int32_t kPathFoundPartly = 2;
// Point kind of a jump point.
constexpr int32_t kPathJumpPoint = 2;

// One point of a search result.
struct PathResultPoint {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    int32_t words[3] = {0, 0, 0};
    int32_t kind = 0;
};

// What the path finder hands back. The points are read within count, and
// within the array, whichever is shorter. The worker fills it on its own
// thread, so the array is the global heap's (std::vector), not a thread
// heap's.
struct PathResult {
    int32_t kind = 0;
    int32_t count = 0;
    std::vector<PathResultPoint> points;
    int32_t words[6] = {0, 0, 0, 0, 0, 0};
    String text;
    int32_t tail[3] = {0, 0, 0};

    int32_t PointCount() const {
        const int32_t held = int32_t(points.size());
        return count < 0 ? 0 : (count < held ? count : held);
    }
};

namespace pf {

class Command;
// The path finder's search: fills the result and completes the command.
using ExecuteFn = void (*)(Command& command, void* navigation);
// Called after the search: 2 -> 3, or 4 -> 0.
using CompletionFn = void (*)(Command& command);

class Command : public runtime::Command {
public:
    ~Command() override = default;

    ExecuteFn execute = nullptr;
    int32_t words[3] = {0, 0, 0};
    int32_t index = -1;
    CompletionFn completion = nullptr;
};

namespace param {

// The search parameters; what they mean is the path finder's business.
class Path : public pf::Command {
public:
    ~Path() override = default;
    virtual void Complete(PathResult& /*result*/) {}

    int32_t searchMode = 0;
    float searchLimit = 0.0f;
    float jumpHeight = 0.0f;
    float heightLimit = 0.0f;
    Vector3f start = {0.0f, 0.0f, 0.0f};
    Vector3f goal = {0.0f, 0.0f, 0.0f};
    float extra[3] = {0.0f, 0.0f, 0.0f};
    float extraValue = 0.0f;
};

}  // namespace param
}  // namespace pf

namespace PathPlan {

class Command : public pf::param::Path {
public:
    ~Command() override = default;
    // Exchanges the result with the one given, member by member: the
    // arrays change hands, nothing is copied.
    void Complete(PathResult& given) override;

    PathResult result;
};

}  // namespace PathPlan

// What a move choice holds (the animation control fills it).
struct MoveChoice {
    Vector3f direction = {0.0f, 0.0f, 1.0f};  // local
    float weight = 0.0f;
    uint8_t aligned = 0;
    int32_t entry = -1;
    const ControlEntry* set = nullptr;
    const void* reserved = nullptr;

    void Reset() { *this = MoveChoice(); }
};

struct PathRequest {
    baseArray<Vector3f> points;
    baseArray<Vector3f> second;
    baseArray<int32_t> kinds;
    Vector3f target = {0.0f, 0.0f, 0.0f};
    Vector3f direction = {0.0f, 0.0f, 0.0f};
    int32_t words[3] = {0, 0, 0};
    Vector3f jumpPoint = {0.0f, 0.0f, 0.0f};
    MoveChoice move;
    int32_t segment = 0;
    uint8_t arrived = 0;
    uint8_t setUp = 0;
    uint8_t valid = 0;
    uint8_t jumpPending = 0;
    int32_t fallback = 1;
    PathPlan::Command command;

    // Frees the path and lets go of the command: 1 -> 4, else 2 -> 4, a
    // cancelled one stays 4, a done one becomes 0.
    void Cancel();
    // The path becomes the single point (kind 0), which is the target.
    void SetSinglePoint(const Vector3f& point);
    // Advance (Part of the path following): p is the eye-level location, r
    // the reach radius; true when the path arrives in this call.
    bool Advance(const Vector3f& p, float r);
};

// The larger root in [0, 1] of |a + s (b - a) - p|^2 = r^2 on the
// horizontal plane; -1 when there is none (or the segment has no length).
float CircleLeavesSegment(const Vector3f& p, float r, const Vector3f& a, const Vector3f& b);

}  // namespace character
