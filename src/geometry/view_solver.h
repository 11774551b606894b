// The camera solver's smoothing: a one-second history of the followed link
// point and of the desired camera axes, averaged with exponentially
// decaying weights by integrating the piecewise-linear history exactly.
#pragma once

#include <cstdint>

#include "geometry/basis3d.h"
#include "geometry/geometry_namespace.h"
#include "geometry/vector3.h"

namespace geometry {

constexpr int32_t kViewHistorySize = 1024;

// v e^(-t / tau), the exponent and the exponential rounded to float.
double DecayFactor(double tau, double t, double v);
void DecayFactor(double tau, double t, Vector3d& v);
void DecayFactor(double tau, double t, double v[4]);

// (1/tau) times the integral over [s0, s1] of e^(-s/tau) L(s) ds, L the line
// from p0 at age s0 to p1 at age s1. Equal ages, or ages so close that the
// rounded reciprocal of their difference is not finite, contribute 0.
void ExpAverageSegment(double tau, double s0, double s1, const Vector3d& p0, const Vector3d& p1,
                       Vector3d& out);

// Rings indexed modulo 1024 by head (newest) and tail (oldest).
struct ViewHistory {
    double time[kViewHistorySize];
    Vector3d point[kViewHistorySize];
    Vector3d axisX[kViewHistorySize];
    Vector3d axisZ[kViewHistorySize];
    int32_t head = 0;
    int32_t tail = 0;

    static int32_t Slot(int32_t i) { return i & (kViewHistorySize - 1); }

    // The exponential average of one ring at now: the segments newest
    // first, then the oldest sample weighted by all time before it.
    void Average(const Vector3d* ring, double now, double tau, Vector3d& out) const;
    // tau <= 0: the newest point.
    void SmoothedPoint(double now, double tau, Vector3d& out) const;
    // tau <= 0: fallback. Otherwise the averaged Z normalised, Y = Z x X and
    // X = Y x Z, each normalised.
    void SmoothedBasis(double now, double tau, const Basis3d& fallback, Basis3d& out) const;
};

}  // namespace geometry
