// The debug overlay of a model or character: the axes of its joints and of
// transforms of the overlay's own, a cross at its root, its capsule and
// circle shapes and its path target. The model and the character belong to
// the subsystems above the renderer; they show themselves through
// OverlaySubject.
#pragma once

#include <cstdint>

#include "geometry/transform34f.h"
#include "render/render_namespace.h"
#include "runtime/base/base_array.h"

namespace render {

namespace dx9 {
class Device;
}
struct Camera;

// Model flag that hides the model from the overlay.
constexpr uint32_t kOverlayHiddenModel = 0x8;
// Part flag that asks for the joint axes.
constexpr uint8_t kOverlayMarkedPart = 0x1;

// Axis lengths of the overlay's joints and transforms.
constexpr float kListedJointAxis = 0.2f;
constexpr float kJointAxis = 0.1f;
constexpr float kInactiveJointAxis = 0.05f;
constexpr float kTransformAxis = 0.1f;
constexpr uint32_t kInactiveJointColour = 0x7F000000u;
// The root cross's size, and the fewest pixels it is drawn across.
constexpr float kRootCrossSize = 0.5f;
constexpr float kRootCrossMinPixels = 5.0f;
// Colours of the root cross, the shapes and the path target.
constexpr uint32_t kRootCrossColour = 0xFFFFFFFFu;
constexpr uint32_t kCapsuleColour = 0xFF00FFFFu;
constexpr uint32_t kCircleColour = 0xFFFFFF00u;
constexpr uint32_t kPathTargetColour = 0xFFFF00FFu;
constexpr float kPathTargetRadius = 0.1f;

struct OverlayJoint {
    Transform34f transform;  // world
    uint8_t active = 1;
    uint8_t listed = 0;  // in the model's listed joint set
};

struct OverlayCapsule {
    Vector3f a, b;
    float radius;
};

// A horizontal circle (its normal the world's up axis).
struct OverlayCircle {
    Vector3f centre;
    float radius;
};

class OverlaySubject {
public:
    virtual ~OverlaySubject() = default;
    virtual uint32_t ModelFlags() const = 0;
    // Some part of the model carries kOverlayMarkedPart.
    virtual bool HasMarkedPart() const = 0;
    virtual uint32_t JointCount() const = 0;
    virtual OverlayJoint Joint(uint32_t index) const = 0;
    virtual Vector3f RootPosition() const = 0;
    // A character's shapes and path target; a plain model has none.
    virtual bool IsCharacter() const { return false; }
    virtual uint32_t CapsuleCount() const { return 0; }
    virtual OverlayCapsule Capsule(uint32_t) const { return {}; }
    virtual uint32_t CircleCount() const { return 0; }
    virtual OverlayCircle Circle(uint32_t) const { return {}; }
    // False when the character follows no path.
    virtual bool PathTargetPoint(Vector3f&) const { return false; }
};

struct CharacterOverlay {
    OverlaySubject* subject = nullptr;
    // Further axes to show, each drawn as three opaque lines.
    baseArray<Transform34f> transforms;

    // Draws into the device's first batch through the camera (in world
    // coordinates) and flushes it.
    void Draw(dx9::Device& device, Camera& camera) const;
};

}  // namespace render
