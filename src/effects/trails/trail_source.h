// The two ends of a blade, fixed to one joint of a model, from which a motion
// trail samples its ribbon: the character's blade and trail links fill one
// each, and the trail made for it is linked back here.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "geometry/vector3.h"

namespace effects {

class MotionTrail;

struct TrailSource {
    Vector3f pointA = {0.0f, 0.0f, 0.0f};  // in the joint's frame
    Vector3f pointB = {0.0f, 0.0f, 0.0f};
    float acrossA = 0.0f;  // v of the strip's edge at A
    float acrossB = 1.0f;  // and at B
    int32_t joint = -1;
    MotionTrail* trail = nullptr;  // set by CreateTrail
};

}  // namespace effects
