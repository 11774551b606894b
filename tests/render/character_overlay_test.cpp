// The character debug overlay and the wireframe flush, drawn into a
// recording device.
#include "render/character_overlay.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "render/batch_fixture.h"
#include "render/camera.h"
#include "render/debug_draw.h"
#include "render/render_flags.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;
using render::BatchVertex;

// Test subject with public fields behind the overrides, so a test sets up a model by plain
// assignment and the overlay picks the values up at its next Draw. The counts come from the vector
// sizes, which keeps them in step with the indexed getters; those use operator[] and so need i
// below the matching count.
class FakeSubject : public render::OverlaySubject {
public:
    uint32_t ModelFlags() const override { return flags; }
    bool HasMarkedPart() const override { return marked; }
    uint32_t JointCount() const override { return uint32_t(joints.size()); }
    render::OverlayJoint Joint(uint32_t i) const override { return joints[i]; }
    Vector3f RootPosition() const override { return root; }
    bool IsCharacter() const override { return character; }
    uint32_t CapsuleCount() const override { return uint32_t(capsules.size()); }
    render::OverlayCapsule Capsule(uint32_t i) const override { return capsules[i]; }
    uint32_t CircleCount() const override { return uint32_t(circles.size()); }
    render::OverlayCircle Circle(uint32_t i) const override { return circles[i]; }
    bool PathTargetPoint(Vector3f& out) const override {
        // The point is written even when hasTarget is false, so only the return value tells
        // whether there is a target.
        out = target;
        return hasTarget;
    }

    uint32_t flags = 0;
    bool marked = true;
    bool character = false;
    std::vector<render::OverlayJoint> joints;
    Vector3f root = {0.0f, 0.0f, -10.0f};
    std::vector<render::OverlayCapsule> capsules;
    std::vector<render::OverlayCircle> circles;
    Vector3f target = {0.0f, 0.0f, 0.0f};
    bool hasTarget = false;
};

// The rotation is the identity, so the joint's axes run along the world axes and differ between
// joints only in x. The two flags are what select the axis length and colours checked in the first
// test.
render::OverlayJoint JointAt(float x, uint8_t active, uint8_t listed) {
    render::OverlayJoint j;
    j.transform = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {x, 0, -10}};
    j.active = active;
    j.listed = listed;
    return j;
}

// The overlay switch and the render flags are globals, so the constructor puts both in a known
// state and the destructor resets them; without that, a test that changes them would alter the
// outcome of later ones.
class OverlayTest : public render_test::BatchFixture {
protected:
    OverlayTest() {
        camera.screenRect = {0.0f, 0.0f, 640.0f, 480.0f};
        // The overlay keeps a pointer, so changes a test makes to the subject afterwards are seen
        // without linking it again. The subject is declared before the overlay and therefore
        // outlives it.
        overlay.subject = &subject;
        render::DebugOverlaysOn = true;
        render::RenderFlags = 0;
    }
    ~OverlayTest() override {
        render::DebugOverlaysOn = false;
        render::RenderFlags = 0;
    }
    // Adds up primitives, not vertices, over the recorded draws, so the result does not depend on
    // how the batch was split. The type check is what makes a primitive count a line count.
    uint32_t Drawn() const {
        uint32_t lines = 0;
        for (const auto& d : recorder.draws) {
            EXPECT_EQ(d.type, gpu::PrimitiveType::LineList);
            lines += d.count;
        }
        return lines;
    }
    // Reads two consecutive vertices, the ends of one line in a line list, so v must point at the
    // first vertex of a pair.
    double Length(const BatchVertex* v) const {
        return std::sqrt(std::pow(v[1].x - v[0].x, 2) + std::pow(v[1].y - v[0].y, 2) +
                         std::pow(v[1].z - v[0].z, 2));
    }

    render::Camera camera;
    FakeSubject subject;
    render::CharacterOverlay overlay;
};

