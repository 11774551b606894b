#include "geometry/view_solver.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/python_reference.h"

using namespace geometry;

namespace {

// (1/tau) times the integral of e^(-s/tau) L(s) over every segment of the
// piecewise-linear history by scipy's quad, plus the oldest point's weight
// e^(-age/tau) for all time before it. Arguments: tau, then age,x,y,z per
// sample, newest first.
constexpr const char* kQuadScript = R"(
import sys, math
from scipy.integrate import quad
tau = float(sys.argv[1])
s = [[float(v) for v in a.split(',')] for a in sys.argv[2:]]
out = []
for c in range(1, 4):
    total = 0.0
    for (s0, *p0), (s1, *p1) in zip(s, s[1:]):
        f = lambda t: math.exp(-t / tau) * (p0[c - 1] + (p1[c - 1] - p0[c - 1]) * (t - s0) / (s1 - s0))
        total += quad(f, s0, s1, epsabs=0, epsrel=1e-13, limit=200)[0] / tau
    total += math.exp(-s[-1][0] / tau) * s[-1][c]
    out.append(repr(total))
print(' '.join(out))
)";

TEST(ViewHistoryTest, SmoothedPointIsTheExponentialIntegralOfTheHistory) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto history = std::make_unique<ViewHistory>();
    for (int trial = 0; trial < 6; ++trial) {
        const double tau = 0.05 + 0.3 * unit(rng);
        const int n = 2 + int(rng() % 40);
        const double now = 100.0 + trial;
        // Samples every 1/60 s or so, newest at now; head wraps past 1023.
        history->tail = 1000;
        history->head = history->tail + n - 1;
        double t = now;
        for (int i = history->head; i >= history->tail; --i) {
            const int slot = ViewHistory::Slot(i);
            history->time[slot] = t;
            history->point[slot] = {10 * unit(rng) - 5, 10 * unit(rng) - 5, 10 * unit(rng) - 5};
            t -= 0.005 + 0.03 * unit(rng);
        }
        std::vector<std::string> arguments = {""};
        char text[128];
        for (int i = history->head; i >= history->tail; --i) {
            const int slot = ViewHistory::Slot(i);
            const Vector3d& p = history->point[slot];
            std::snprintf(text, sizeof(text), "%.17g,%.17g,%.17g,%.17g", now - history->time[slot],
                          p.x, p.y, p.z);
            arguments.push_back(text);
        }
        std::snprintf(text, sizeof(text), "%.17g", tau);
        arguments[0] = text;
        bool ok = false;
        const std::string output = RunPython(kQuadScript, arguments, &ok);
        ASSERT_TRUE(ok) << output;
        std::istringstream values(output);
        double x, y, z;
        ASSERT_TRUE(values >> x >> y >> z) << output;
        Vector3d got;
        history->SmoothedPoint(now, tau, got);
        // The decays are rounded to float and multiply terms p + tau k of up
        // to several hundred (k: the slope of a 5 ms segment), so the sum
        // holds about 1e-5 of rounding.
        EXPECT_NEAR(got.x, x, 1e-4) << trial;
        EXPECT_NEAR(got.y, y, 1e-4) << trial;
        EXPECT_NEAR(got.z, z, 1e-4) << trial;
    }
}

TEST(ViewHistoryTest, ConstantPointsStayAndJumpsDecay) {
    auto history = std::make_unique<ViewHistory>();
    const double tau = 0.1, frame = 1.0 / 60.0, now = 50.0;
    const Vector3d p = {1.25, -3.5, 7.0}, jump = {2.0, 0.0, -1.0};
    // 60 frames: constant, then (from age t on) moved by the jump.
    for (const double t : {-1.0, 0.05, 0.2, 0.5}) {
        history->tail = 0;
        history->head = 59;
        for (int i = 0; i < 60; ++i) {
            history->time[i] = now - (59 - i) * frame;
            Vector3d q = p;
            if (t >= 0.0 && now - history->time[i] <= t + 1e-12) q.Add(jump);
            history->point[i] = q;
        }
        Vector3d got;
        history->SmoothedPoint(now, tau, got);
        if (t < 0.0) {
            // The oldest sample's age is rounded to float for its weight
            // but not for its segment: the weights miss 1 by about 1e-11.
            EXPECT_NEAR(got.x, p.x, 1e-9);
            EXPECT_NEAR(got.y, p.y, 1e-9);
            EXPECT_NEAR(got.z, p.z, 1e-9);
            continue;
        }
        // The jump is spread over the one frame before it.
        const double f = 1.0 - std::exp(-(t + frame / 2) / tau);
        EXPECT_NEAR(got.x - p.x, jump.x * f, 0.02 * std::fabs(jump.x)) << t;
        EXPECT_NEAR(got.z - p.z, jump.z * f, 0.02 * std::fabs(jump.z)) << t;
    }
    Vector3d got;
    history->SmoothedPoint(now, 0.0, got);  // unsmoothed: the newest point
    EXPECT_EQ(got.x, p.x + jump.x);
}

TEST(ViewHistoryTest, SegmentsTooShortForAFloatReciprocalContributeNothing) {
    Vector3d out;
    const Vector3d a = {1, 2, 3}, b = {4, 5, 6};
    ExpAverageSegment(0.1, 0.5, 0.5, a, b, out);
    EXPECT_EQ(out.x, 0.0);
    ExpAverageSegment(0.1, 0.0, 1e-300, a, b, out);
    EXPECT_EQ(out.x, 0.0);
    EXPECT_FALSE(std::isnan(out.y));
    ExpAverageSegment(0.1, 0.0, 0.1, a, a, out);
    EXPECT_NEAR(out.x, a.x * (1.0 - std::exp(-1.0)), 1e-7);
}

}  // namespace
