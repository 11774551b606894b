#include "geometry/view_solver.h"

#include <cmath>

namespace geometry {

namespace {

double Decay(double tau, double t) {
    return RoundToFloat(std::exp(RoundToFloat(-t / tau)));
}

void NormalizeRounded(Vector3d& v) {
    v.Scale(RoundToFloat(1.0 / std::sqrt(v.LengthSquared())));
}

}  // namespace

double DecayFactor(double tau, double t, double v) {
    return v * Decay(tau, t);
}

void DecayFactor(double tau, double t, Vector3d& v) {
    v.Scale(Decay(tau, t));
}

void DecayFactor(double tau, double t, double v[4]) {
    const double f = Decay(tau, t);
    for (int i = 0; i < 4; ++i) v[i] *= f;
}

void ExpAverageSegment(double tau, double s0, double s1, const Vector3d& p0, const Vector3d& p1,
                       Vector3d& out) {
    out = {0.0, 0.0, 0.0};
    if (s0 == s1) return;
    // Ages this close overflow the float reciprocal: inf x 0 would give NaN.
    const double reciprocal = RoundToFloat(1.0 / (s1 - s0));
    if (!std::isfinite(reciprocal)) return;
    Vector3d k;
    p1.Subtract(p0, k);
    k.Scale(reciprocal * tau);
    Vector3d a, b;
    p0.Add(k, a);
    p1.Add(k, b);
    DecayFactor(tau, s0, a);
    DecayFactor(tau, s1, b);
    a.Subtract(b, out);
}

void ViewHistory::Average(const Vector3d* ring, double now, double tau, Vector3d& out) const {
    out = {0.0, 0.0, 0.0};
    for (int32_t i = head; i > tail; --i) {
        Vector3d part;
        ExpAverageSegment(tau, now - time[Slot(i)], now - time[Slot(i - 1)], ring[Slot(i)],
                          ring[Slot(i - 1)], part);
        out.Add(part);
    }
    Vector3d oldest = ring[Slot(tail)];
    DecayFactor(tau, RoundToFloat(now - time[Slot(tail)]), oldest);
    out.Add(oldest);
}

void ViewHistory::SmoothedPoint(double now, double tau, Vector3d& out) const {
    if (tau <= 0.0) {
        out = point[Slot(head)];
        return;
    }
    Average(point, now, tau, out);
}

void ViewHistory::SmoothedBasis(double now, double tau, const Basis3d& fallback,
                                Basis3d& out) const {
    if (tau <= 0.0) {
        out = fallback;
        return;
    }
    Vector3d x, z, y;
    Average(axisX, now, tau, x);
    Average(axisZ, now, tau, z);
    NormalizeRounded(z);
    y.SetCross(z, x);
    NormalizeRounded(y);
    x.SetCross(y, z);
    NormalizeRounded(x);
    out.axisX = x;
    out.axisY = y;
    out.axisZ = z;
}

}  // namespace geometry
