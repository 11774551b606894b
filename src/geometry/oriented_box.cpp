#include "geometry/oriented_box.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "geometry/geometry_array.h"

namespace geometry {

namespace {

// Grid of first-axis candidates: 1/16 steps on the surface of the cube
// [0, 1] x [-1, 1] x [-1, 1].
constexpr double kGridStep = 0.0625;
constexpr int kMaxGridSteps = 1024;
// Below this length the perpendicular made from the X axis is too short and
// the Y axis is used instead.
constexpr float kPerpendicularMinLength = 0.1f;
// Width bonus for second axes turned by 0 or 90 degrees, and by 45 or 135.
constexpr double kSquareTurnBonus = 0.1;
constexpr double kDiagonalTurnBonus = 0.05;

constexpr float kNoLimit = std::numeric_limits<float>::infinity();

struct Extent {
    float min = kBoundsSentinelFloat;
    float max = -kBoundsSentinelFloat;

    float Width() const { return max - min; }
    float Centre() const { return RoundToFloat((double(max) + min) / 2.0); }
};

// Projects the points on axis (each dot product rounded); false once the
// width exceeds limit. Widths only grow, so stopping early never changes
// which candidate wins.
bool Measure(const Vector3f* points, int count, const Vector3d& axis, float limit, Extent& extent) {
    extent = Extent{};
    for (int i = 0; i < count; ++i) {
        const Vector3f& p = points[i];
        const float d = RoundToFloat(axis.x * p.x + axis.y * p.y + axis.z * p.z);
        if (d < extent.min) extent.min = d;
        if (d > extent.max) extent.max = d;
        if (extent.Width() > limit) return false;
    }
    return true;
}

struct AxisFit {
    Vector3d axis;
    float width;
    float centre;
};

// The direction of least width among the grid candidates; ties keep the
// earlier one in x, y, z order.
AxisFit SearchFirstAxis(const Vector3f* points, int count, int steps) {
    AxisFit best = {{1.0, 0.0, 0.0}, kBoundsSentinelFloat, 0.0f};
    for (int i = 0; i <= steps; ++i) {
        for (int j = -steps; j <= steps; ++j) {
            for (int k = -steps; k <= steps; ++k) {
                if (i != steps && std::abs(j) != steps && std::abs(k) != steps) continue;
                Vector3f d = {RoundToFloat(double(i) / steps), RoundToFloat(double(j) / steps),
                              RoundToFloat(double(k) / steps)};
                d.Normalize();
                Extent e;
                const Vector3d axis = {d.x, d.y, d.z};
                if (Measure(points, count, axis, best.width, e) && e.Width() < best.width) {
                    best = {axis, e.Width(), e.Centre()};
                }
            }
        }
    }
    return best;
}

AxisFit SearchSecondAxis(const Vector3f* points, int count, const Vector3d& first, int steps,
                         bool withBonus) {
    Vector3f u = {0.0f, RoundToFloat(first.z), RoundToFloat(-first.y)};
    if (u.Length() < kPerpendicularMinLength) {
        u = {RoundToFloat(-first.z), 0.0f, RoundToFloat(first.x)};
    }
    u.Normalize();

    AxisFit best = {{0.0, 1.0, 0.0}, kBoundsSentinelFloat, 0.0f};
    double bestBonus = 0.0;
    // Half a turn in quarters of the grid step: 64 candidates at 1/16.
    const int turns = 4 * steps;
    for (int k = 0; k < turns; ++k) {
        Basis3d turn;
        turn.SetAxisAngle(double(k) / turns * std::numbers::pi, first.x, first.y, first.z);
        Vector3d e = {u.x, u.y, u.z};
        turn.RotateVector(e);
        Extent extent;
        Measure(points, count, e, kNoLimit, extent);
        double bonus = 0.0;
        if (withBonus) {
            if (k == 0 || k == turns / 2) {
                bonus = kSquareTurnBonus;
            } else if (k == turns / 4 || k == 3 * turns / 4) {
                bonus = kDiagonalTurnBonus;
            }
        }
        if (bonus + best.width > extent.Width() + bestBonus) {
            best = {e, extent.Width(), extent.Centre()};
            bestBonus = bonus;
        }
    }
    return best;
}

int GridSteps(float precision) {
    if (!(precision > 0.0f)) return 16;
    const double steps = std::round(1.0 / RoundToFloat(kGridStep / precision));
    if (steps < 1.0) return 1;
    return steps > kMaxGridSteps ? kMaxGridSteps : int(steps);
}

}  // namespace

void FitOrientedBoxToPoints(const Vector3f* points, int count, Bounds3d& out, Basis3d& axes,
                            float precision) {
    const int steps = GridSteps(precision);

    AxisFit first;
    if (axes.axisX.LengthSquared() != 0.0) {
        first = {axes.axisX, kBoundsSentinelFloat, 0.0f};
        Extent e;
        if (Measure(points, count, first.axis, kBoundsSentinelFloat, e) &&
            e.Width() < kBoundsSentinelFloat) {
            first.width = e.Width();
            first.centre = e.Centre();
        }
    } else {
        first = SearchFirstAxis(points, count, steps);
    }

    const AxisFit second = SearchSecondAxis(points, count, first.axis, steps, precision == 1.0f);

    // Third axis = second x first. A set lying in one plane across it gets
    // width 0 centred on that plane.
    AxisFit third;
    third.axis.SetCross(second.axis, first.axis);
    Extent e;
    Measure(points, count, third.axis, kNoLimit, e);
    third.width = std::fabs(e.Width());
    third.centre = e.Centre();

    const AxisFit* fits[3] = {&first, &second, &third};
    double lo[3], hi[3];
    for (int i = 0; i < 3; ++i) {
        lo[i] = RoundToFloat(double(fits[i]->centre) - double(fits[i]->width) / 2.0);
        hi[i] = RoundToFloat(double(fits[i]->centre) + double(fits[i]->width) / 2.0);
    }
    out.min.Set(lo[0], lo[1], lo[2]);
    out.max.Set(hi[0], hi[1], hi[2]);
    axes.axisX = first.axis;
    axes.axisY = second.axis;
    axes.axisZ = third.axis;
}

void Vector3fArray::FitOrientedBox(Bounds3d& out, Basis3d& axes) const {
    axes.SetScaledIdentity(0.0);
    FitOrientedBoxToPoints(data, count, out, axes, 1.0f);
}

void Vector3fArray::FitCapsule(Vector3d& end0, Vector3d& end1, double& radius) const {
    Bounds3d box;
    Basis3d axes;
    FitOrientedBox(box, axes);
    const double dx = RoundToFloat(box.max.x - box.min.x);
    const double dy = RoundToFloat(box.max.y - box.min.y);
    const double r = 0.5 * RoundToFloat(std::sqrt(double(RoundToFloat(dx * dx + dy * dy))));
    const double cx = 0.5 * (box.min.x + box.max.x);
    const double cy = 0.5 * (box.min.y + box.max.y);
    // The box frame shares the origin, so turning is enough.
    end0 = {cx, cy, box.min.z + r};
    end1 = {cx, cy, box.max.z - r};
    axes.RotateVector(end0);
    axes.RotateVector(end1);
    radius = r;
}

void Vector3fArray::FitCapsuleWide(Vector3d& end0, Vector3d& end1, double& radius) const {
    FitCapsule(end0, end1, radius);
    radius *= RoundToFloat(std::numbers::sqrt2);
}

}  // namespace geometry
