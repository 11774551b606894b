// Shadow slots: the allocation of the six slots over the visible lights,
// and the light cameras checked by what they do, not how: numpy maps the
// corners of each slice through the stored texture matrix as the mask
// shader does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "effects/light_state_fixture.h"
#include "effects/lights/shadow_slots.h"
#include "support/python_reference.h"

using namespace effects;

namespace {

// By default a light high above and ahead of the eye, shining straight down, with ranges at -1 so
// that the number of cascades follows from its reach. The cases change only what they are about.
struct LightSetup {
    float far = 10.0f;
    int32_t ranges = -1;
    float cone = 180.0f;
    Vector3f position = {0.0f, 80.0f, -30.0f};
    Vector3f direction = {0.0f, -1.0f, 0.0f};
    Vector3f up = {0.0f, 0.0f, 0.0f};
    float border = 0.0f;
    uint8_t directional = 0;
};

// Stands in for the visibility walk and only counts calls, so a test can compare the number of
// cameras and marking passes with the number of slots filled.
class CountingWalk : public ShadowVisibility {
public:
    void SetViewCamera(void* view, const render::Camera&, const render::Frustum& f) override {
        cameras++;
        frustaEnabled += f.enabled;
    }
    void MarkZoneObjects(void*) override { marks++; }
    int cameras = 0;
    int frustaEnabled = 0;
    int marks = 0;
};

TEST(ShadowSlotsTest, SlotsFollowDetailRangesAndBudget) {
    struct Case {
        const char* name;
        int32_t detail;
        std::vector<LightSetup> lights;
        std::vector<int32_t> slots;  // per light
        int32_t firstCascade = 0;    // of the first light's first slot
    };
    LightSetup away;  // a spot that looks away from the view
    away.cone = 60.0f;
    away.direction = {0.0f, 1.0f, 0.0f};
    away.up = {0.0f, 0.0f, 1.0f};
    away.far = 30.0f;
    // The same lamp facing away, but with ranges set to 1. It still gets its one slot, whereas the
    // lamp with the default ranges gets none.
    LightSetup wholeCone = away;
    wholeCone.ranges = 1;
    LightSetup sun;
    sun.directional = 1;
    const auto far = [](float f) {
        LightSetup l;
        l.far = f;
        return l;
    };
    // Behind it the first cascade, ahead of it the two others.
    LightSetup ahead;
    ahead.cone = 120.0f;
    ahead.position = {0.0f, 0.0f, -20.0f};
    ahead.direction = {0.0f, 0.0f, -1.0f};
    ahead.up = {0.0f, 1.0f, 0.0f};
    ahead.far = 50.0f;
    LightSetup ranges5;
    ranges5.ranges = 5;
    // High detail allows three cascades and the lower levels two, so ranges 5 at low is held to 2.
    // Reach lowers the count: at high, 30 takes two cascades and 50 takes three. Of five lights
    // with one slot each, the fifth gets none although two slots are free, so the number of lights
    // is limited to four as well. In "two of three", 3 + 3 uses up all six.
    const Case cases[] = {
        {"high, far 30", 2, {far(30.0f)}, {2}},
        {"high, far 50", 2, {far(50.0f)}, {3}},
        {"high, directional", 2, {sun}, {3}},
        {"medium, far 30", 1, {far(30.0f)}, {1}},
        {"medium, far 45", 1, {far(45.0f)}, {2}},
        {"low, directional", 0, {sun}, {2}},
        {"low, ranges 5", 0, {ranges5}, {2}},
        {"five lights", 2, {far(5), far(6), far(7), far(8), far(9)}, {1, 1, 1, 1, 0}},
        {"two of three", 2, {far(50), far(60), far(10)}, {3, 3, 0}},
        {"whole cone", 2, {wholeCone}, {1}},
        {"cannot see", 2, {away, far(50)}, {0, 3}},
        {"first cascade fails", 2, {ahead}, {2}, 1},
    };
    const render::Camera eye = EyeLooking({0, 0, 0}, {0, 0, -1}, {0, 1, 0});
    for (const Case& c : cases) {
        // Sized once before any address is taken, so the pointers in the sorted list and in the
        // slots stay valid for the whole case.
        std::vector<SceneLight> lights(c.lights.size());
        std::vector<SceneLight*> sorted;
        for (size_t i = 0; i < lights.size(); ++i) {
            const LightSetup& s = c.lights[i];
            SceneLight& l = lights[i];
            l.flags = kLightCastsShadow;
            l.fogEnd = s.far;
            l.shadowRanges = s.ranges;
            l.coneAngle = s.cone;
            l.position = s.position;
            l.direction = s.direction;
            l.up = s.up;
            l.directional = s.directional;
            l.borderLight = i % 2 == 0 ? 0.0f : 0.25f;
            // Bit 8 is the view passed to AssignShadowSlots below, and bit 1 belongs to something
            // else and must come through untouched.
            l.visibleMask = 1 | 8;
            l.strength = 1.0f;
            sorted.push_back(&l);
        }
        ShadowSlotSet set;
        CountingWalk walk;
        set.visibility = &walk;
        AssignShadowSlots(set, eye, 8, sorted.data(), int32_t(sorted.size()), c.detail);
        // Index of the slot where the next light should begin. Together with the ordinal it
        // replays the expected packing: slots are handed out without gaps, and a light that gets
        // none uses up neither a slot nor an ordinal.
        int32_t next = 0;
        int32_t ordinal = 0;
        for (size_t i = 0; i < lights.size(); ++i) {
            const SceneLight& l = lights[i];
            const int32_t n = c.slots[i];
            if (n == 0) {
                EXPECT_EQ(l.shadowSlot, nullptr) << c.name << i;
                if (l.borderLight != 0.0f) {
                    EXPECT_EQ(l.strength, l.borderLight) << c.name << i;
                    EXPECT_EQ(l.visibleMask, 9u) << c.name << i;
                } else {
                    // The fifth of the five lights has border 0 and loses the view's bit: 9
                    // becomes 1, so it is no longer seen in this view.
                    EXPECT_EQ(l.visibleMask, 1u) << c.name << i;
                }
                continue;
            }
            // The light points at the first of its slots; the others follow directly after it.
            ASSERT_EQ(l.shadowSlot, &set.slots[next]) << c.name << i;
            uint32_t mask = 0;
            for (int32_t k = 0; k < n; ++k) {
                const VisibleLight& slot = set.slots[next + k];
                EXPECT_EQ(slot.light, &l) << c.name << i;
                EXPECT_EQ(slot.ordinal, ordinal) << c.name << i;
                EXPECT_EQ(slot.detailLevel, c.detail);
                // Each slot has its own view bit, and the light's first slot must hold the union
                // of them all.
                mask |= set.viewBits[next + k];
            }
            // A failed cascade leaves its slot to the next one.
            const int32_t firstCascade = i == 0 ? c.firstCascade : 0;
            // In "first cascade fails" the light's slots 0 and 1 hold cascades 1 and 2; elsewhere
            // the count starts at 0.
            for (int32_t k = 0; k < n; ++k)
                EXPECT_EQ(set.slots[next + k].cascade, firstCascade + k) << c.name << i;
            EXPECT_EQ(set.slots[next].viewMask, mask) << c.name << i;
            EXPECT_EQ(l.visibleMask, 9u) << c.name << i;
            next += n;
            ++ordinal;
        }
        // The slots left over must read as empty, with no light and ordinal -1.
        for (int32_t k = next; k < kShadowSlots; ++k) {
            EXPECT_EQ(set.slots[k].light, nullptr) << c.name << k;
            EXPECT_EQ(set.slots[k].ordinal, -1) << c.name << k;
        }
        EXPECT_EQ(set.ordinal, ordinal) << c.name;
        // One camera and one marking pass per filled slot. A cascade that could not be set up
        // costs neither: "first cascade fails" expects 2, not 3.
        EXPECT_EQ(walk.cameras, next) << c.name;
        EXPECT_EQ(walk.marks, next) << c.name;

        render::ShadowSlot records[kShadowSlots];
        FillShadowSlots(set, records);
        for (int32_t k = 0; k < kShadowSlots; ++k) {
            EXPECT_EQ(records[k].light, set.slots[k].light);
            if (k >= next) {
                EXPECT_EQ(records[k].definition, nullptr);
                continue;
            }
            EXPECT_EQ(records[k].channel, set.slots[k].ordinal);
            EXPECT_EQ(records[k].allParts, c.detail);
            // A light's records all refer to its first slot. With three cascades, all three share
            // that slot's definition and its combined view mask, while the light's ordinal serves
            // as their channel.
            const VisibleLight* first =
                static_cast<const VisibleLight*>(set.slots[k].light->shadowSlot);
            EXPECT_EQ(records[k].definition, &first->definition);
            EXPECT_EQ(records[k].casterMask, first->viewMask);
        }
    }
}

// Random eyes, lights outside the slice, every cascade of both detail
// groups: numpy rebuilds each slice from the eye, maps its corners through
// the stored matrix as the mask shader does (a dot product per row, then
// the division by the fourth) and finds them inside the map's border, with
// depth growing along the light's axis. For spot lights only the corners
// numpy finds inside the cone are checked.
TEST(ShadowSlotsTest, SliceCornersLandInsideTheMapThroughTheStoredMatrix) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    // A fixed seed makes the run repeatable. The distribution's exact values may differ between
    // standard libraries, so the totals below are checked against lower limits and not exact
    // counts.
    std::mt19937 rng(103);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::ostringstream data;
    data.precision(10);
    int setups = 0;
    int spots = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const Vector3d at = {20.0 * u(rng), 5.0 * u(rng), 20.0 * u(rng)};
        // The vertical part is scaled by 0.4 to keep the views away from straight up or down,
        // where the up vector (0, 1, 0) would not serve.
        Vector3d forward = {u(rng), 0.4 * u(rng), u(rng)};
        const render::Camera eye = EyeLooking(at, forward, {0.0, 1.0, 0.0});
        const bool spot = trial % 3 == 2;
        for (const int32_t detail : {0, 2}) {
            // Two cascades at detail 0 and three at detail 2, so each trial attempts five slots.
            for (int32_t cascade = 0; cascade < (detail == 2 ? 3 : 2); ++cascade) {
                const CascadeRange& range = ShadowCascadeRange(detail, cascade);
                SceneLight light;
                light.flags = kLightCastsShadow;
                // Above and well outside the slice's far end.
                const double lift = 150.0 + 100.0 * (u(rng) + 1.0);
                light.position = {float(at.x + 80.0 * u(rng)), float(at.y + lift),
                                  float(at.z + 80.0 * u(rng))};
                if (spot) {
                    // Aimed near the slice's middle, a cone wide enough to
                    // see some of it.
                    const Vector3d view = eye.ScreenToWorldDirection({0.0f, 0.0f});
                    const double mid = 0.5 * (range.nearDistance + range.farDistance);
                    Vector3d aim = {at.x + view.x * mid - light.position.x + 10.0 * u(rng),
                                    at.y + view.y * mid - light.position.y,
                                    at.z + view.z * mid - light.position.z + 10.0 * u(rng)};
                    const double l = std::sqrt(aim.x * aim.x + aim.y * aim.y + aim.z * aim.z);
                    aim = {aim.x / l, aim.y / l, aim.z / l};
                    light.direction = {float(aim.x), float(aim.y), float(aim.z)};
                    // An up vector square to the direction.
                    Vector3d side = {aim.z, 0.0, -aim.x};
                    const double sl = std::sqrt(side.x * side.x + side.z * side.z);
                    side = {side.x / sl, 0.0, side.z / sl};
                    light.up = {float(aim.y * side.z), float(aim.z * side.x - aim.x * side.z),
                                float(-aim.y * side.x)};
                    // From 20 to 100 degrees, so some cones take in a whole slice and others only
                    // part of it.
                    light.coneAngle = float(20.0 + 40.0 * (u(rng) + 1.0));
                }
                VisibleLight slot;
                slot.light = &light;
                slot.cascade = cascade;
                slot.detailLevel = detail;
                // Only a spot may fail, when its cone misses the slice; for the other lights a
                // failure is an error.
                if (!slot.SetupShadowSlot(eye)) {
                    EXPECT_TRUE(spot) << trial;
                    continue;
                }
                ++setups;
                spots += spot ? 1 : 0;
                const Transform3d& pose = eye.pose.base;
                // One line per slot: a tag, then 40 numbers that the script picks out by position.
                // They are the spot flag, the eye, its three axes, the view size at distance 1,
                // the slice's near and far, the light's position, direction and cone, and the 16
                // matrix entries. Adding or moving a value means changing the script's indices.
                data << "S " << (spot ? 1 : 0) << ' ' << pose.translation.x << ' '
                     << pose.translation.y << ' ' << pose.translation.z;
                for (const Vector3d* a : {&pose.axes.axisX, &pose.axes.axisY, &pose.axes.axisZ})
                    data << ' ' << a->x << ' ' << a->y << ' ' << a->z;
                data << ' ' << eye.unitWidth << ' ' << eye.unitHeight << ' ' << range.nearDistance
                     << ' ' << range.farDistance << ' ' << light.position.x << ' '
                     << light.position.y << ' ' << light.position.z << ' ' << light.direction.x
                     << ' ' << light.direction.y << ' ' << light.direction.z << ' '
                     << light.coneAngle;
                // Written row by row, so the script's reshape to 4 by 4 gives the matrix back as
                // stored.
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c) data << ' ' << slot.textureMatrix.m[r][c];
                data << '\n';
            }
        }
    }
    // 40 of the 60 trials are not spots and give 40 * 5 = 200 slots, so passing 200 takes some
    // spots as well. The second limit keeps the spot branch from going nearly untested.
    EXPECT_GT(setups, 200);
    EXPECT_GT(spots, 30);

    // Each slice has eight corners, the four far ones first, and their mean gives the axis for
    // lights that are not spots. Texture coordinates must lie within 0.004 to 0.996, with a small
    // tolerance. Corners are sorted by distance along the axis, and their depths must not decrease
    // in that order. The script prints the number of failures and the number of corners checked;
    // details go to stderr, apart from the two numbers read back.
    const std::string script = R"(
