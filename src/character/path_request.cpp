/*
 * Holds a character's path, leads a target along it and tells when its end is reached, measuring
 * distances on the horizontal plane only. Advance first slides the target from segment to segment,
 * then fixes a direction to the last point and tests arrival along it. Cancel resets this progress
 * and releases the command, which a worker may be moving at the same moment.
 */
#include "character/path_request.h"

#include <cmath>
#include <utility>

namespace character {

namespace {

float HorizontalLength(float x, float z) {
    return std::sqrt(x * x + z * z);
}

}  // namespace

void PathPlan::Command::Complete(PathResult& given) {
    std::swap(result.kind, given.kind);
    std::swap(result.count, given.count);
    result.points.swap(given.points);
    for (int i = 0; i < 6; ++i) std::swap(result.words[i], given.words[i]);
    std::swap(result.text, given.text);
    for (int i = 0; i < 3; ++i) std::swap(result.tail[i], given.tail[i]);
}

void PathRequest::Cancel() {
    points.clear();
    second.clear();
    kinds.clear();
    target = {0.0f, 0.0f, 0.0f};
    direction = {0.0f, 0.0f, 0.0f};
    jumpPoint = {0.0f, 0.0f, 0.0f};
    segment = 0;
    arrived = setUp = valid = jumpPending = 0;
    // Queued or running: cancelled (the worker still finishes it, 4 -> 0);
    // a cancelled one stays so; a done one is taken back at once.
    if (command.Exchange(kCommandQueued, kCommandCancelled)) return;
    // Must follow the queued exchange: a worker may take the command between the two, and in the
    // reverse order that step would slip past both.
    if (command.Exchange(kCommandRunning, kCommandCancelled)) return;
    if (command.State() == kCommandCancelled) return;
    command.Exchange(kCommandDone, kCommandIdle);
}

void PathRequest::SetSinglePoint(const Vector3f& point) {
    Cancel();
    // If either array cannot grow, the request stays empty and invalid, as Cancel left it.
    if (points.Add(point) < 0) return;
    if (kinds.Add(0) < 0) {
        points.clear();
        return;
    }
    target = point;
    valid = 1;
}

// Solves a quadratic in s. With p and a at the origin, b at x = 4 and r = 1, qa is 16, qb 0, qc -1
// and disc 64, so s = 8 / 32 = 0.25, one unit along the segment.
float CircleLeavesSegment(const Vector3f& p, float r, const Vector3f& a, const Vector3f& b) {
    const double dx = double(b.x) - a.x;
    const double dz = double(b.z) - a.z;
    const double fx = double(a.x) - p.x;
    const double fz = double(a.z) - p.z;
    const double qa = dx * dx + dz * dz;
    if (!(qa > 0.0)) return -1.0f;
    const double qb = 2.0 * (fx * dx + fz * dz);
    const double qc = fx * fx + fz * fz - double(r) * r;
    const double disc = qb * qb - 4.0 * qa * qc;
    if (!(disc >= 0.0)) return -1.0f;
    const double s = (-qb + std::sqrt(disc)) / (2.0 * qa);
    return s >= 0.0 && s <= 1.0 ? float(s) : -1.0f;
}

bool PathRequest::Advance(const Vector3f& p, float r) {
    if (arrived != 0) return false;
    if (setUp == 0) {
        // The target moves on with a reach of at least 1, while the arrival test below uses r
        // itself.
        const float reach = std::fmax(r, 1.0f);
        if (HorizontalLength(target.x - p.x, target.z - p.z) > reach) return false;
        const int32_t n = points.count;
        if (n > 1) {
            if (jumpPending != 0) return false;
            if (segment < 0) segment = 0;
            while (segment + 1 < n) {
                const Vector3f& a = points[segment];
                const Vector3f& b = points[segment + 1];
                if (HorizontalLength(b.x - p.x, b.z - p.z) <= reach) {
                    ++segment;
                    if (segment < kinds.count && kinds[segment] == kPathJumpPoint) {
                        jumpPoint = points[segment];
                        jumpPending = 1;
                        return false;
                    }
                    continue;
                }
                const float s = CircleLeavesSegment(p, reach, a, b);
                // A segment the circle never crosses (no length) is passed.
                if (s < 0.0f) {
                    ++segment;
                    continue;
                }
                // Puts the target where the reach circle leaves the segment, so it keeps ahead of
                // the character as p advances.
                target = {a.x + s * (b.x - a.x), a.y + s * (b.y - a.y), a.z + s * (b.z - a.z)};
                return false;
            }
            target = points[n - 1];
        }
        const float dx = target.x - p.x;
        const float dz = target.z - p.z;
        const float length = HorizontalLength(dx, dz);
        direction =
            length > 0.0f ? Vector3f{dx / length, 0.0f, dz / length} : Vector3f{0.0f, 0.0f, 0.0f};
        // From here target and direction stay fixed, and later calls go straight to the arrival
        // test.
        setUp = 1;
    }
    if (r == 0.0f) return false;
    // Distance left along the fixed direction; sideways offset does not count, and it turns
    // negative once the target is passed, which also arrives for a positive r.
    const float ahead = (target.x - p.x) * direction.x + (target.z - p.z) * direction.z;
    if (r < ahead) return false;
    arrived = 1;
    return true;
}

}  // namespace character
