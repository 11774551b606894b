// Motion trails: the parameters against numpy, the spline weights against
// scipy's Hermite spline, the sampling of a blade swept by a joint, the
// strip's steps and subdivisions, and the quad split against shapely's
// polygon areas.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/support/recording_effect_device.h"
#include "effects/support/trail_support.h"
#include "effects/trails/motion_trail.h"
#include "render/camera.h"
#include "render/view.h"
#include "support/python_reference.h"

using namespace effects;

namespace {

using effects_test::TrailRig;

std::string Numbers(const std::vector<double>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        char number[40];
        snprintf(number, sizeof number, "%s%.9g", i ? "," : "", values[i]);
        text += number;
    }
    return text + "]";
}

std::vector<double> ParseNumbers(const std::string& text) {
    std::vector<double> out;
    std::istringstream in(text);
    double v;
    while (in >> v) out.push_back(v);
    return out;
}

void SetNumber(EffectParam& p, double v) {
    if (v == v) p = EffectParam::MakeNumber(float(v));
}

// The parameters as written, with a zero delay or fade taken as a tiny one
// and a zero extent as an infinite one: their limits, computed without
// special cases. NaN marks an unset key (0).
constexpr const char* kParams = R"PY(
import sys, json
import numpy as np
out = []
for fd, bd, ex, ee, fa, fe, T, tl in json.loads(sys.argv[1]):
    fd, bd, ex, ee, fa, fe = (0.0 if v is None else v for v in (fd, bd, ex, ee, fa, fe))
    tiny = lambda v: v if v != 0 else 1e-30
    huge = lambda v: v if v != 0 else np.inf
    with np.errstate(over='ignore'):
        k = max(0.0, 1 - np.exp(-(T - bd) / tiny(fd)))
        u1 = 1 - np.exp(-tl / tiny(fd))
    u0 = k * (u1 - T / huge(ex))
    alpha = max(0.0, 1 - (T - tl) / tiny(fa))
    e0 = max(0.0, 1 - (T - tl) / tiny(fe)) * (1 - tl / huge(ee))
    out += [k, u0, u1, alpha, e0, 1.0]
print(' '.join('%.9g' % v for v in out))
)PY";

TEST(MotionTrailParams, MatchNumpyWithTheLimitsOfZeroDelaysFadesAndExtents) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    const double unset = NAN;
    struct Case {
        double fd, bd, ex, ee, fa, fe, T, tl;
    };
    const Case cases[] = {
        {0.1, 0.2, 2.0, 1.5, 0.5, 0.3, 0.6, 0.5},          // all keys set
        {0.1, unset, unset, unset, 0.5, unset, 0.3, 0.3},  // front delay 0.1 only
        {0.1, unset, unset, unset, 0.5, unset, 1.0, 0.5},  // fade ends 0.5 after the newest
        {0.1, unset, unset, unset, 0.5, unset, 0.9, 0.5},
        {0.0, 0.2, 1.0, 1.0, 0.4, 0.4, 0.5, 0.4},  // zero front delay past the back delay
        {0.0, 0.2, 1.0, 1.0, 0.4, 0.4, 0.1, 0.1},  // and before it
        {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},  // all zero at the start
        {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.7, 0.7},  // all zero, newest sample now
        {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.8, 0.7},  // all zero, after the newest
        {unset, unset, unset, unset, unset, unset, 2.0, 1.0},
        {0.3, 1.0, 0.5, 2.0, 1.0, 0.25, 3.0, 2.9},
    };
    std::string json = "[";
    for (const Case& c : cases) {
        const double v[8] = {c.fd, c.bd, c.ex, c.ee, c.fa, c.fe, c.T, c.tl};
        json += json.size() > 1 ? ",[" : "[";
        for (int i = 0; i < 8; ++i) {
            char number[40];
            snprintf(number, sizeof number, "%s%.9g", i ? "," : "", v[i]);
            json += v[i] == v[i] ? std::string(number) : std::string(i ? ",null" : "null");
        }
        json += "]";
    }
    json += "]";
    bool ok = false;
    const std::vector<double> want = ParseNumbers(RunPython(kParams, {json}, &ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(want.size(), std::size(cases) * 6);
    for (size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(n);
        TrailEditor d;
        SetNumber(d.frontDelay, c.fd);
        SetNumber(d.backDelay, c.bd);
        SetNumber(d.extent, c.ex);
        SetNumber(d.edgeExtent, c.ee);
        SetNumber(d.fade, c.fa);
        SetNumber(d.fadeEdge, c.fe);
        const MotionTrail::Params p = MotionTrail::Params::Compute(d, float(c.T), float(c.tl));
        const float got[6] = {p.k, p.u0, p.u1, p.alpha, p.e0, p.e1};
        for (int i = 0; i < 6; ++i) {
            EXPECT_FALSE(std::isnan(got[i])) << i;
            EXPECT_NEAR(got[i], want[n * 6 + size_t(i)], 1e-5) << i;
        }
        // u and e along the trail stay numbers even with the newest sample
        // at time 0.
        EXPECT_FALSE(std::isnan(p.U(0.0f, float(c.tl))));
        EXPECT_FALSE(std::isnan(p.E(0.0f, float(c.tl))));
    }
}

// A middle interval is the uniform Catmull-Rom curve: scipy's cubic Hermite
// spline through slots i and i+1 with the tangents (P[i+1] - P[i-1]) / 2.
constexpr const char* kHermite = R"PY(
import sys, json
import numpy as np
from scipy.interpolate import CubicHermiteSpline
out = []
for p0, p1, p2, p3, b in json.loads(sys.argv[1]):
    s = CubicHermiteSpline([0.0, 1.0], [p1, p2], [(p2 - p0) / 2, (p3 - p1) / 2])
    out.append(float(s(b)))
print(' '.join('%.9g' % v for v in out))
)PY";

