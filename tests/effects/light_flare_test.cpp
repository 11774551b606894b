// A light's flare on screen against a numpy pinhole projection, its colours
// and offset for the visible fraction the occlusion test found, and its
// fade once unseen.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "effects/editors/effect_editors.h"
#include "effects/light_state_fixture.h"
#include "effects/lights/light_flare.h"
#include "render/camera.h"
#include "support/python_reference.h"

using namespace effects;

namespace {

// The unit size of 1.2 by 0.9 that EyeLooking sets has the same 4:3 shape as this 640 by 480
// screen. The expected values below rely on both pairs of numbers. The rectangles are in place
// before the projection is updated.
render::Camera FlareCamera() {
    render::Camera eye = EyeLooking({1.0, 2.0, 3.0}, {0.3, -0.2, -1.0}, {0, 1, 0});
    eye.screenRect = {0.0f, 0.0f, 640.0f, 480.0f};
    eye.viewRect = {0.0f, 0.0f, 1.0f, 1.0f};
    eye.UpdateProjection();
    return eye;
}

}  // namespace

// The camera and all cases go to the script as one argument. It prints one answer per case in the
// same order, so the second loop must walk the cases exactly as the first did.
TEST(LightFlareTest, ProjectionMatchesAPinholeCamera) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    const render::Camera eye = FlareCamera();
    struct Case {
        Vector3f position;
        bool sun;
    };
    // In front, off to a side, near an edge, a sun, and two behind.
    const Case cases[] = {{{1.3f, 1.8f, 2.0f}, false},   {{4.0f, 3.0f, -9.0f}, false},
                          {{-6.0f, 5.0f, -8.0f}, false}, {{0.0f, 0.0f, 0.0f}, true},
                          {{1.0f, 2.0f, 9.0f}, false},   {{0.0f, 0.0f, 0.0f}, false}};
    std::ostringstream data;
    // Seventeen significant digits carry a double through text without loss, so the script works
    // on the same camera.
    data.precision(17);
    const Transform3d& pose = eye.pose.base;
    // Each axis becomes a row of the script's matrix, so multiplying by an offset gives its dot
    // product with each axis, which is its position in camera space.
    for (const Vector3d* a : {&pose.axes.axisX, &pose.axes.axisY, &pose.axes.axisZ})
        data << a->x << ' ' << a->y << ' ' << a->z << ' ';
    data << pose.translation.x << ' ' << pose.translation.y << ' ' << pose.translation.z;
    // The direction is the way the light travels, so the script gets its negative, (0.2, -0.1,
    // -1), which points from the eye to the sun. A sun's position plays no part in the expected
    // values.
    const Vector3f sunDirection = {-0.2f, 0.1f, 1.0f};  // the sun shines back at the eye
    for (const Case& c : cases) {
        const Vector3f v =
            c.sun ? Vector3f{-sunDirection.x, -sunDirection.y, -sunDirection.z} : c.position;
        data << ' ' << (c.sun ? 1 : 0) << ' ' << v.x << ' ' << v.y << ' ' << v.z;
    }
    // Dividing by the unit size puts the screen's edges at -0.5 and 0.5, and y changes sign
    // because screen y grows downwards. The last number printed is e, the size factor, which
    // shrinks away from the centre: a point at sx = 0.5, sy = 0 has g = 0.25 and e = exp(-0.5) +
    // 1, about 1.61.
    const char* script = R"(
