// Beams eight at a time: every vector width this processor runs gives the
// 128-bit form's bits, and each lane gives what its beam gives alone.
#include <cstdint>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "effects/beam_lanes.h"
#include "effects/billboard_pass.h"

using namespace effects;

namespace {

// Random beams, with the cases that have no quad or take the other
// reference axis mixed in: the eye inside the cylinder, the eye in the axis
// plane, an axis without length, an axis along x, signed zeros.
void FillGroup(std::mt19937& random, const double (&eye)[3], BeamGroup& group) {
    std::uniform_real_distribution<double> coordinate(-10.0, 10.0);
    std::uniform_real_distribution<double> width(0.001, 2.0);
    for (int lane = 0; lane < kBeamLanes; ++lane) {
        double s[3], t[3];
        for (int i = 0; i < 3; ++i) {
            s[i] = coordinate(random);
            t[i] = coordinate(random);
        }
        double w = width(random);
        switch (random() % 8) {
            case 0:  // the eye inside: an axis through the eye
                for (int i = 0; i < 3; ++i) t[i] = 2.0 * eye[i] - s[i];
                break;
            case 1:  // the eye in the axis plane b = 0: the axis along z below the eye
                s[0] = t[0] = eye[0] + 3.0;
                s[1] = t[1] = eye[1];
                break;
            case 2:
                for (int i = 0; i < 3; ++i) t[i] = s[i];
                break;
            case 3:
                t[0] = s[0] + 50.0;
                t[1] = s[1] + 0.5;
                break;
            case 4:
                s[1] = -0.0;
                t[1] = 0.0;
                s[2] = t[2] = -0.0;
                w = 1e-9;
                break;
            default:
                break;
        }
        for (int i = 0; i < 3; ++i) {
            group.start[i][lane] = s[i];
            group.end[i][lane] = t[i];
        }
        group.w[lane] = w;
    }
}

// Seven groups a call: whole blocks of every width and a padded tail.
TEST(BeamLanes, EveryWidthGivesTheBitsOfEachBeamAlone) {
    constexpr int32_t kGroups = 7;
    std::mt19937 random(1234);
    std::uniform_real_distribution<double> coordinate(-10.0, 10.0);
    const BeamLaneWidth widths[] = {BeamLaneWidth::k128, BeamLaneWidth::k256, BeamLaneWidth::k512};
    uint32_t drawnLanes = 0, emptyLanes = 0;
    for (int n = 0; n < 60; ++n) {
        const double eye[3] = {coordinate(random), coordinate(random), coordinate(random)};
        BeamGroup groups[kGroups];
        for (BeamGroup& group : groups) FillGroup(random, eye, group);
        BeamGroupCorners reference[kGroups];
        BuildBeamGroups128(eye, groups, reference, kGroups);
        for (const BeamLaneWidth width : widths) {
            if (!BeamLaneWidthAvailable(width)) continue;
            SCOPED_TRACE(int(width));
            BeamGroupCorners out[kGroups];
            BuildBeamGroups(width, eye, groups, out, kGroups);
            for (int32_t g = 0; g < kGroups; ++g) {
                ASSERT_EQ(out[g].drawn, reference[g].drawn);
                for (int lane = 0; lane < kBeamLanes; ++lane) {
                    if ((out[g].drawn >> lane & 1) == 0) continue;
                    for (int c = 0; c < 4; ++c)
                        for (int i = 0; i < 3; ++i)
                            ASSERT_EQ(std::memcmp(&out[g].corner[c][i][lane],
                                                  &reference[g].corner[c][i][lane], sizeof(double)),
                                      0);
                }
            }
        }
        for (int32_t g = 0; g < kGroups; ++g) {
            const BeamGroup& group = groups[g];
            for (int lane = 0; lane < kBeamLanes; ++lane) {
                const Vector3d s = {group.start[0][lane], group.start[1][lane],
                                    group.start[2][lane]};
                const Vector3d t = {group.end[0][lane], group.end[1][lane], group.end[2][lane]};
                Vector3d alone[4];
                const bool drawn = (reference[g].drawn >> lane & 1) != 0;
                ASSERT_EQ(BuildBeamQuad({eye[0], eye[1], eye[2]}, s, t, group.w[lane], alone),
                          drawn);
                drawn ? ++drawnLanes : ++emptyLanes;
                if (!drawn) continue;
                for (int c = 0; c < 4; ++c) {
                    const double corner[3] = {alone[c].x, alone[c].y, alone[c].z};
                    for (int i = 0; i < 3; ++i)
                        ASSERT_EQ(std::memcmp(&corner[i], &reference[g].corner[c][i][lane],
                                              sizeof(double)),
                                  0);
                }
            }
        }
    }
    // Both kinds of lane were met.
    EXPECT_GT(drawnLanes, 1000u);
    EXPECT_GT(emptyLanes, 500u);
}

}  // namespace