TEST(MotionTrailSpline, MiddleWeightsAreScipysCatmullRomSpline) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    std::mt19937 random(107);
    std::uniform_real_distribution<double> value(-5.0, 5.0), share(0.0, 1.0);
    std::vector<std::vector<double>> rows;
    std::string json = "[";
    for (int n = 0; n < 40; ++n) {
        std::vector<double> row = {value(random), value(random), value(random), value(random),
                                   n == 0   ? 0.0
                                   : n == 1 ? 1.0
                                            : share(random)};
        rows.push_back(row);
        json += (n ? "," : "") + Numbers(row);
    }
    json += "]";
    bool ok = false;
    const std::vector<double> want = ParseNumbers(RunPython(kHermite, {json}, &ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(want.size(), rows.size());
    for (size_t n = 0; n < rows.size(); ++n) {
        float w[4];
        TrailSplineWeights(TrailInterval::Middle, float(rows[n][4]), w);
        double got = 0.0;
        for (int k = 0; k < 4; ++k) got += w[k] * rows[n][size_t(k)];
        EXPECT_NEAR(got, want[n], 1e-5) << "b " << rows[n][4];
    }
}

TEST(MotionTrailSpline, EndWeightsSumToOneAndHitTheirEndPoints) {
    for (const TrailInterval kind : {TrailInterval::First, TrailInterval::Last}) {
        SCOPED_TRACE(kind == TrailInterval::First ? "first" : "last");
        for (int n = 0; n <= 16; ++n) {
            float w[4];
            TrailSplineWeights(kind, float(n) / 16.0f, w);
            EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0f, 1e-6f) << n;
        }
        float w[4];
        TrailSplineWeights(kind, 0.0f, w);
        EXPECT_EQ(w[1], 1.0f);
        TrailSplineWeights(kind, 1.0f, w);
        EXPECT_NEAR(w[2], 1.0f, 1e-6f);
        EXPECT_NEAR(w[0] + w[1] + w[3], 0.0f, 1e-6f);
    }
    // The first interval takes no slot before slot 0, the last none after
    // the newest.
    float w[4];
    TrailSplineWeights(TrailInterval::First, 0.3f, w);
    EXPECT_EQ(w[0], 0.0f);
    TrailSplineWeights(TrailInterval::Last, 0.3f, w);
    EXPECT_EQ(w[3], 0.0f);
}

// ---------------------------------------------------------------------------
// Sampling

