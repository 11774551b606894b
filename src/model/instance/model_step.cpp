// The model's time: the scene's per-step decision, the time scale, the step
// itself, clips and the idle action.
#include <cmath>

#include "geometry/physics/ode_world.h"
#include "model/data/model_view.h"
#include "model/data/skeleton_view.h"
#include "model/fragment_dynamics.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "model/skeleton/joint_sampler.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "runtime/base/mt_random.h"
#include "shell/reports/model_step_statistics.h"

namespace model {

namespace {

// Sampler flag: the clip wraps around at its end.
constexpr uint32_t kSamplerLoops = 0x100;
// Action flag: start at a random point of the action.
constexpr uint32_t kActionRandomStart = 2;
// Track flag: the track starts at a random point of its own period.
constexpr uint32_t kTrackRandomPhase = 0x200;

// Below this the zone sleeps and its models' bodies with it.
constexpr float kZoneAwake = 0.5f;
// The time weight falls by this many units per second of frame time.
constexpr float kTimeWeightDecay = 2.0f;

}  // namespace

void LinearMotion::Step() {
    if ((control & kStopped) != 0) {
        step = 0.0;
        sceneStep = 0.0;
        return;
    }
    step = scale * sceneStep;
    time += step;
}

void ModelInstance::UpdateActivity() {
    const bool hidden = (flags & (kModelNeverStepped | kModelHiddenWithOwner)) != 0 ||
                        (flags2 & (kModelHidden | kModelHiddenByOther)) != 0;
    // Without an action nothing moves an unplaced model, nor a fixed one
    // that is hidden and has nothing to draw.
    const bool still = action == nullptr &&
                       ((flags & kModelNotPlaced) != 0 ||
                        (renderParts.count == 0 && flags2 != 0 && (flags & kModelFixedRoot) != 0));
    if (hidden || still) {
        flags &= ~kModelMoved;
        return;
    }
    if (visibilityCell >= 0 && scene != nullptr && (flags & kModelPhysicsActive) != 0) {
        Vector3d point;
        GetReferencePoint(point);
        if (scene->ZoneActivity(visibilityCell, point) < kZoneAwake) SetPhysicsActive(false);
    }
    Step(UpdateTimeScale(0.0f));
}

double ModelInstance::UpdateTimeScale(float minWeight) {
    const float frameStep = scene != nullptr ? scene->frameStep : 0.0f;
    float w = timeWeight - kTimeWeightDecay * frameStep;
    if (!(w > 0.0f)) w = 0.0f;
    w = std::fmax(w, minWeight);
    for (const InsertedLink& entry : insertedLinks) w = std::fmax(w, entry.link->TimeWeight());
    for (int32_t i = 0; i < linkedModels.count; ++i) {
        const ModelInstance* linked = linkedModels[i].model;
        if (linked != nullptr) w = std::fmax(w, linked->timeWeight);
    }
    timeWeight = w;

    const float s0 = scene != nullptr ? static_cast<float>(scene->timeScales[0]) : 1.0f;
    const float s1 = scene != nullptr ? static_cast<float>(scene->timeScales[1]) : 1.0f;
    const float blended = s0 * (1.0f - w);
    const float scale = blended + s1 * w;
    time.scale = scale;
    time.sceneStep = scene != nullptr ? scene->sceneStep : 0.0;
    time.Step();
    const float factor = float(BodyTimeFactor());
    for (ModelBody* body : bodies)
        if (body->odeBody != nullptr) SetBodyTimeFactor(*body->odeBody, factor);
    return time.step;
}

double ModelInstance::BodyTimeFactor() const {
    if ((flags & kModelPhysicsActive) == 0 || scene == nullptr) return 0.0;
    const double physics = scene->physicsTimeScale;
    // A stopped or broken physics clock stops the bodies rather than
    // handing them an infinite or undefined factor.
    if (physics == 0.0 || !std::isfinite(physics)) return 0.0;
    return time.scale / physics;
}

void ModelInstance::Step(double dt) {
    UpdateRenderParts(dt);
    if (flags2 == 0) {
        ++g_modelStepStatistics.steppedVisible;
        if ((flags & kModelFixedRoot) == 0) ++g_modelStepStatistics.moving;
    }
    if (evaluator != nullptr && evaluator->HasOverrides()) evaluator->ClearOverrides();
    if (action != nullptr) {
        action->Advance(dt);
        action->Apply();
    }
    if ((flags & kModelPlaysClip) != 0 && evaluator != nullptr) {
        evaluator->AdvanceTime(dt, 1.0);
        evaluator->Step();
    }
    if (fragments != nullptr) {
        StepFragments(dt);
        fragments->Step();
    }
    UpdateEffects(dt);
    if (handler != nullptr) handler->OnStep(dt);
    const int32_t detail = evaluator != nullptr ? evaluator->DetailLevel() : 0;
    for (ModelBase::LinkSource* source : linkSources) source->detailLevel = detail;
    UpdateLinkSources();
    RefreshPartGeometry();
}

bool ModelInstance::PlayClip(int32_t clip) {
    flags = (flags | kModelPlaysClip) & ~kModelFixedRoot;
    JointSampler* sampler = evaluator != nullptr ? evaluator->PlayClip(clip, 0.0) : nullptr;
    if (sampler == nullptr) return false;
    const SkeletonView skeleton(Skeleton());
    const ClipRecord* record = skeleton.Clip(clip);
    if (record != nullptr && record->loop != 0) {
        sampler->flags |= kSamplerLoops;
    } else {
        sampler->flags &= ~kSamplerLoops;
    }
    // A clip that leaves joint 0 alone leaves the root where it was placed.
    if (skeleton.ClipTrack(clip, 0) < 0) flags |= kModelFixedRoot;
    return true;
}

void ModelInstance::StartIdle() {
    const SkeletonView skeleton(Skeleton());
    const int32_t idle = skeleton.FindAction(TextRef("idle"));
    const ActionRecord* action = skeleton.Action(idle);
    if (action == nullptr) return;
    // One draw serves the start and every track's random phase; an action
    // without a random start draws nothing.
    double u = 0.0;
    double start = 0.0;
    if ((action->flags & kActionRandomStart) != 0) {
        u = g_random.Next() / 4294967296.0;
        start = u * action->duration;
    }
    const ModelView view(block);
    for (int32_t k = 0; k < action->trackCount; ++k) {
        const ActionTrack* track = skeleton.Track(idle, k);
        if (track == nullptr) continue;
        const bool randomPhase = (track->flags & kTrackRandomPhase) != 0;
        switch (track->kind) {
            case kTrackMeshEffect: {
                const MeshEffectRecord* effect = view.MeshEffect(track->index);
                if (effect == nullptr || effect->material < 0 ||
                    effect->material >= materialStates.count)
                    break;
                MaterialState& state = materialStates[effect->material];
                state.effect = effect;
                state.time = randomPhase ? u * effect->period : start;
                state.active = 1;
                break;
            }
            case kTrackClip:
                if (skeleton.Clip(track->index) == nullptr) break;
                PlayClip(track->index);
                if (evaluator == nullptr) break;
                if (randomPhase) {
                    evaluator->AdvancePhase(u);
                } else {
                    evaluator->AdvanceTime(start, 1.0);
                }
                break;
            case kTrackEffect: {
                render::ModelPart* part = AddRenderPart(track->index, 0);
                if (part == nullptr) break;
                const double period = part->definition != nullptr ? part->definition->period : 0.0;
                part->time = randomPhase ? u * period : start;
                break;
            }
            default:
                break;
        }
    }
}

float ModelInstance::SinglePartOpacity() const {
    if (parts.count != 1 || parts[0] == nullptr) return 1.0f;
    const ModelMesh* mesh = parts[0]->mesh;
    if (mesh == nullptr || mesh->attachPoints.count != 1) return 1.0f;
    return mesh->attachPoints[0].radius;
}

}  // namespace model