import sys
import numpy as np
bad = 0
checked = 0
for line in open(sys.argv[1]):
    f = [float(x) for x in line.split()[1:]]
    spot = f[0] == 1
    eye = np.array(f[1:4]); axes = np.array(f[4:13]).reshape(3, 3).T
    uw, uh, near, far = f[13:17]
    L = np.array(f[17:20]); sd = np.array(f[20:23]); cone = f[23]
    T = np.array(f[24:40]).reshape(4, 4)
    corners = []
    for dist in (far, near):
        for sx, sy in ((-.5, -.5), (.5, -.5), (.5, .5), (-.5, .5)):
            corners.append(eye + axes @ np.array([sx * uw, sy * uh, -1.0]) * dist)
    P = np.array(corners)
    if spot:
        d = sd / np.linalg.norm(sd)
        off = P - L
        cosang = off @ d / np.linalg.norm(off, axis=1)
        P = P[cosang > np.cos(np.radians(cone / 2)) + 1e-6]
    else:
        d = P[:4].mean(axis=0) - L
        d /= np.linalg.norm(d)
    if len(P) == 0:
        continue
    out = np.hstack([P, np.ones((len(P), 1))]) @ T.T
    uv = out[:, :2] / out[:, 3:4]
    depth = out[:, 2] / out[:, 3]
    checked += len(P)
    if not ((uv >= 0.004 - 1e-4) & (uv <= 0.996 + 1e-4)).all():
        bad += 1
        print('outside', uv.min(), uv.max(), file=sys.stderr)
    along = (P - L) @ d
    order = np.argsort(along)
    if len(P) > 1 and not (np.diff(depth[order]) > -1e-6).all():
        bad += 1
        print('depth', along[order], depth[order], file=sys.stderr)
    if not (along > 0).all():
        bad += 1
print(bad, checked)
)";
    // The records go through a file rather than the argument list because there can be up to 300
    // long lines.
    const std::string path = ::testing::TempDir() + "shadow_slot_corners.txt";
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        const std::string text = data.str();
        std::fwrite(text.data(), 1, text.size(), f);
        // Closing flushes the text, which must be on disk before the script opens the file.
        std::fclose(f);
    }
    bool ok = false;
    std::istringstream in(RunPython(script, {path}, &ok));
    ASSERT_TRUE(ok);
    // If the script prints nothing, the failure count stays at -1 and the check for 0 fails
    // instead of passing by accident.
    int bad = -1, checked = 0;
    in >> bad >> checked;
    EXPECT_EQ(bad, 0);
    // At least 150 full slices' worth of corners. Without this limit, a cone test that threw out
    // the corners would leave nothing to fail.
    EXPECT_GT(checked, 8 * 150);
    std::remove(path.c_str());
}

}  // namespace
