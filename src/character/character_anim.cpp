#include "character/character_anim.h"

#include <emmintrin.h>

#include <new>

#include "character/character.h"
#include "model/animation/clip_matrix_joint_sampler.h"
#include "model/instance/model_instance.h"
#include "model/skeleton/simple_skeleton.h"

namespace character {

namespace {

// The layers below the rotation layer, then the override or base sampler.
constexpr int32_t kSamplesPerJoint = kRotationLayer + 1;

// The inserted link's transform in the frame of the link it follows.
Transform3d LinkedTransform(const InsertedLink& entry) {
    Transform3d t = entry.transform;
    entry.link->WorldFrame().ApplyTo(t);
    return t;
}

// A slot model whose evaluator poses a range of the character's joints:
// the joint taken from that model's own sampler. The range must lie inside
// both skeletons, or the slot model's sampler would read past its joints.
bool SampleFromAttachment(const ModelInstance& body, int joint, Transform3d* out) {
    const int32_t bodyJoints = body.evaluator != nullptr ? body.evaluator->JointCount() : 0;
    for (ModelInstance* held : body.slots) {
        if (held == nullptr || held->evaluator == nullptr) continue;
        auto* skeleton = dynamic_cast<SimpleSkeleton*>(held->evaluator);
        if (skeleton == nullptr) continue;
        for (const LinkedModel& linked : held->linkedModels) {
            if (linked.model != &body || (linked.flags & 2) == 0) continue;
            const int32_t first = linked.firstJoint;
            const int32_t count = linked.count;
            if (first < 0 || count <= 0 || first > bodyJoints - count ||
                count > skeleton->JointCount())
                continue;
            if (joint < first || joint >= first + count) continue;
            ClipJointSampler& sampler = skeleton->Sampler();
            const int offset = joint - first;
            if (!sampler.IsJointAnimated(offset)) continue;
            sampler.SampleJoint(offset, skeleton->Joints(), out);
            return true;
        }
    }
    return false;
}

// Whether a slot of the layer animates the joint.
bool SlotHasJoint(const ClipSequencePlayer& layer, const ClipSlot* slot,
                  const ClipJointSampler* sampler, int joint) {
    if (slot == nullptr) return true;
    if (slot->pose != 0) {
        const baseArray<PoseEntry>& entries = layer.Pose().entries;
        return joint < 0 || joint >= entries.count || entries[joint].state != kPoseJointInactive;
    }
    return sampler->IsJointAnimated(joint);
}

// The layer's MaskWeight from Begin's plan.
float PlanMask(const LayerPlan& plan, int joint) {
    const float maskA = plan.maskA != nullptr ? plan.maskA->Weight(joint) : 1.0f;
    if (plan.blend == 0.0) return maskA;
    const float maskB = plan.maskB != nullptr ? plan.maskB->Weight(joint) : 1.0f;
    const float t = float(plan.blend);
    return (1.0f - t) * maskA + t * maskB;
}

// The layer's IsJointActive once the caller knows that the layer plays and
// that its mask weight is not 0: each joint asks every layer, so the
// clock and mask tests are not repeated.
bool PlanHasJoint(const LayerPlan& plan, int joint) {
    if (plan.directCheck)
        return plan.checkSampler == nullptr || plan.checkSampler->IsJointAnimated(joint);
    const ClipSequencePlayer& layer = *plan.layer;
    if (plan.blend == 0.0) return SlotHasJoint(layer, plan.slotA, plan.samplerA, joint);
    const bool b = SlotHasJoint(layer, plan.slotB, plan.samplerB, joint);
    if (plan.blend == 1.0) return b;
    return b && SlotHasJoint(layer, plan.slotA, plan.samplerA, joint);
}

LayerPlan PlanOf(ClipSequencePlayer& layer, float effective) {
    LayerPlan plan;
    plan.layer = &layer;
    plan.slotA = layer.SlotA();
    plan.slotB = layer.SlotB();
    plan.samplerA = layer.SamplerA();
    plan.samplerB = layer.SamplerB();
    plan.blend = layer.Blend();
    plan.effective = effective;
    const auto posed = [](const ClipSlot* slot) { return slot != nullptr && slot->pose != 0; };
    if (plan.blend == 0.0 && !posed(plan.slotA)) plan.direct = layer.SamplerA();
    if (plan.blend == 1.0 && !posed(plan.slotB)) plan.direct = layer.SamplerB();
    plan.maskA = plan.slotA != nullptr ? plan.slotA->mask : nullptr;
    plan.maskB = plan.slotB != nullptr ? plan.slotB->mask : nullptr;
    // One slot without a pose: its sampler answers for every joint.
    const ClipSlot* slot = nullptr;
    const ClipJointSampler* sampler = nullptr;
    if (plan.blend == 0.0 && !posed(plan.slotA)) {
        slot = plan.slotA;
        sampler = plan.samplerA;
        plan.directCheck = slot == nullptr || sampler != nullptr;
    } else if (plan.blend == 1.0 && !posed(plan.slotB)) {
        slot = plan.slotB;
        sampler = plan.samplerB;
        plan.directCheck = slot == nullptr || sampler != nullptr;
    }
    plan.checkSampler = slot != nullptr ? sampler : nullptr;
    // PlanMask is 1 exactly: one slot's weight, or (1 - 1) x 1 + 1 x 1.
    plan.fullWeight = plan.maskA == nullptr &&
                      (plan.blend == 0.0 || (plan.blend == 1.0 && plan.maskB == nullptr));
    plan.uniform = plan.fullWeight && plan.directCheck &&
                   (plan.checkSampler == nullptr || plan.checkSampler->AnimatesEveryJoint());
    return plan;
}

inline void PlanSample(const LayerPlan& plan, int joint, Transform3d* joints, Transform3d* out) {
    if (plan.direct != nullptr) {
        plan.direct->SampleJoint(joint, joints, out);
    } else {
        plan.layer->SampleJoint(joint, joints, out);
    }
}

// Whether the rotation layer turns the joint: it has the joint and, when
// its clip carries a mask, the joint's weight is full.
bool Turns(const LayerPlan& rotation, int joint) {
    if (rotation.fullWeight && rotation.directCheck)
        return rotation.checkSampler == nullptr || rotation.checkSampler->IsJointAnimated(joint);
    const float mask = PlanMask(rotation, joint);
    const bool masked = rotation.slotA != nullptr && rotation.slotA->mask != nullptr;
    return mask != 0.0f && (!masked || mask >= 1.0f) && PlanHasJoint(rotation, joint);
}

// out = t with each axis of r turned by t's axes (as Basis3d::RotateVector
// does, x and y through a float) as its axes, and t's translation. Two
// values at a time: t is read and out written in the 16-byte pairs the
// transform copies and the blend's stores use.
void TurnAxes(const Transform3d& t, const Basis3d& r, Transform3d& out) {
    const double* p = &t.axes.axisX.x;
    const __m128d p0 = _mm_loadu_pd(p);       // Xx Xy
    const __m128d p1 = _mm_loadu_pd(p + 2);   // Xz Yx
    const __m128d p2 = _mm_loadu_pd(p + 4);   // Yy Yz
    const __m128d p3 = _mm_loadu_pd(p + 6);   // Zx Zy
    const __m128d p4 = _mm_loadu_pd(p + 8);   // Zz Tx
    const __m128d p5 = _mm_loadu_pd(p + 10);  // Ty Tz
    const __m128d xXY = p0;
    const __m128d yXY = _mm_shuffle_pd(p1, p2, 1);  // Yx Yy
    const __m128d zXY = p3;
    const __m128d xZ = _mm_unpacklo_pd(p1, p1);
    const __m128d yZ = _mm_unpackhi_pd(p2, p2);
    const __m128d zZ = _mm_unpacklo_pd(p4, p4);
    const auto round = [](__m128d v) { return _mm_cvtps_pd(_mm_cvtpd_ps(v)); };
    const auto turnXY = [&](const Vector3d& v) {
        return round(_mm_add_pd(
            _mm_add_pd(_mm_mul_pd(_mm_set1_pd(v.x), xXY), _mm_mul_pd(_mm_set1_pd(v.y), yXY)),
            _mm_mul_pd(_mm_set1_pd(v.z), zXY)));
    };
    const __m128d outX = turnXY(r.axisX);
    const __m128d outY = turnXY(r.axisY);
    const __m128d outZ = turnXY(r.axisZ);
    // The z of the turned X and Y side by side, and of Z.
    const __m128d zXYOut = _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_set_pd(r.axisY.x, r.axisX.x), xZ),
                                                 _mm_mul_pd(_mm_set_pd(r.axisY.y, r.axisX.y), yZ)),
                                      _mm_mul_pd(_mm_set_pd(r.axisY.z, r.axisX.z), zZ));
    const __m128d zZOut = _mm_add_pd(
        _mm_add_pd(_mm_mul_pd(_mm_set1_pd(r.axisZ.x), xZ), _mm_mul_pd(_mm_set1_pd(r.axisZ.y), yZ)),
        _mm_mul_pd(_mm_set1_pd(r.axisZ.z), zZ));
    double* o = &out.axes.axisX.x;
    _mm_storeu_pd(o, outX);
    _mm_storeu_pd(o + 2, _mm_unpacklo_pd(zXYOut, outY));  // X'z Y'x
    _mm_storeu_pd(o + 4, _mm_unpackhi_pd(outY, zXYOut));  // Y'y Y'z
    _mm_storeu_pd(o + 6, outZ);
    _mm_storeu_pd(o + 8, _mm_move_sd(p4, zZOut));  // Z'z Tx
    _mm_storeu_pd(o + 10, p5);
}

}  // namespace