import sys
import numpy as np
v = [float(x) for x in sys.argv[1].split()]
R = np.array(v[0:9]).reshape(3, 3)  # rows: the camera's axes
eye = np.array(v[9:12])
rest = v[12:]
W, H, uw, uh = 640.0, 480.0, 1.2, 0.9
for i in range(0, len(rest), 4):
    sun, p = rest[i], np.array(rest[i + 1:i + 4])
    d = p if sun else p - eye
    c = R @ d  # camera space, looking along -z
    if c[2] >= 0:
        print('behind')
        continue
    x, y = c[0] / -c[2], c[1] / -c[2]  # a pinhole one unit in front
    sx, sy = x / uw, -y / uh
    g = sx * sx + sy * sy
    print('%.9f %.9f %.9f' % ((sx + 0.5) * W, (sy + 0.5) * H, np.exp(-2 * g) + 1))
)";
    bool ok = false;
    std::istringstream in(RunPython(script, {data.str()}, &ok));
    ASSERT_TRUE(ok);
    for (const Case& c : cases) {
        SceneLight light;
        light.position = c.position;
        light.direction = sunDirection;
        light.directional = c.sun ? 1 : 0;
        light.flareSize = 0.5f;
        LightFlare flare;
        flare.owner = &light;
        // Both fields start out nonzero so that a failed projection has something to clear.
        flare.visibility = 0.7f;
        flare.seen = 1;
        std::string word;
        // The first token is read as text because it is either a number or the word for a point
        // behind the eye. In the latter case no further numbers follow.
        ASSERT_TRUE(in >> word);
        const bool projected = flare.Project(eye);
        // For example, (1, 2, 9) is six units along +Z from the eye, against the view, so the
        // flare must drop its visibility at once instead of fading from 0.7.
        if (word == "behind") {
            EXPECT_FALSE(projected);
            EXPECT_EQ(flare.visibility, 0.0f);
            EXPECT_EQ(flare.seen, 0);
            continue;
        }
        ASSERT_TRUE(projected);
        const double x = std::stod(word);
        double y = 0.0, e = 0.0;
        ASSERT_TRUE(in >> y >> e);
        EXPECT_NEAR(flare.screenX, x, 1e-3);
        EXPECT_NEAR(flare.screenY, y, 1e-3);
        const double g = flare.edgeDistanceSquared;
        EXPECT_NEAR(std::exp(-2.0 * g) + 1.0, e, 1e-6);
        if (c.sun) {
            // A sun has no distance to scale by, so its half size is a share of the screen width:
            // 0.4 units of 1.2, times e. The light's flareSize does not enter into it.
            EXPECT_NEAR(flare.halfSize, e * 0.4 * 640.0 / 1.2, 1e-3);
            EXPECT_EQ(flare.depth, 1.0f);
        } else {
            const Vector3d at = {c.position.x, c.position.y, c.position.z};
            // A lamp's flare has a size in the world, flareSize times e, which the camera turns
            // into pixels at the lamp's distance.
            EXPECT_NEAR(flare.halfSize, eye.ScreenScale(at, float(0.5 * e)), 1e-3);
        }
    }
}

TEST(LightFlareTest, CentreAndCornerSizesAndFlareScale) {
    const render::Camera eye = FlareCamera();
    const Transform3d& pose = eye.pose.base;
    // A sun straight ahead has e = 2; one seen at the corner (0.5, 0.5) of
    // the screen has e = exp(-1) + 1.
    struct Case {
        double sx, sy, e;
    };
    for (const Case& c : {Case{0.0, 0.0, 2.0}, Case{0.5, 0.5, std::exp(-1.0) + 1.0}}) {
        // Runs the projection backwards: take the direction through a chosen screen point, shine a
        // sun from there, and expect the flare on that point. The y is negated because the
        // camera's y points up and the screen's points down.
        const Vector3d dir = eye.ScreenToWorldDirection({float(c.sx), float(-c.sy)});
        SceneLight light;
        light.kind = kLightKindSun;
        light.direction = {float(-dir.x), float(-dir.y), float(-dir.z)};
        // Zero stands for a scale left unset, which must act as 1. It has to come first, since the
        // light is shared and keeps the parameter once it is given. At the centre the half size is
        // 426.67 pixels unset and 1066.67 with 2.5.
        for (const float scale : {0.0f, 2.5f}) {
            if (scale > 0.0f) light.flareScaleParam = EffectParam::MakeNumber(scale);
            LightFlare flare;
            flare.owner = &light;
            ASSERT_TRUE(flare.Project(eye));
            EXPECT_NEAR(flare.halfSize, c.e * 0.4 * 640.0 / 1.2 * (scale > 0 ? scale : 1), 1e-3);
            EXPECT_NEAR(flare.screenX, (c.sx + 0.5) * 640.0, 1e-3);
            EXPECT_NEAR(flare.screenY, (c.sy + 0.5) * 480.0, 1e-3);
        }
    }
    (void)pose;
}

