// A camera steered directly by look input and movement keys: yaw and pitch
// from mouse-like input, movement that accelerates while a key is held, an
// optional anchor the position is relative to, a short snapshot hold when
// the target changes and a ground probe that keeps the camera one height
// above the floor. Orientation (through quaternions) and position are
// smoothed over a few frames while input keeps coming.
//
// Time is the shell's game time (`shell::g_gameTime`).
#pragma once

#include <cstdint>

#include "geometry/basis3d.h"
#include "geometry/geometry_namespace.h"
#include "geometry/transform3d.h"
#include "geometry/vector3.h"
#include "runtime/base/ease_value.h"

namespace geometry {

class GeometryTree;

class FreeCamera {
public:
    enum Flags : uint32_t {
        kInitialised = 0x2,
        kAbsoluteTarget = 0x4,
        kFixedSpeed = 0x8,  // and no collision
        kAttached = 0x10,
        kLastPositionFree = 0x20,
        kNoCollision = 0x40,
        kForwardKey = 0x100,
        kBackwardKey = 0x200,
        kLeftKey = 0x400,
        kRightKey = 0x800,
        kSlow = 0x1000,
        kMovingForward = 0x2000,
    };

    FreeCamera();

    // Input, in the units of the look and dolly devices.
    void AddLookInput(float yaw, float pitch);
    void AddDollyInput(float d);
    void SetMoveKey(uint32_t keyBit, bool pressed);

    // Absolute: the target is where the camera goes. Otherwise the camera
    // keeps the offset -(T^-1 p) from the anchor, in its own frame.
    void SetTarget(const Transform3d& target, const Vector3d& point, bool absolute, bool snapshot);
    void SetView(const Transform3d& view, bool snapshot);
    void Attach(bool on);
    void Detach();
    void SetAnchor(const Vector3d& point) { anchor = point; }
    void Snapshot();
    void ClearHold() { hold = false; }

    // Places the camera on the first frame after a target change, then steps.
    void Update();
    // Update, then the output transform in world space.
    void GetTransform(Transform3d& out);
    void Step(double dt);

    // Relative placement: flags 4 and 0x10 both set or both clear.
    bool IsRelative() const {
        return ((flags & kAbsoluteTarget) != 0) == ((flags & kAttached) != 0);
    }
    // e^(ease time): the factor on the base speed.
    double SpeedFactor() const;

    // Settings of the owner, read at each step.
    float fixedSpeed = 1.0f;
    float baseSpeed = 1.0f;
    float groundHeight = 1.0f;
    uint8_t collision = 1;
    GeometryTree* tree = nullptr;  // probed for the floor, group 0

    Transform3d current;
    Transform3d desired;
    Transform3d output;
    Basis3d yawBasis;
    Basis3d axes;
    double pitch = 0.0;
    double previousPitch = 0.0;

    Transform3d target;
    Vector3d relativeStart = {};
    Vector3d anchor = {};
    Vector3d lastFreePosition = {};
    uint32_t flags = 0;

    float yawInput = 0.0f;
    float pitchInput = 0.0f;
    float dollyInput = 0.0f;
    double lastInputTime = -1e9;

    EaseValue acceleration;  // time: speed exponent; target: level 0..3
    double accelerationTimer = 0.0;

    Transform3d snapshot;
    bool hold = false;
    double holdEnd = 0.0;
    double lastStepTime = 0.0;

private:
    void ResetAcceleration();
    void PlaceFirstFrame();
    void ProbeGround(const Vector3d& at);
};

// The level axes of a transform's basis: X and Z with y = 0, one of them
// normalised (the longer) and the other made square to it and to (0, 1, 0).
// A basis with both level parts zero gives the identity.
void LevelAxes(const Basis3d& from, Basis3d& out);

}  // namespace geometry