CharacterAnim::CharacterAnim(Character* owner)
    : character(owner), features(this), baseSampler(this) {
    for (ClipSequencePlayer*& layer : layers) layer = new ClipSequencePlayer(this);
    layer2Ease.rate = 0.5;
    layer2Ease.curve = EaseValue::kSmoothStep;
    layer2Ease.from = 0.0f;
    layer2Ease.to = 1.0f;
    layer2Ease.windowStart = 0.0f;
    layer2Ease.windowEnd = 1.0f;
}

CharacterAnim::~CharacterAnim() {
    for (ClipSequencePlayer*& layer : layers) {
        delete layer;
        layer = nullptr;
    }
    for (OverrideSampler& entry : overrides) delete entry.sampler;
    overrides.clear();
    if (actionPlayer != nullptr) actionPlayer->Release();
    actionPlayer = nullptr;
    fromLayers.clear();
}

void CharacterAnim::Step() {
    EvaluateInIndexOrder(features);
}

void CharacterAnim::StepRoot() {
    EvaluateRoot(features);
}

bool CharacterAnim::SetSkeleton(const SkeletonData* data) {
    fromLayers.clear();
    if (!SkeletonEvaluator::SetSkeleton(data)) return false;
    const int32_t n = JointCount();
    if (n > 0) {
        if (fromLayers.Grow(n) < 0) return false;
        for (uint8_t& flag : fromLayers) flag = 0;
    }
    return true;
}

