// The joint lines of a model: every joint-line element of its shown parts'
// meshes (two points in the joint's space and a width) sent to the effect
// batch as three quads of six vertices, which the capsule vertex program
// widens into a start cap, a body and an end cap. Every vertex carries both
// placed points (position A, normal B), the fade colour, (side, cap) and
// (width, end); the caller sets the program and states.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"

namespace render::dx9 {
class Device;
}
namespace model {
class ModelInstance;
}

namespace effects {

constexpr uint32_t kJointLineVertices = 18;

struct JointLines {
    const ModelInstance* instance = nullptr;
    float widthFactor = 1.0f;
    // With start below end the lines fade out upwards: full at fadeStart and
    // below, none at fadeEnd and above (red at A, green at B); otherwise
    // both are full.
    float fadeStart = 0.0f;
    float fadeEnd = 0.0f;

    // Emits every element into the device's effect batch and flushes it.
    void Draw(dx9::Device& device) const;
};

// The fade colour of a line whose ends fade by fA and fB (0 to 1).
uint32_t JointLineColour(float fA, float fB);

}  // namespace effects