TEST(MotionTrailUpdate, NewestSampleFollowsTheBladeUntilItHasMovedMoreThanHalfAUnit) {
    TrailRig rig;
    rig.Blade({0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f});
    SetNumber(rig.definition.frontDelay, 100.0);  // u never negative: all slots live
    rig.Start();
    // The joint moves along Y; both ends move as far, so an interval is
    // twice the step.
    struct Step {
        double y;
        int32_t count;
        float interval;  // of the newest slot
    };
    const Step steps[] = {
        {0.0, 1, 0.0f},  {0.1, 2, 0.2f},  // two samples before anything is replaced
        {0.2, 2, 0.4f},  {0.3, 2, 0.6f},  // the newest moves until past 0.5
        {0.35, 3, 0.1f}, {0.5, 3, 0.4f}, {0.6, 3, 0.6f}, {0.6, 4, 0.0f},
    };
    double time = 0.0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.y);
        time += 0.05;
        rig.Step(time, TrailRig::Turned(0.0, 0.0, s.y));
        EXPECT_EQ(rig.trail->count, s.count);
        EXPECT_NEAR(rig.trail->interval[rig.trail->count - 1], s.interval, 1e-5f);
        EXPECT_FLOAT_EQ(rig.trail->sampleTime[rig.trail->count - 1], float(time));
        EXPECT_FLOAT_EQ(rig.trail->pointB[rig.trail->count - 1].y, float(s.y));
    }
    EXPECT_EQ(rig.scene.liveTrails, 1);
}

TEST(MotionTrailUpdate, FirstLiveSlotStaysTwoBeforeTheFirstVisibleOne) {
    TrailRig rig;
    rig.Blade({0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f});
    SetNumber(rig.definition.frontDelay, 0.1);
    SetNumber(rig.definition.extent, 1.0);
    rig.Start();
    for (int n = 1; n <= 40; ++n) rig.Step(0.1 * n, TrailRig::Turned(0.0, 0.0, 0.6 * n));
    const MotionTrail& t = *rig.trail;
    const MotionTrail::Params p = t.CurrentParams();
    const float tl = t.sampleTime[t.count - 1];
    int32_t visible = 0;
    while (visible < t.count && p.U(t.sampleTime[visible], tl) < 0.0f) ++visible;
    ASSERT_GT(visible, 2);
    EXPECT_EQ(t.firstLive, visible - 2);
}

TEST(MotionTrailUpdate, AFullTrailDropsItsDeadSlotsAndAtLeastOne) {
    // All slots stay live without an extent; with one, samples older than
    // a second die.
    for (const double extent : {double(NAN), 1.0}) {
        SCOPED_TRACE(extent);
        TrailRig rig;
        rig.Blade({0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f});
        SetNumber(rig.definition.frontDelay, extent == extent ? 0.1 : 100.0);
        SetNumber(rig.definition.extent, extent);
        rig.Start();
        int32_t most = 0;
        for (int n = 1; n <= 600; ++n) {
            const int32_t before = rig.trail->count;
            rig.Step(0.01 * n, TrailRig::Turned(0.0, 0.0, 0.6 * n));
            most = std::max(most, rig.trail->count);
            if (before == kTrailMaxSamples - 1) {
                // Reaching 255 dropped slots again at once: one when all
                // are live, else all but the two before the first visible.
                const MotionTrail& t = *rig.trail;
                EXPECT_EQ(t.firstLive, 0);
                if (extent == extent) {
                    const MotionTrail::Params p = t.CurrentParams();
                    const float tl = t.sampleTime[t.count - 1];
                    EXPECT_LT(p.U(t.sampleTime[1], tl), 0.0f);
                    EXPECT_GE(p.U(t.sampleTime[2], tl), 0.0f);
                } else {
                    EXPECT_EQ(t.count, kTrailMaxSamples - 1);
                }
            }
            // Slots stay in time order and the newest is now.
            ASSERT_FLOAT_EQ(rig.trail->sampleTime[rig.trail->count - 1], float(0.01 * n));
            for (int32_t i = 1; i < rig.trail->count; ++i)
                ASSERT_LT(rig.trail->sampleTime[i - 1], rig.trail->sampleTime[i]);
        }
        EXPECT_EQ(most, kTrailMaxSamples - 1);
    }
}