ClipJointSampler* CharacterAnim::FirstOverride() {
    if (overrides.count > 0) return overrides[0].sampler;
    auto* sampler = new (std::nothrow) ClipJointSampler(this);
    if (sampler == nullptr) return nullptr;
    if (overrides.Add({sampler, -1}) < 0) {
        delete sampler;
        return nullptr;
    }
    return sampler;
}

float CharacterAnim::BlendFactor(int32_t k) const {
    const float w1 = weights[1].effective;
    const float w2 = weights[2].effective;
    const float w3 = weights[3].effective;
    if (k == 3) return w3;
    const float r2 = w3 + (1.0f - w3) * w2;
    if (k == 2) return w3 != 0.0f ? 1.0f - w3 / r2 : r2;
    const float r1 = r2 + (1.0f - r2) * w1;
    if (k == 1) return r2 != 0.0f ? 1.0f - r2 / r1 : r1;
    return 0.0f;
}

float CharacterAnim::BlendedTurn() const {
    const float a0 = layers[0]->CurrentTurn();
    const float a1 = layers[1]->CurrentTurn();
    const float a2 = layers[2]->CurrentTurn();
    const float f1 = layers[1]->WeightNow();
    const float f2 = layers[2]->WeightNow() * layer2Ease.Value();
    return ((1.0f - f1) * a0 + f1 * a1) * (1.0f - f2) + f2 * a2;
}

void CharacterAnim::Features::Begin(const Transform3d* root) {
    CharacterAnim& a = *anim;
    Transform3d linkedRoot;
    const ModelInstance* body = a.character != nullptr ? a.character->model : nullptr;
    if (body != nullptr) {
        bool found = false;
        for (const InsertedLink& entry : body->insertedLinks) {
            if (entry.joint != 0 || entry.link == nullptr) continue;
            linkedRoot = LinkedTransform(entry);
            found = true;
        }
        if (found) root = &linkedRoot;
    }
    a.baseSampler.Begin(root);
    for (ClipSequencePlayer* layer : a.layers) layer->Begin(root);
    for (int32_t i = 0; i < kCharacterLayers; ++i) {
        LayerWeight& record = a.weights[i];
        record = LayerWeight();
        ClipSequencePlayer& layer = *a.layers[i];
        a.playing[i] = layer.IsPlaying() ? 1 : 0;
        if (!layer.IsReady()) continue;
        const float w = i == 2 ? a.layer2Ease.Value() : 1.0f;
        const float layerWeight = layer.WeightNow();
        const float effective = layerWeight * w;
        // NaN and negative weights count as nothing.
        if (effective > 0.0f) record = {1, layerWeight, effective};
    }
    a.planCount = 0;
    for (int32_t i = kRotationLayer - 1; i >= 0; --i) {
        const LayerWeight& record = a.weights[i];
        if (record.active == 0 || a.playing[i] == 0) continue;
        a.plans[a.planCount++] = PlanOf(*a.layers[i], record.effective);
    }
    a.rotationPlanCount = 0;
    if (a.weights[kRotationLayer].active != 0 && a.playing[kRotationLayer] != 0) {
        a.rotationPlan = PlanOf(*a.layers[kRotationLayer], a.weights[kRotationLayer].effective);
        a.rotationPlanCount = 1;
    }
}

