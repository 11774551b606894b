// The skeleton evaluator of a character's body: six animation layers, a base
// clip sampler and item override samplers, combined joint by joint by the
// `Features` sampler. Layer 0 holds poses and idles, layers 1 and 2 the move
// clips (cross-faded through the layer-2 ease), layers 3 to 5 the state
// machine's clips; layer 5 only turns the joints it covers.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "geometry/transform3d.h"
#include "model/animation/clip_joint_sampler.h"
#include "model/animation/clip_sequence_player.h"
#include "model/model_scene.h"
#include "model/skeleton/joint_sampler.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "runtime/base/base_array.h"
#include "runtime/base/ease_value.h"

namespace character {

class Character;

constexpr int32_t kCharacterLayers = 6;
// The layer sampled as an additive rotation.
constexpr int32_t kRotationLayer = 5;

// A layer's share, worked out once per evaluation.
struct LayerWeight {
    uint8_t active = 0;
    float layerWeight = 0.0f;
    float effective = 0.0f;
};

// What each joint asks of a playing layer, taken by Begin: the layers'
// slots, samplers and blend stand still while the joints are sampled.
struct LayerPlan {
    ClipSequencePlayer* layer = nullptr;
    const ClipSlot* slotA = nullptr;
    const ClipSlot* slotB = nullptr;
    const ClipJointSampler* samplerA = nullptr;
    const ClipJointSampler* samplerB = nullptr;
    // The sampler the layer's SampleJoint hands every joint to, when it
    // plays one clip slot; null when it blends two or plays its pose.
    ClipJointSampler* direct = nullptr;
    double blend = 0.0;
    float effective = 0.0f;
    // The slots' masks (null: weight 1 everywhere).
    const JointMask* maskA = nullptr;
    const JointMask* maskB = nullptr;
    // With direct: whether a joint plays is the slot's sampler's answer
    // (or every joint, without a slot); false: the full slot test.
    bool directCheck = false;
    const ClipJointSampler* checkSampler = nullptr;
    // The mask weight is 1 at every joint.
    bool fullWeight = false;
    // With fullWeight and directCheck: the layer has every joint, so a
    // joint's weight is the effective weight with nothing to ask.
    bool uniform = false;
};

// An item pose: the sampler, and the joint whose current transform its
// samples are expressed in (-1: none).
struct OverrideSampler {
    ClipJointSampler* sampler = nullptr;  // owned
    int32_t referenceJoint = -1;
};

class CharacterAnim : public SkeletonEvaluator {
public:
    class Features : public JointSampler {
    public:
        explicit Features(CharacterAnim* anim) : JointSampler(anim), anim(anim) {}

        bool IsReady() override { return true; }
        // Root override from the inserted links on joint 0, the samplers'
        // Begin with that root, then the layer weights.
        void Begin(const Transform3d* root) override;
        void End() override;
        void SampleJoint(int joint, Transform3d* joints, Transform3d* out) override;
        // A joint an inserted link holds takes the link's frame.
        void AfterJoint(int joint, Transform3d* joints) override;

        CharacterAnim* anim;
    };

    explicit CharacterAnim(Character* character);
    ~CharacterAnim() override;

    // The character owns its evaluator: the model letting go of it must not
    // delete it.
    void Release() override {}
    void Step() override;
    void StepRoot() override;

    // Binds the skeleton and sizes the per-joint from-layers flags; false
    // when memory runs out.
    bool SetSkeleton(const SkeletonData* data);

    // The share of layer k among the stacked layers 3, 2 and 1.
    float BlendFactor(int32_t k) const;
    // The turn of layers 0, 1 and 2, blended by their weights.
    float BlendedTurn() const;

    ClipSequencePlayer& Layer(int32_t i) { return *layers[i]; }
    const ClipSequencePlayer& Layer(int32_t i) const { return *layers[i]; }
    // Whether the joint's last pose came from the layers (not the base).
    bool FromLayers(int32_t joint) const {
        return joint >= 0 && joint < fromLayers.count && fromLayers[joint] != 0;
    }
    // The first override sampler, made when there is none; null when
    // memory runs out.
    ClipJointSampler* FirstOverride();

    Character* character;
    Features features;
    // The character's timed actions; given by the scene when the character
    // joins it (null until then or when the scene plays none).
    ActionInstance* actionPlayer = nullptr;
    // Where no layer covers a joint.
    ClipJointSampler baseSampler;
    ClipSequencePlayer* layers[kCharacterLayers] = {};  // owned
    LayerWeight weights[kCharacterLayers];
    baseArray<OverrideSampler> overrides;
    // Scales layer 2's effective weight: 0 while the move clip plays on
    // layer 1, 1 while it plays on layer 2.
    EaseValue layer2Ease;
    int32_t currentMoveLayer = 1;
    // One byte per joint: its last pose came from the layers.
    baseArray<uint8_t> fromLayers;
    // Whether each layer plays, as Begin found it (the clocks stand still
    // while the joints are sampled).
    uint8_t playing[kCharacterLayers] = {};
    // The playing layers below the rotation layer with a weight, top
    // first, and the rotation layer (count 0 or 1), as Begin found them.
    LayerPlan plans[kCharacterLayers - 1];
    int32_t planCount = 0;
    LayerPlan rotationPlan;
    int32_t rotationPlanCount = 0;
    // A joint inserted links never hold; the packages name none.
    int32_t excludedJoint = -1;
};

}  // namespace character