TEST(MotionTrailUpdate, FinishingTrailTurnsOffOnceFadedAfterItsNewestSample) {
    TrailRig rig;
    rig.Blade({0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f});
    SetNumber(rig.definition.frontDelay, 0.1);
    SetNumber(rig.definition.fade, 0.5);
    rig.Start(10.0);
    rig.Step(10.1, TrailRig::Turned(0.0, 0.0, 0.0));
    rig.Step(10.2, TrailRig::Turned(0.0, 0.0, 1.0));
    rig.Step(10.3, TrailRig::Turned(0.0, 0.0, 2.0));
    // The newest sample's u nears 1 within a few tenths of a second.
    const MotionTrail::Params p = rig.trail->CurrentParams();
    EXPECT_GT(p.U(rig.trail->sampleTime[2], rig.trail->sampleTime[2]), 0.94f);
    rig.trail->Finish();
    const int32_t count = rig.trail->count;
    rig.Step(10.7, TrailRig::Turned(0.0, 0.0, 3.0));
    EXPECT_EQ(rig.trail->state, kTrailFinishing);
    EXPECT_EQ(rig.trail->count, count);  // no samples while finishing
    EXPECT_EQ(rig.scene.liveTrails, 1);
    rig.Step(10.79, TrailRig::Turned(0.0, 0.0, 3.0));
    EXPECT_EQ(rig.trail->state, kTrailFinishing);
    rig.Step(10.81, TrailRig::Turned(0.0, 0.0, 3.0));
    EXPECT_EQ(rig.trail->state, kTrailOff);
    EXPECT_EQ(rig.scene.liveTrails, 0);
    // Init starts it again from nothing.
    rig.Start(11.0);
    EXPECT_EQ(rig.trail->state, kTrailRunning);
    EXPECT_EQ(rig.trail->count, 0);
}

TEST(MotionTrailLife, CreateLinksBothWaysAndRemoveTakesTheTrailOffTheList) {
    SceneLightState scene;
    TrailSource a, b;
    MotionTrail* first = CreateTrail(scene, a);
    MotionTrail* second = CreateTrail(scene, b);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(a.trail, first);
    EXPECT_EQ(first->source, &a);
    EXPECT_EQ(first->state, kTrailOff);
    EXPECT_EQ(first->image, -1);
    EXPECT_EQ(first->opacityOverride, 0.0f);
    ASSERT_EQ(scene.trails.count, 2);
    first->Remove();
    ASSERT_EQ(scene.trails.count, 1);
    EXPECT_EQ(scene.trails[0], second);
    second->Remove();
    EXPECT_EQ(scene.trails.count, 0);
    delete first;
    delete second;
}

// The blades own the trails and may outlive the scene: clearing it, or
// destroying it, lets go of every trail, and the owner's later delete does
// not reach back into it.
TEST(MotionTrailLife, AClearedOrDestroyedSceneLetsGoOfItsTrails) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "cleared");
        TrailRig rig;  // its model and definition
        auto* scene = new SceneLightState();
        TrailSource other;
        MotionTrail* trail = CreateTrail(*scene, other);
        ASSERT_NE(trail, nullptr);
        trail->model = &rig.model;
        trail->definition = &rig.definition;
        trail->Init();
        UpdateTrails(*scene);
        ASSERT_EQ(scene->liveTrails, 1);
        if (destroy) {
            delete scene;
            scene = nullptr;
        } else {
            scene->Clear();
            EXPECT_EQ(scene->trails.count, 0);
            EXPECT_EQ(scene->liveTrails, 0);
        }
        EXPECT_EQ(trail->scene, nullptr);
        EXPECT_EQ(trail->state, kTrailOff);
        DeleteTrail(trail);
        EXPECT_EQ(other.trail, nullptr);
        delete scene;
    }
}

TEST(MotionTrailLife, DeleteTrailTakesItOffTheListAndUnlinksTheSource) {
    SceneLightState scene;
    TrailSource a, b;
    MotionTrail* first = CreateTrail(scene, a);
    ASSERT_NE(CreateTrail(scene, b), nullptr);
    DeleteTrail(first);
    EXPECT_EQ(a.trail, nullptr);
    ASSERT_EQ(scene.trails.count, 1);
    EXPECT_EQ(scene.trails[0], b.trail);
    DeleteTrail(nullptr);
    DeleteTrail(b.trail);
    EXPECT_EQ(scene.trails.count, 0);
}

// ---------------------------------------------------------------------------
// The strip

