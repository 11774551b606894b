// ProjectLink: where a joint of the character will stand after a while of
// an animation, as a new link. The clip of the slot that holds the later
// time is sampled directly, joint by joint up the chain; the chain's top
// joint moves from where it stands now by the clip's own motion between
// the two times.
#include <cmath>
#include <new>

#include "character/character_anim.h"
#include "character/character_package.h"
#include "character/project_link.h"
#include "character/script_character_support.h"
#include "model/animation/clip_joint_sampler.h"
#include "model/animation/clip_sequence.h"
#include "model/animation/clip_sequence_player.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/script/model_script_support.h"
#include "model/skeleton/skeleton_evaluator.h"

namespace character {

namespace {

// The layers whose pose a projection follows, in order of preference.
constexpr int32_t kProjectLayers[] = {3, 1};
// The longest joint chain followed (deeper ones are cut at the top).
constexpr int32_t kMaxChain = 256;

// g becomes a applied after g.
void After(const Transform3d& a, Transform3d& g) {
    a.ApplyTo(g);
}

// The joint argument i as a joint index; reports "missing: " for a name
// the model lacks and "invalid link: %d" for an index outside the joints;
// -1 then.
int32_t JointArgument(NativeCall* call, int32_t i, const ModelInstance& model, int32_t jointCount) {
    if (IsTextArgument(call, i)) {
        const TextRef name = TextArgument(call, i);
        const int32_t joint = SkeletonView::Of(model.element).FindJoint(name);
        if (joint < 0 || joint >= jointCount) {
            Report(call, kMsgMissing, name);
            return -1;
        }
        return joint;
    }
    const int32_t joint = SaturatedInteger(NumberArgument(call, i));
    if (joint < 0 || joint >= jointCount) {
        ReportNumber(call, kMsgInvalidLink, joint);
        return -1;
    }
    return joint;
}

// A non-finite time counts as none.
double TimeArgument(NativeCall* call, int32_t i) {
    const double t = NumberArgument(call, i);
    return std::isfinite(t) ? t : 0.0;
}

// Answers the transform as a new link of its own.
void AnswerProjected(NativeCall* call, const Transform3d& world) {
    auto* link = new (std::nothrow) ObjectLink;
    if (link == nullptr) return;
    link->local = world;
    AnswerLink(call, link);
}

}  // namespace

bool SeekSequence(ClipJointSampler& sampler, const ClipSequence& sequence, double time) {
    if (sequence.slots.count == 0) return false;
    SequenceSpan span;
    sequence.FindSpan(time, 1, span);
    int32_t index = span.slotA;
    if (index < 0) index = time < double(sequence.slots[0].start) ? 0 : sequence.slots.count - 1;
    // A pose slot plays no clip: the next slot with one stands for it.
    while (index < sequence.slots.count && sequence.slots[index].clip < 0) ++index;
    if (index >= sequence.slots.count) return false;
    const ClipSlot& slot = sequence.slots[index];
    double at = time;
    if (slot.loop == 0) at = std::fmin(std::fmax(at, double(slot.start)), double(slot.end));
    const double x = slot.end > slot.start ? (double(slot.phaseEnd) - slot.phaseStart) *
                                                 (at - slot.start) / (double(slot.end) - slot.start)
                                           : 0.0;
    sampler.SetClip(slot.clip);
    sampler.Seek(slot.reverse != 0 ? 1.0 - x - slot.phaseStart : slot.phaseStart + x);
    return true;
}

bool ProjectJoint(ModelInstance& model, const ClipSequence& sequence, double now, double later,
                  int32_t joint, Transform3d& out) {
    SkeletonEvaluator* evaluator = model.evaluator;
    if (evaluator == nullptr || joint < 0 || joint >= evaluator->JointCount()) return false;
    int32_t chain[kMaxChain];
    int32_t n = 0;
    for (int32_t j = joint; j >= 0 && n < kMaxChain; j = evaluator->Parent(j)) chain[n++] = j;
    const int32_t top = chain[n - 1];
    const Transform3d* stands = model.JointTransform(top);
    if (stands == nullptr) return false;

    ClipJointSampler sampler(evaluator);
    int parentOverride = -1;
    Transform3d topNow;
    if (!SeekSequence(sampler, sequence, now)) return false;
    sampler.SampleTrack(top, topNow, parentOverride);
    if (!SeekSequence(sampler, sequence, later)) return false;

    // The top joint: where it stands, moved by the clip from now to later.
    Transform3d world;
    sampler.SampleTrack(top, world, parentOverride);
    Transform3d undo;
    undo.SetInverse(topNow);
    After(undo, world);
    After(*stands, world);
    for (int32_t k = n - 2; k >= 0; --k) {
        Transform3d local;
        sampler.SampleTrack(chain[k], local, parentOverride);
        After(world, local);
        world = local;
    }
    out = world;
    return true;
}

int32_t ProjectLink(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr || c->model == nullptr || c->model->evaluator == nullptr) return 0;
    const int32_t joint = JointArgument(call, 1, *c->model, c->model->evaluator->JointCount());
    if (joint < 0) return 0;
    for (const int32_t layer : kProjectLayers) {
        const ClipSequencePlayer& player = c->anim.Layer(layer);
        if ((player.State() & kPlayerActive) == 0) continue;
        const double now = player.Clock();
        Transform3d world;
        if (ProjectJoint(*c->model, player.Sequence(), now, now + TimeArgument(call, 2), joint,
                         world))
            AnswerProjected(call, world);
        return 0;
    }
    Report(call, kMsgInvalidOperation);
    return 0;
}

int32_t ProjectLinkOf(NativeCall* call) {
    Character* c = CharacterArgument(call, 1);
    if (c == nullptr || c->package == nullptr || c->model == nullptr ||
        c->model->evaluator == nullptr)
        return 0;
    const int32_t joint = JointArgument(call, 2, *c->model, c->model->evaluator->JointCount());
    if (joint < 0) return 0;
    const TextRef name = TextArgument(call, 0);
    ClipSequence sequence;
    uint32_t flags = 0;
    c->package->ResolveAnimation(sequence, flags, name, false);
    if (sequence.slots.count == 0) {
        Report(call, kMsgMissing, name);
        return 0;
    }
    Transform3d world;
    if (ProjectJoint(*c->model, sequence, 0.0, TimeArgument(call, 3), joint, world))
        AnswerProjected(call, world);
    return 0;
}

}  // namespace character
