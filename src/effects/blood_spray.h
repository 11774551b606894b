// Blood from a hit: a few rays cast from the hit point around the hit
// direction; each ray that meets a model's mesh queues a splat command on
// the scene's blood queue, and the queue cuts at most three splats into
// their meshes per scene step, so a burst of hits spreads its mesh cutting
// over several steps.
//
// The mark set of the hit-mark definition gives the rays: word 13 their
// number (truncated; not above 0 or NaN gives one, kMaxBloodRays at most),
// word 14 their length and word 15 the spread around the hit direction.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "geometry/damage_definition.h"
#include "geometry/geometry_tree.h"
#include "geometry/vector3.h"
#include "model/model_scene.h"
#include "runtime/base/command.h"

namespace model {
class ModelInstance;
}  // namespace model

namespace effects {

// A mark set asks for at most this many rays.
constexpr int32_t kMaxBloodRays = 64;
// Splat commands handled per scene step.
constexpr int32_t kBloodCommandsPerStep = 3;

// The hit-mark definition the weapon and combat code hand over: a compiled
// block of mark sets and model indices (geometry's DamageDefinitionView
// checks it before anything is read).
struct HitMarkDefinition {
    const void* block = nullptr;
    uint32_t size = 0;

    DamageDefinitionView View() const { return DamageDefinitionView(block, size); }
    // The mark set; null outside the block's sets.
    const DamageDefinitionEntry* MarkSet(int32_t index) const { return View().Entry(index); }
};

// The number of rays a mark set's count word asks for.
int32_t BloodRayCount(float count);

class BloodSprayer {
public:
    // One ray's hit, waiting on the scene's blood queue. It holds a counted
    // reference to the hit model, so the model's memory stays valid until
    // the command is handled or cleared, even when the model is removed
    // meanwhile.
    class Command : public runtime::Command {
    public:
        explicit Command(ModelInstance* hitModel);
        ~Command() override;

        Vector3f hitPoint = {};
        Vector3f scaledNormal = {};  // the unit hit normal times the hit distance
        HitMarkDefinition definition;
        int32_t markSet = -1;
        GeometryShape* shape = nullptr;
        ModelInstance* model = nullptr;  // counted
        int32_t element = -1;            // the triangle hit
    };
};

// Casts the mark set's blood rays from the hit point around the direction
// (made unit length; a zero direction sprays nothing); nothing while blood
// is switched off or for a mark set outside the definition. Spread draws
// come from the game's generator.
void SprayBlood(ModelScene* scene, const HitMarkDefinition& definition, int32_t markSet,
                const Vector3d& hitPoint, const Vector3d& direction);

class BloodSprayQueue {
public:
    // Handles up to kBloodCommandsPerStep commands from the front: a command
    // whose model is still in the scene lays its splat; each is then
    // unlinked and deleted.
    static void Process(ModelScene* scene);
    // Deletes every queued command; from the scene's clear.
    static void Clear(ModelScene* scene);
};

}  // namespace effects
