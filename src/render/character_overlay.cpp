/*
 * Draws debug lines over one model or character, on top of whatever the scene has already drawn.
 * Draw first decides whether the subject may be shown, then sets the device's blend and depth
 * states and puts the camera into world coordinates. After that the helpers append line vertices
 * to the device's first batch, and one flush at the end sends them. The states and transforms must
 * be in place before that flush, and a helper that gets no room in the batch leaves its shape out.
 */
#include "render/character_overlay.h"

#include "platform/gpu/gpu.h"
#include "render/camera.h"
#include "render/debug_draw.h"
#include "render/render_device.h"
#include "render/render_flags.h"

namespace render {

namespace {

namespace gpu = platform::gpu;

constexpr uint32_t kAxisColours[3] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};
const Vector3f kUp = {0.0f, 1.0f, 0.0f};

// Clears the whole vertex first, so the fields not set here hold defaults instead of what the
// reserved memory held.
void Put(BatchVertex& v, const Vector3f& p, uint32_t colour) {
    v = {};
    v.x = p.x;
    v.y = p.y;
    v.z = p.z;
    v.colour = colour;
}

// Three lines from the transform's origin along its axes; one colour for
// all three when colour is not 0, else red, green and blue.
void Axes(DrawBatch& batch, const Transform34f& t, float length, uint32_t colour) {
    BatchVertex* out = batch.ReserveVertices(6);
    if (out == nullptr) return;
    const Vector3f* axes[3] = {&t.axes.axisX, &t.axes.axisY, &t.axes.axisZ};
    for (int i = 0; i < 3; ++i) {
        Vector3f end;
        axes[i]->Scaled(length, end);
        // The end is origin + axis * length, so a scaled transform shows longer lines: an axis of
        // length 2 with length 0.1 reaches 0.2.
        end.Add(t.translation);
        const uint32_t c = colour != 0 ? colour : kAxisColours[i];
        Put(*out++, t.translation, c);
        Put(*out++, end, c);
    }
}

// The size is the reach to each side of the centre, so 0.5 gives lines one unit long.
void Cross(DrawBatch& batch, const Vector3f& centre, float size, uint32_t colour) {
    BatchVertex* out = batch.ReserveVertices(6);
    if (out == nullptr) return;
    for (int axis = 0; axis < 3; ++axis) {
        Vector3f a = centre, b = centre;
        (&a.x)[axis] -= size;
        (&b.x)[axis] += size;
        Put(*out++, a, colour);
        Put(*out++, b, colour);
    }
}

}  // namespace

void CharacterOverlay::Draw(dx9::Device& device, Camera& camera) const {
    if (subject == nullptr) return;
    if ((subject->ModelFlags() & kOverlayHiddenModel) != 0) return;
    if (subject->IsCharacter() && (RenderFlags & kRenderNoDebugOverlays) != 0) return;
    gpu::Device* d = device.GetDevice();
    if (d == nullptr) return;
    d->SetTexture(0, nullptr);
    // Blending is needed for the inactive joints, whose alpha of 0x7F shows them about half
    // transparent.
    d->SetRenderState(gpu::RenderState::AlphaBlendEnable, 1);
    d->SetRenderState(gpu::RenderState::SrcBlend, uint32_t(gpu::Blend::SrcAlpha));
    d->SetRenderState(gpu::RenderState::DestBlend, uint32_t(gpu::Blend::InvSrcAlpha));
    d->SetRenderState(gpu::RenderState::ZFunc, uint32_t(gpu::Cmp::Always));
    // Every point below is already in world coordinates. The identity must be set before
    // ApplyTransforms, which builds its matrices from camera.world; the caller's camera keeps it
    // afterwards.
    camera.world.SetScaledIdentity(1.0);
    camera.ApplyTransforms(*d);
    DrawBatch& batch = device.batches[0];
    batch.primitiveType = gpu::PrimitiveType::LineList;

    // Stricter than the test at the top: any model flag at all suppresses the joint axes, while
    // the other shapes are still drawn.
    if (DebugOverlaysOn && subject->ModelFlags() == 0 && subject->HasMarkedPart()) {
        for (uint32_t i = 0; i < subject->JointCount(); ++i) {
            const OverlayJoint joint = subject->Joint(i);
            if (!joint.active) {
                Axes(batch, joint.transform, kInactiveJointAxis, kInactiveJointColour);
            } else {
                Axes(batch, joint.transform, joint.listed ? kListedJointAxis : kJointAxis, 0);
            }
        }
    }
    for (const Transform34f& t : transforms) Axes(batch, t, kTransformAxis, 0);

    const Vector3f root = subject->RootPosition();
    const Vector3d rootd = {root.x, root.y, root.z};
    float size = kRootCrossSize;
    // A far root keeps a cross a few pixels wide.
    const float pixels = camera.ScreenScale(rootd, kRootCrossSize);
    // The test against 0 also keeps the division valid. A cross measured at 2 pixels gets the size
    // 0.5 * 5 / 2 = 1.25.
    if (pixels > 0.0f && pixels < kRootCrossMinPixels)
        size = kRootCrossSize * kRootCrossMinPixels / pixels;
    Cross(batch, root, size, kRootCrossColour);
    for (uint32_t i = 0; i < subject->CapsuleCount(); ++i) {
        const OverlayCapsule c = subject->Capsule(i);
        DebugDraw::CapsuleOutline(batch, camera, c.a, c.b, c.radius, kCapsuleColour);
    }
    for (uint32_t i = 0; i < subject->CircleCount(); ++i) {
        const OverlayCircle c = subject->Circle(i);
        DebugDraw::Circle(batch, c.centre, kUp, c.radius, kCircleColour);
    }
    Vector3f target;
    if (subject->PathTargetPoint(target))
        DebugDraw::CameraCircleCoarse(batch, camera, target, kPathTargetRadius, kPathTargetColour);
    batch.Flush();
}

}  // namespace render
