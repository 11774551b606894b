// What a hit or an explosion hands to a model's physics bodies.
#pragma once

#include <cstdint>

#include "geometry/vector3.h"
#include "model/model_namespace.h"

namespace model {

struct ImpulseRecord {
    Vector3f point;  // world
    Vector3f pushDirection;
    Vector3f spinDirection;
    float pushStrength;
    float spinStrength;
    float lift;
    int32_t joint;  // the joint hit; -1: the main body
};

}  // namespace model
