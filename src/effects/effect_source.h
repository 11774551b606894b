// What starts a warp flash or a rage effect: a counted object of the game
// (a character, as a rule) that stands in a scene with a model. The
// character library implements it; the effects only hold it.
#pragma once

#include "effects/effects_namespace.h"
#include "geometry/vector3.h"

namespace model {
class ModelInstance;
class ModelScene;
}  // namespace model

namespace effects {

class EffectSource {
public:
    virtual ~EffectSource() = default;
    virtual void AddSourceReference() = 0;
    virtual void ReleaseSourceReference() = 0;
    // Null: none (any more).
    virtual model::ModelScene* SourceScene() = 0;
    virtual model::ModelInstance* SourceModel() = 0;
    // Where it stands.
    virtual Vector3d SourcePosition() = 0;
};

}  // namespace effects