TEST_F(OverlayTest, JointAxesByKindThenTransformsThenRootCross) {
    // The flag pairs are active and listed, active but unlisted, and inactive but listed. They
    // give axes of 0.2, 0.1 and 0.05.
    subject.joints = {JointAt(0, 1, 1), JointAt(1, 1, 0), JointAt(2, 0, 1)};
    // A quarter turn about Z. Unlike the joints' identity, it shows whether the rotation is
    // applied to the drawn axes.
    Transform34f extra = {{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}, {3, 0, -10}};
    overlay.transforms.Add(extra);
    overlay.Draw(owner, camera);
    // Three joints, one transform and the cross: five sets of three lines.
    EXPECT_EQ(Drawn(), 15u);
    EXPECT_EQ(recorder.RenderStateValue(gpu::RenderState::AlphaBlendEnable), 1);
    EXPECT_EQ(recorder.RenderStateValue(gpu::RenderState::SrcBlend), int64_t(gpu::Blend::SrcAlpha));
    EXPECT_EQ(recorder.RenderStateValue(gpu::RenderState::DestBlend),
              int64_t(gpu::Blend::InvSrcAlpha));
    EXPECT_EQ(recorder.RenderStateValue(gpu::RenderState::ZFunc), int64_t(gpu::Cmp::Always));
    const BatchVertex* v = Vertices();
    // Rows follow the drawing order: the three joints, then the added transform. The inactive
    // joint is expected in black at alpha 0x7F on its three axes, the others in red, green and
    // blue for X, Y and Z.
    const struct {
        double length;
        uint32_t colour[3];
    } expected[] = {{0.2, {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu}},
                    {0.1, {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu}},
                    {0.05, {0x7F000000u, 0x7F000000u, 0x7F000000u}},
                    {0.1, {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu}}};
    for (int set = 0; set < 4; ++set) {
        for (int axis = 0; axis < 3; ++axis) {
            // A set takes six vertices, two per axis: set 2, axis 1 starts at vertex 2 * 6 + 1 * 2
            // = 14.
            const BatchVertex* line = v + set * 6 + axis * 2;
            SCOPED_TRACE(set * 3 + axis);
            EXPECT_NEAR(Length(line), expected[set].length, 1e-6);
            EXPECT_EQ(line[0].colour, expected[set].colour[axis]);
        }
    }
    // The transform's X axis points along world +Y.
    EXPECT_FLOAT_EQ(v[18].x, 3.0f);
    EXPECT_FLOAT_EQ(v[19].y, 0.1f);
    // The root cross near the camera keeps its size.
    EXPECT_NEAR(Length(v + 24), 1.0, 1e-6);
}

TEST_F(OverlayTest, WhatHoldsTheJointsAndTheWholeOverlayBack) {
    subject.joints = {JointAt(0, 1, 0)};
    // A row with joints shows 3 axis lines plus 3 cross lines, 6 in all. Taking away the marked
    // part or the switch removes just the joint's share, while the hidden flag and the character's
    // render flag remove the cross as well.
    const struct {
        uint32_t flags;
        bool marked, switchOn, character;
        uint8_t renderFlags;
        uint32_t lines;
    } cases[] = {
        {0, true, true, false, 0, 6},                               // joints and cross
        {0, false, true, false, 0, 3},                              // no marked part: cross only
        {0, true, false, false, 0, 3},                              // switch off: cross only
        {0x10, true, true, false, 0, 3},                            // other model flags: cross only
        {0x8, true, true, false, 0, 0},                             // hidden model: nothing
        {0, true, true, false, render::kRenderNoDebugOverlays, 6},  // a model ignores the flags
        {0, true, true, true, render::kRenderNoDebugOverlays, 0},   // a character does not
    };
    for (const auto& c : cases) {
        // The pointer difference gives the row number; it needs c to be a reference into the
        // table, not a copy.
        SCOPED_TRACE(&c - cases);
        // Drawn adds up whatever is recorded, so lines left from the previous row would be counted
        // again.
        recorder.draws.clear();
        subject.flags = c.flags;
        subject.marked = c.marked;
        subject.character = c.character;
        render::DebugOverlaysOn = c.switchOn;
        render::RenderFlags = c.renderFlags;
        overlay.Draw(owner, camera);
        EXPECT_EQ(Drawn(), c.lines);
    }
}