TEST(MotionTrailStrip, StepsAndSubdivisions) {
    struct Steps {
        float length;
        int32_t steps;
    };
    const Steps steps[] = {{0.0f, 1},
                           {0.1f, 1},
                           {0.39f, 1},
                           {1.0f, 5},
                           {12.0f, 60},
                           {1e6f, kTrailMaxSteps},
                           {INFINITY, kTrailMaxSteps}};
    for (const Steps& s : steps) EXPECT_EQ(TrailSteps(s.length), s.steps) << s.length;
    struct Blade {
        float length;
        int32_t divisions;
    };
    const Blade blades[] = {{0.2f, 1}, {0.3f, 2}, {0.6f, 4}};
    for (const Blade& b : blades) {
        TrailSource source;
        source.pointB = {0.0f, b.length, 0.0f};
        EXPECT_EQ(TrailDivisions(source), b.divisions) << b.length;
    }
}

// Quads drawn for a trail swept along Y: per interval, steps x divisions x
// 2 triangles; a trail with two live samples draws nothing.
TEST(MotionTrailStrip, EmitsTheQuadsOfEveryLiveIntervalAndNothingBelowThreeSamples) {
    struct Case {
        float blade;
        std::vector<double> ys;  // joint positions, one sample each
        int32_t triangles;
    };
    // Intervals are twice the joint's move (both ends move).
    const Case cases[] = {
        {1.0f, {0.0, 0.35}, 0},                               // two samples
        {1.0f, {0.0, 0.35, 0.7}, 2 * (3 + 3) * 4},            // intervals 0.7: 3 steps
        {0.3f, {0.0, 0.35, 0.7, 1.25}, 2 * (3 + 3 + 5) * 2},  // 1.1: 5 steps
        {0.2f, {0.0, 0.35, 100.35}, 2 * (3 + 64) * 1},        // a teleport: 64 steps
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.triangles);
        TrailRig rig;
        rig.Blade({0.0f, 0.0f, 0.0f}, {c.blade, 0.0f, 0.0f});
        SetNumber(rig.definition.frontDelay, 100.0);
        rig.Start();
        double time = 0.0;
        for (const double y : c.ys) {
            time += 0.1;
            rig.Step(time, TrailRig::Turned(0.0, 0.0, y));
            // Force a new sample each step.
            rig.trail->interval[rig.trail->count - 1] = 1.0f;
        }
        ASSERT_EQ(rig.trail->count, int32_t(c.ys.size()));
        // The intervals as moved (the forced value only made room).
        for (size_t i = 1; i < c.ys.size(); ++i)
            rig.trail->interval[i] = float(2.0 * (c.ys[i] - c.ys[i - 1]));
        effects_test::RecordingEffectDevice recording;
        render::Camera camera;
        render::View view;
        view.camera = &camera;
        DrawTrailStrip(recording.owner, view, *rig.trail, kTrailColourPass, 1.0f);
        int32_t triangles = 0;
        for (const auto& draw : recording.recorder.draws) triangles += int32_t(draw.count);
        EXPECT_EQ(triangles, c.triangles);
        for (const render::BatchVertex& v : recording.DrawnVertices()) {
            ASSERT_FALSE(std::isnan(v.x + v.y + v.z + v.u + v.v + v.u2 + v.v2));
            EXPECT_EQ(v.v, v.v2);
        }
    }
}

TEST(MotionTrailStrip, ColourIsPackedPerPass) {
    struct Case {
        const char* name;
        double baseOpacity, refractOpacity;
        float override_, opacity;
        bool colour;
        int32_t pass;
        uint32_t argb;
    };
    // alpha 0.5 throughout (half-way through the fade).
    const double unset = NAN;
    const Case cases[] = {
        {"white, no opacity", unset, unset, 0.0f, 1.0f, false, 0, 0x7F7F7F7Fu},
        {"base opacity", 0.5, unset, 0.0f, 1.0f, false, 0, 0x3F3F3F3Fu},
        {"override wins", 0.5, unset, 2.0f, 1.0f, false, 0, 0xFFFFFFFFu},
        {"colour and view opacity", unset, unset, 0.0f, 0.5f, true, 0, 0x7F3F1F0Fu},
        {"refraction", 0.5, 0.4, 0.0f, 0.5f, true, 1, 0x33333333u},
        {"refraction unset", unset, unset, 0.0f, 1.0f, true, 1, 0x7F7F7F7Fu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MotionTrail trail;
        TrailEditor d;
        SetNumber(d.baseOpacity, c.baseOpacity);
        SetNumber(d.refractOpacity, c.refractOpacity);
        if (c.colour) d.baseColor = EffectParam::MakeColour({1.0f, 0.5f, 0.25f});
        trail.definition = &d;
        trail.opacityOverride = c.override_;
        MotionTrail::Params p;
        p.alpha = 0.5f;
        EXPECT_EQ(TrailColour(trail, p, c.pass, c.opacity), c.argb);
    }
}

// Areas of the two triangles each split makes, against shapely's area of
// the quad's outline P0, P1, P3, P2 seen from above (a twisted outline is
// made valid: its two lobes).
constexpr const char* kQuadAreas = R"PY(
import sys, json
from shapely.geometry import Polygon
from shapely.validation import make_valid
out = []
for p0, p1, p2, p3 in json.loads(sys.argv[1]):
    out.append(make_valid(Polygon([p0, p1, p3, p2])).area)
print(' '.join('%.9g' % v for v in out))
)PY";

