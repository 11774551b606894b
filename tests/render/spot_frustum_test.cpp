// The spot light cone test against numpy: every random point that lies in
// a light's cone must pass, and points behind the light must not.
#include "render/spot_frustum.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python_reference.h"

using namespace render;

namespace {

// Per light: position, direction, cone angle (degrees), then points; prints
// per point 1 when it lies inside the cone, -1 when behind the light, else 0.
const char kConeScript[] = R"(
import sys
import numpy as np
for arg in sys.argv[1:]:
    v = np.array([float(t) for t in arg.split()])
    pos, d, angle, pts = v[0:3], v[3:6], v[6], v[7:].reshape(-1, 3)
    d = d / np.linalg.norm(d)
    rel = pts - pos
    along = rel @ d
    cos_to_axis = along / np.linalg.norm(rel, axis=1)
    inside = cos_to_axis > np.cos(np.radians(angle) / 2)
    behind = along < 0
    print(' '.join(str(1 if i else (-1 if b else 0)) for i, b in zip(inside, behind)))
)";

// One Python run judges all 30 lights, printing a line of 200 verdicts per light, which the loop
// below reads back in the order the points were generated. Points ahead of the light but outside
// the cone (verdict 0) are left unchecked, so the tested shape may be larger than the cone.
TEST(SpotFrustumTest, HoldsEveryPointOfTheCone) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    std::mt19937 random(23);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    struct Light {
        SceneLight light;
        std::vector<Vector3f> points;
    };
    std::vector<Light> lights;
    std::vector<std::string> arguments;
    for (int i = 0; i < 30; ++i) {
        Light l;
        l.light.position = {10 * unit(random), 10 * unit(random), 10 * unit(random)};
        // Straight up and down too: the frame's auxiliary axis switches.
        l.light.direction = i == 0   ? Vector3f{0, -1, 0}
                            : i == 1 ? Vector3f{0, 0, 1}
                                     : Vector3f{unit(random), unit(random), unit(random)};
        // This is the full opening angle, from 10 degrees (unit = -1) up to 170 (unit = 1); the
        // script halves it. The half angle stays at or below 85, so a point inside the cone can't
        // also be behind the light.
        l.light.coneAngle = 10.0f + 80.0f * (unit(random) + 1.0f);
        char buffer[64];
        std::string text;
        // The order must match the script's slices: v[0:3] position, v[3:6] direction, v[6] angle,
        // and from v[7] on the points in threes.
        for (float v :
             {l.light.position.x, l.light.position.y, l.light.position.z, l.light.direction.x,
              l.light.direction.y, l.light.direction.z, l.light.coneAngle}) {
            // Nine significant digits carry a float through text without loss, so Python judges
            // the same values as the C++ code.
            snprintf(buffer, sizeof(buffer), "%.9g ", v);
            text += buffer;
        }
        for (int k = 0; k < 200; ++k) {
            const Vector3f p = {l.light.position.x + 20 * unit(random),
                                l.light.position.y + 20 * unit(random),
                                l.light.position.z + 20 * unit(random)};
            l.points.push_back(p);
            snprintf(buffer, sizeof(buffer), "%.9g %.9g %.9g ", p.x, p.y, p.z);
            text += buffer;
        }
        arguments.push_back(text);
        lights.push_back(l);
    }
    bool ok = false;
    const std::string output = RunPython(kConeScript, arguments, &ok);
    ASSERT_TRUE(ok) << output;
    std::istringstream lines(output);
    int inside = 0, behind = 0;
    for (size_t i = 0; i < lights.size(); ++i) {
        const Light& l = lights[i];
        for (size_t k = 0; k < l.points.size(); ++k) {
            int where = 0;
            ASSERT_TRUE(lines >> where) << output;
            // Points are passed one at a time, so a failure names the exact point and no other
            // point can influence the answer.
            const bool accepted = SpotFrustumContains(l.light, &l.points[k], 1);
            if (where == 1) {
                ++inside;
                EXPECT_TRUE(accepted) << "light " << i << " point " << k;
            } else if (where == -1) {
                ++behind;
                EXPECT_FALSE(accepted) << "light " << i << " point " << k;
            }
        }
    }
    // Of the 6000 points, enough must fall in each checked group, or the expectations above would
    // pass while testing little.
    EXPECT_GT(inside, 300);
    EXPECT_GT(behind, 1000);
    // An empty set of points is not contained; with a count of 0 the pointer may be null.
    EXPECT_FALSE(SpotFrustumContains(lights[0].light, nullptr, 0));
}

}  // namespace