TEST_F(OverlayTest, CharacterShapesAndAFarRootCross) {
    subject.character = true;
    subject.root = {0.0f, 0.0f, -5000.0f};
    subject.capsules = {{{-1, 0, -10}, {1, 0, -10}, 0.5f}};
    subject.circles = {{{0, -1, -10}, 2.0f}};
    subject.target = {0, 0, -20};
    subject.hasTarget = true;
    overlay.Draw(owner, camera);
    // Cross, capsule (two silhouettes and two sides), circle, coarse target.
    EXPECT_EQ(Drawn(), 3u + 20u + 20u + 2u + 20u + 10u);
    // The far cross is widened to a few pixels on screen.
    const BatchVertex* v = Vertices();
    // Half of the line, because the size constant and the pixel minimum are compared with the arm
    // from the centre, not with the full length.
    const float size = float(Length(v)) / 2.0f;
    EXPECT_GT(size, render::kRootCrossSize);
    EXPECT_NEAR(camera.ScreenScale({0.0, 0.0, -5000.0}, size), render::kRootCrossMinPixels, 1e-3);
    // The circle lies flat around its centre.
    const BatchVertex* circle = v + 6 + 84;
    for (int i = 0; i < 40; ++i) {
        EXPECT_FLOAT_EQ(circle[i].y, -1.0f);
        // Adding 10 moves the centre at z = -10 to the origin, so the distance in the XZ plane is
        // the radius of 2.
        EXPECT_NEAR(std::hypot(circle[i].x, circle[i].z + 10.0f), 2.0, 1e-5);
    }
}

TEST_F(OverlayTest, WireframeFlushOnlyWhenOverlaysAreShownAndWanted) {
    // The first row meets the three conditions together; the others break one at a time, so a
    // failing row names the condition that was ignored.
    const struct {
        bool switchOn;
        uint8_t renderFlags;
        bool wanted;
        bool flushed;
    } cases[] = {{true, 0, true, true},
                 {false, 0, true, false},
                 {true, render::kRenderNoDebugOverlays, true, false},
                 {true, 0, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        recorder.draws.clear();
        recorder.renderStates.clear();
        batch().primitiveType = gpu::PrimitiveType::TriangleList;
        // Two triangles wait in the batch, so a flush has something to draw and shows up as one
        // recorded draw.
        ASSERT_NE(batch().ReserveVertices(6), nullptr);
        render::DebugOverlaysOn = c.switchOn;
        render::RenderFlags = c.renderFlags;
        render::DebugDraw::FlushWireframe(owner, c.wanted);
        EXPECT_EQ(recorder.draws.size(), c.flushed ? 1u : 0u);
        if (c.flushed) {
            // Wireframe must be set before the draw and solid put back after it, or later draws
            // would come out as wireframe too.
            ASSERT_EQ(recorder.renderStates.size(), 2u);
            EXPECT_EQ(recorder.renderStates[0].second, uint32_t(gpu::Fill::Wireframe));
            EXPECT_EQ(recorder.renderStates[1].second, uint32_t(gpu::Fill::Solid));
        } else {
            EXPECT_TRUE(recorder.renderStates.empty());
            // The triangles are still pending in these rows; flushing them here keeps them out of
            // the next row's batch.
            batch().Flush();
        }
    }
}

TEST(Vector3dConverters, MixedCoordinates) {
    const Vector3d a = render::Vector3dFromIntsAndFloat(-3, 7, 0.25f);
    const Vector3d b = render::Vector3dFromFloatsAndInt(0.1f, -2.5f, 9);
    EXPECT_EQ(a.x, -3.0);
    EXPECT_EQ(a.y, 7.0);
    EXPECT_EQ(a.z, 0.25);
    // 0.1f is not exactly 0.1, so the expected value is the widened float. The other inputs are
    // exact in both types.
    EXPECT_EQ(b.x, double(0.1f));
    EXPECT_EQ(b.y, -2.5);
    EXPECT_EQ(b.z, 9.0);
}

}  // namespace