TEST(MotionTrailStrip, QuadSplitsCoverTheQuadAsShapelyMeasuresIt) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    struct Case {
        const char* name;
        Vector3f p[4];
    };
    // In the plane z = 0 under the eye at (0, 0, 10).
    const Case cases[] = {
        {"plain", {{0, 0, 0}, {2, 0, 0}, {0, 1, 0}, {2, 1.2f, 0}}},
        {"twisted", {{0, 0, 0}, {1, 1.5f, 0}, {0, 2, 0}, {-1, 0.5f, 0}}},
        {"twisted the other way", {{0, 0, 0}, {-1, 1.5f, 0}, {0, 2, 0}, {1, 0.5f, 0}}},
        {"other", {{1.5f, 1.5f, 0}, {2, 0, 0}, {0, 2, 0}, {2, 2, 0}}},
    };
    std::string json = "[";
    for (const Case& c : cases) {
        json += json.size() > 1 ? ",[" : "[";
        for (int k = 0; k < 4; ++k) json += (k ? "," : "") + Numbers({c.p[k].x, c.p[k].y});
        json += "]";
    }
    json += "]";
    bool ok = false;
    const std::vector<double> want = ParseNumbers(RunPython(kQuadAreas, {json}, &ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(want.size(), std::size(cases));
    const Vector3f eye = {0.0f, 0.0f, 10.0f};
    for (size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(cases[n].name);
        TrailCorner quad[4];
        for (int k = 0; k < 4; ++k) quad[k] = {cases[n].p[k], float(k), float(k), float(k)};
        TrailCorner out[6];
        SplitTrailQuad(eye, quad, out);
        double total = 0.0;
        for (int t = 0; t < 2; ++t) {
            const Vector3f &a = out[3 * t].position, &b = out[3 * t + 1].position,
                           &c = out[3 * t + 2].position;
            const double area =
                std::fabs((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y)) / 2.0;
            EXPECT_GT(area, 0.05 * want[n]) << "triangle " << t;
            total += area;
        }
        EXPECT_NEAR(total, want[n], 1e-5);
    }
}

TEST(MotionTrailStrip, TwistedSplitPointCarriesTheLaterTimeAndItsAcrossCoordinate) {
    const Vector3f eye = {0.0f, 0.0f, 10.0f};
    // P1-P3 crosses P0-P2 half-way.
    const TrailCorner quad[4] = {{{0, 0, 0}, 0.1f, 0.0f, 0.2f},
                                 {{2, 0, 0}, 0.9f, 0.0f, 0.8f},
                                 {{0, 1, 0}, 0.1f, 1.0f, 0.2f},
                                 {{-2, 1, 0}, 0.9f, 1.0f, 0.8f}};
    TrailCorner out[6];
    SplitTrailQuad(eye, quad, out);
    EXPECT_EQ(out[2].position.x, out[5].position.x);
    const TrailCorner& x = out[2];
    EXPECT_NEAR(x.position.x, 0.0f, 1e-6f);
    EXPECT_NEAR(x.position.y, 0.5f, 1e-6f);
    EXPECT_EQ(x.u, 0.9f);
    EXPECT_EQ(x.e, 0.8f);
    EXPECT_NEAR(x.v, 0.5f, 1e-6f);
}

}  // namespace