TEST(LightFlareTest, VisibilitySetsColoursFadeAndOffset) {
    FlareEditor editor;
    editor.blend0 = EffectParam::MakeNumber(0.8f);
    editor.blend0Min = EffectParam::MakeNumber(0.3f);
    editor.blend1 = EffectParam::MakeNumber(0.6f);
    editor.color0 = EffectParam::MakeColour({1.0f, 0.5f, 0.25f});
    editor.delay1 = EffectParam::MakeNumber(0.5f);
    editor.size0Min = EffectParam::MakeNumber(2.0f);
    editor.noise = EffectParam::MakeNumber(0.5f);
    struct Case {
        float visible;
        bool seen;
        float k0;  // colour 0's alpha
    };
    // A flare seen fully first, then at 0.05 (not seen, still drawn while
    // it fades) and at 0 (k0 0 whatever "blend0_min" is).
    const Case cases[] = {
        {1.0f, true, 0.8f}, {0.05f, false, 0.05f * 0.8f + 0.95f * 0.3f}, {0.0f, false, 0.0f}};
    LightFlare flare;
    flare.definition = &editor;
    // Set by hand because no camera is involved here; Project would otherwise supply the distance
    // from the centre.
    flare.edgeDistanceSquared = 0.125f;
    flare.noiseValue = 0.5f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.visible);
        EXPECT_TRUE(flare.SetVisibility(c.visible));
        EXPECT_EQ(flare.seen != 0, c.seen);
        EXPECT_EQ(flare.active, 1);
        // Losing sight of the flare does not lower the fade by itself; that takes an Update, so
        // all three cases still draw at full fade.
        EXPECT_EQ(flare.fade, 1.0);
        EXPECT_FLOAT_EQ(flare.colour0[3], c.k0);
        // The colour is already multiplied by its alpha: green 0.5 at alpha 0.8 gives 0.4.
        EXPECT_FLOAT_EQ(flare.colour0[1], 0.5f * c.k0);
        // An unset "color1" is white.
        EXPECT_FLOAT_EQ(flare.colour1[0], 0.6f);
        EXPECT_FLOAT_EQ(flare.colour1[3], 0.6f);
        // The noise part is 0.5 * 0.5 = 0.25. The other part grows as the flare is hidden or
        // leaves the centre: fully visible, 1 - exp(-0.25) is about 0.221, doubled by "size0_min",
        // for a total near -0.692.
        const float offset =
            -(0.5f * 0.5f) - (1.0f - std::exp(-(2.0f * 0.125f + 1.0f - c.visible))) * 2.0f;
        EXPECT_FLOAT_EQ(flare.textureOffset, offset);
    }
    // Unseen, the fade runs out over "delay1" seconds.
    flare.Update(0.25);
    EXPECT_DOUBLE_EQ(flare.fade, 0.5);
    // The call still returns true at zero visibility because half the fade is left, and the
    // colours take it in: 0.6 * 0.5 = 0.3.
    EXPECT_TRUE(flare.SetVisibility(0.0f));
    EXPECT_FLOAT_EQ(flare.colour1[3], 0.3f);
    flare.Update(0.25);
    EXPECT_EQ(flare.active, 0);
    // Once the fade has run out, a flare that is still unseen stays off, even at 0.08. Being seen
    // again restarts it, and a fraction above 1 is clamped.
    EXPECT_FALSE(flare.SetVisibility(0.0f));
    EXPECT_FALSE(flare.SetVisibility(0.08f));
    EXPECT_TRUE(flare.SetVisibility(2.0f));
    EXPECT_EQ(flare.visibility, 1.0f);
}

TEST(LightFlareTest, FadeWithoutDelayEndsAtOnceAndNeverTurnsNaN) {
    FlareEditor editor;  // no "delay1"
    // With no delay to divide by, a zero step risks 0 / 0 and a nonzero one an infinity, so both
    // are tried.
    for (const double dt : {0.0, 0.016}) {
        LightFlare flare;
        flare.definition = &editor;
        // The flare has to be seen first, or there would be no fade to end.
        flare.SetVisibility(1.0f);
        flare.SetVisibility(0.0f);
        flare.Update(dt);
        EXPECT_FALSE(std::isnan(flare.fade));
        EXPECT_EQ(flare.active, 0);
    }
    editor.delay1 = EffectParam::MakeNumber(0.5f);
    LightFlare flare;
    flare.definition = &editor;
    flare.SetVisibility(1.0f);
    flare.SetVisibility(0.0f);
    flare.Update(0.0);  // the load-time step changes nothing
    EXPECT_EQ(flare.fade, 1.0);
    EXPECT_EQ(flare.active, 1);
}

TEST(LightFlareTest, SeenFlaresDrawNewNoiseEveryTenthOfASecond) {
    LightFlare flare;
    flare.SetVisibility(1.0f);
    std::vector<float> values;
    for (int i = 0; i < 40; ++i) {
        flare.Update(0.03);
        values.push_back(flare.noiseValue);
        EXPECT_GE(flare.noiseValue, 0.0f);
        EXPECT_LT(flare.noiseValue, 1.0f);
    }
    // 0.12 s, then every fourth step: ten changes in 1.2 s.
    int changes = 0;
    for (size_t i = 1; i < values.size(); ++i) changes += values[i] != values[i - 1];
    // The lower bound leaves room for rounding in the summed steps and for two equal draws in a
    // row, which would not count as a change.
    EXPECT_GE(changes, 8);
    EXPECT_LE(changes, 10);
}