void CharacterAnim::Features::End() {
    anim->baseSampler.End();
    for (ClipSequencePlayer* layer : anim->layers) layer->End();
}

void CharacterAnim::Features::SampleJoint(int joint, Transform3d* joints, Transform3d* out) {
    CharacterAnim& a = *anim;
    if (joint >= 0 && joint < a.fromLayers.count) a.fromLayers[joint] = 1;
    const ModelInstance* body = a.character != nullptr ? a.character->model : nullptr;
    if (body != nullptr && body->slots.count > 0 && SampleFromAttachment(*body, joint, out)) return;

    // Every sample first, top first, each with the factor it blends in by;
    // then the blends in one run, which keeps the running result in
    // registers (the samples do not depend on it).
    Transform3d samples[kSamplesPerJoint];
    float factors[kSamplesPerJoint];
    int32_t count = 0;
    float e = 0.0f;
    for (int32_t k = 0; k < a.planCount && e != 1.0f; ++k) {
        const LayerPlan& plan = a.plans[k];
        float b = plan.effective;
        if (plan.uniform) {
            // Every joint at the effective weight: nothing to ask.
        } else if (plan.fullWeight && plan.directCheck) {
            if (!plan.checkSampler->IsJointAnimated(joint)) continue;
        } else {
            const float mask = plan.fullWeight ? 1.0f : PlanMask(plan, joint);
            if (mask == 0.0f) continue;
            if (plan.directCheck) {
                if (plan.checkSampler != nullptr && !plan.checkSampler->IsJointAnimated(joint))
                    continue;
            } else if (!PlanHasJoint(plan, joint)) {
                continue;
            }
            b = mask * plan.effective;
            // A NaN or negative mask weight counts as nothing as well.
            if (!(b > 0.0f)) continue;
        }
        PlanSample(plan, joint, joints, &samples[count]);
        if (e > 0.0f) {
            const float next = e + b * (1.0f - e);
            factors[count] = e / next;
            e = next;
        } else {
            e = b;
        }
        ++count;
    }
    if (e != 1.0f) {
        bool taken = false;
        for (const OverrideSampler& entry : a.overrides) {
            ClipJointSampler* sampler = entry.sampler;
            if (sampler == nullptr || !sampler->IsJointAnimated(joint)) continue;
            Transform3d& sample = samples[count];
            sampler->SampleJoint(joint, joints, &sample);
            if (entry.referenceJoint >= 0 && entry.referenceJoint < a.JointCount())
                joints[entry.referenceJoint].ApplyTo(sample);
            taken = true;
            break;
        }
        if (!taken) {
            if (joint >= 0 && joint < a.fromLayers.count) a.fromLayers[joint] = 0;
            a.baseSampler.SampleJoint(joint, joints, &samples[count]);
        }
        factors[count] = e;
        ++count;
    }
    const bool turned =
        a.rotationPlanCount != 0 && (a.rotationPlan.uniform || Turns(a.rotationPlan, joint));
    if (!turned) {
        // Nothing turns the result: it goes straight out.
        if (count > 1) {
            BlendTransformSeries(samples, factors, count, *out);
        } else {
            *out = samples[0];
        }
        return;
    }
    Transform3d t;
    if (count > 1) BlendTransformSeries(samples, factors, count, t);
    Transform3d r;
    PlanSample(a.rotationPlan, joint, joints, &r);
    TurnAxes(count > 1 ? t : samples[0], r.axes, *out);
}

void CharacterAnim::Features::AfterJoint(int joint, Transform3d* joints) {
    CharacterAnim& a = *anim;
    if (joint == a.excludedJoint) return;
    const ModelInstance* body = a.character != nullptr ? a.character->model : nullptr;
    if (body == nullptr) return;
    for (const InsertedLink& entry : body->insertedLinks) {
        if (entry.joint != joint || entry.link == nullptr) continue;
        joints[joint] = LinkedTransform(entry);
        return;
    }
}

}  // namespace character
