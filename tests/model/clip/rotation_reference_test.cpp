// The rotation conversions the clip curves rely on, against scipy: the 24
// canonical rotations are the octahedral group (up to sign), and
// `Quaternion::ToMatrix` and `Vector4f::SetFromMatrix` agree with
// scipy's Rotation (our axes are the rows of its matrix; quaternions up to
// sign).
#include <cmath>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "geometry/transform34f.h"
#include "geometry/vector4f.h"
#include "model/clip/rotation_code.h"
#include "support/python_reference.h"

using namespace model;

namespace {

// Checks the rotation code against scipy by passing numbers to a Python script as text and reading
// its printed answer back. Each test builds flat lists of doubles, which `Floats` turns into one
// script argument each; the script reshapes them into rows, and `ParseFloats` reads the result.
// Both tests skip when Python is missing, and check that the script succeeded and the result count
// is right before they use any value.
std::string Floats(const std::vector<double>& values) {
    std::ostringstream text;
    // Nine significant digits are enough to restore any float exactly; for the doubles of
    // `ToMatrix` the rounding stays far below the 1e-6 tolerance.
    text.precision(9);
    for (double v : values) text << v << ' ';
    return text.str();
}

// Reading stops at the first word that is not a number, so unexpected output shows up as a wrong
// count in the callers' size checks.
std::vector<double> ParseFloats(const std::string& text) {
    std::vector<double> values;
    std::istringstream words(text);
    double v;
    while (words >> v) values.push_back(v);
    return values;
}

TEST(RotationReferenceTest, CanonicalTableIsTheOctahedralGroup) {
    if (!PythonAvailable()) GTEST_SKIP() << "needs /usr/bin/python3";
    std::vector<double> table;
    // x, y, z, w is the order of scipy's `as_quat`, with the scalar last.
    for (const Quaternion& q : kCanonicalRotations) table.insert(table.end(), {q.x, q.y, q.z, q.w});
    bool ok = false;
    // For each table entry: the index of the group element it equals up to
    // sign, -1 when none.
    const std::string out = RunPython(R"PY(
import sys, numpy
from scipy.spatial.transform import Rotation
group = Rotation.create_group('O').as_quat()
table = numpy.array([float(v) for v in sys.argv[1].split()]).reshape(-1, 4)
for q in table:
    match = [i for i, g in enumerate(group) if min(abs(g - q).max(), abs(g + q).max()) < 1e-6]
    print(match[0] if len(match) == 1 else -1)
)PY",
                                      {Floats(table)}, &ok);
    ASSERT_TRUE(ok) << out;
    const std::vector<double> matches = ParseFloats(out);
    ASSERT_EQ(matches.size(), size_t(kCanonicalRotationCount));
    // Each group element may be matched once only: with as many distinct matches as the group has
    // elements, the table covers the whole group.
    std::vector<bool> seen(kCanonicalRotationCount);
    for (double m : matches) {
        // Must stop the test here, since -1 cast to `size_t` would index far outside `seen`.
        ASSERT_GE(m, 0);
        EXPECT_FALSE(seen[size_t(m)]);
        seen[size_t(m)] = true;
    }
}

TEST(RotationReferenceTest, MatrixConversionsMatchScipy) {
    if (!PythonAvailable()) GTEST_SKIP() << "needs /usr/bin/python3";
    // The fixed seed makes a failure repeatable.
    std::mt19937 random(75);
    std::normal_distribution<double> n;
    std::vector<double> quaternions, ours, matrices, fromMatrices;
    for (int i = 0; i < 64; ++i) {
        Quaternion q = {float(n(random)), float(n(random)), float(n(random)), float(n(random))};
        q.Normalize();
        quaternions.insert(quaternions.end(), {q.x, q.y, q.z, q.w});
        Basis3d axes;
        q.ToMatrix(axes);
        ours.insert(ours.end(),
                    {axes.axisX.x, axes.axisX.y, axes.axisX.z, axes.axisY.x, axes.axisY.y,
                     axes.axisY.z, axes.axisZ.x, axes.axisZ.y, axes.axisZ.z});
        // SetFromMatrix of those axes, stored as floats.
        Transform34f t;
        // Both `SetFromMatrix` and scipy's `from_matrix` get these rounded floats, so the float
        // rounding of the axes does not count as a difference between them.
        axes.axisX.ToFloat(t.axes.axisX);
        axes.axisY.ToFloat(t.axes.axisY);
        axes.axisZ.ToFloat(t.axes.axisZ);
        t.translation = {0, 0, 0};
        Quaternion back;
        back.SetFromMatrix(t);
        matrices.insert(matrices.end(), {t.axes.axisX.x, t.axes.axisX.y, t.axes.axisX.z,
                                         t.axes.axisY.x, t.axes.axisY.y, t.axes.axisY.z,
                                         t.axes.axisZ.x, t.axes.axisZ.y, t.axes.axisZ.z});
        fromMatrices.insert(fromMatrices.end(), {back.x, back.y, back.z, back.w});
    }
    bool ok = false;
    // The largest differences: ToMatrix against as_matrix, SetFromMatrix
    // against from_matrix(...).as_quat() up to sign.
    const std::string out =
        RunPython(R"PY(
import sys, numpy
from scipy.spatial.transform import Rotation
def read(i, n):
    return numpy.array([float(v) for v in sys.argv[i].split()]).reshape(-1, n)
quats, ours, mats, back = read(1, 4), read(2, 9), read(3, 9), read(4, 4)
to_matrix = abs(Rotation.from_quat(quats).as_matrix().reshape(-1, 9) - ours).max()
ref = Rotation.from_matrix(mats.reshape(-1, 3, 3)).as_quat()
sign = numpy.sign((ref * back).sum(axis=1))[:, None]
print(to_matrix, abs(ref * sign - back).max())
)PY",
                  {Floats(quaternions), Floats(ours), Floats(matrices), Floats(fromMatrices)}, &ok);
    ASSERT_TRUE(ok) << out;
    const std::vector<double> errors = ParseFloats(out);
    ASSERT_EQ(errors.size(), 2u) << out;
    EXPECT_LT(errors[0], 1e-6);
    // The script flips scipy's quaternion when its dot product with ours is negative: for `back` =
    // -`ref` the dot is -1, and `ref` * -1 - `back` is 0.
    EXPECT_LT(errors[1], 1e-6);
}

}  // namespace
