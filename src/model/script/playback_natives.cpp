// The third table: clips, actions, fragment dynamics, render parts, scene
// lights, mesh effects and materials, the render state and physics.
#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"
#include "model/script/model_script_support.h"
#include "model/skeleton/skeleton_evaluator.h"

namespace model {

namespace {

// Like the other natives here it returns 0 whatever happens; a script sees an outcome only through
// the call's result or a reported error. A model without an evaluator, or without the clip flag
// set, is left alone silently.
int32_t PlayAdvance(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model != nullptr && model->evaluator != nullptr && (model->flags & kModelPlaysClip) != 0)
        model->evaluator->AdvanceTime(NumberArgument(call, 1), 1.0);
    return 0;
}

// The model's clip of that name; "missing: " and -1 when none.
int32_t FindClip(NativeCall* call, ModelInstance* model, TextRef name) {
    // The model is dereferenced unchecked, so callers test it for null first.
    const int32_t clip = SkeletonView(model->Skeleton()).FindClip(name);
    if (clip < 0) ReportMissing(call, "missing: ", name);
    return clip;
}

int32_t PlaySkeleton(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    const int32_t clip = FindClip(call, model, TextArgument(call, 1));
    // An unknown name was already reported by FindClip, and the model is then left as it was.
    if (clip >= 0) model->PlayClip(clip);
    return 0;
}

void AnswerAction(NativeCall* call, ActionInstance* action) {
    if (action != nullptr && call->result != nullptr)
        call->result->SetObject(kScriptActionType, action);
}

// Shared body of PlayAction and RestoreAction, which differ only in the first argument handed to
// the model's PlayAction: 0 for the former, 1 for the latter.
void PlayNamedAction(NativeCall* call, int32_t firstFlag) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return;
    const TextRef name = TextArgument(call, 1);
    const int32_t index = SkeletonView(model->Skeleton()).FindAction(name);
    // The name is settled before anything is started, so a misspelt one reports an error and does
    // not disturb what the model is doing.
    if (index < 0) {
        ReportMissing(call, "missing: ", name);
        return;
    }
    ActionInstance* action = model->PlayAction(firstFlag, 0);
    if (action == nullptr) return;
    // The action has to exist before a section can be chosen, hence the order. The base host's
    // selection does nothing, and the action is still answered in that case.
    TheModelScriptHost().SelectActionSection(action, index);
    AnswerAction(call, action);
}

int32_t PlayAction(NativeCall* call) {
    PlayNamedAction(call, 0);
    return 0;
}

int32_t RestoreAction(NativeCall* call) {
    PlayNamedAction(call, 1);
    return 0;
}

int32_t CreateAction(NativeCall* call) {
    // Starts an action just as PlayAction does but selects no section, so it needs no name and
    // reports nothing missing.
    if (ModelInstance* model = ModelArgument(call, 0)) AnswerAction(call, model->PlayAction(0, 0));
    return 0;
}

int32_t ActionDuration(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    const TextRef name = TextArgument(call, 1);
    const SkeletonView skeleton(model->Skeleton());
    // The lookup's index goes straight into Action without a test; a null record stands for an
    // unknown name.
    const ActionRecord* record = skeleton.Action(skeleton.FindAction(name));
    if (record == nullptr) {
        ReportMissing(call, "missing: ", name);
        return 0;
    }
    AnswerNumber(call, record->duration);
    return 0;
}

int32_t CurrentAction(NativeCall* call) {
    // Answers what the model holds now without starting anything; with no action the result stays
    // unset.
    if (ModelInstance* model = ModelArgument(call, 0)) AnswerAction(call, model->action);
    return 0;
}

int32_t PlayFragmentDynamics(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    const int32_t clip = FindClip(call, model, TextArgument(call, 1));
    // The host's answer is dropped, so a start that fails goes unnoticed by the script; only an
    // unknown clip name is reported.
    if (clip >= 0) TheModelScriptHost().StartFragmentDynamics(*model, clip);
    return 0;
}

// The render part of the effect name, with those add flags.
void AddEffectPart(NativeCall* call, uint32_t addFlags, bool reportMissing) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return;
    const TextRef name = TextArgument(call, 1);
    const int32_t effect = SkeletonView(model->Skeleton()).EffectNames().Find(name);
    // An unknown effect adds no part in either mode; reportMissing decides only whether the script
    // hears of it.
    if (effect < 0) {
        if (reportMissing) ReportMissing(call, "missing: ", name);
        return;
    }
    model->AddRenderPart(effect, addFlags);
}

int32_t PlayParticle(NativeCall* call) {
    AddEffectPart(call, 0, true);
    return 0;
}

int32_t PlayParticleBegin(NativeCall* call) {
    // Passes 0x40 where PlayParticleEnd passes 0x80. Both stay silent about an unknown effect,
    // unlike PlayParticle.
    AddEffectPart(call, 0x40, false);
    return 0;
}

int32_t PlayParticleEnd(NativeCall* call) {
    AddEffectPart(call, 0x80, false);
    return 0;
}

int32_t ClearParticles(NativeCall* call) {
    if (ModelInstance* model = ModelArgument(call, 0)) model->ClearRenderParts();
    return 0;
}

int32_t LightVisible(NativeCall* call) {
    // There is no model argument to start from, so the light is looked for in the calling script's
    // own scene; without one the call does nothing.
    ModelScene* scene = CallerScene(call);
    if (scene == nullptr) return 0;
    const TextRef name = TextArgument(call, 0);
    const int32_t answer =
        TheModelScriptHost().SetLightVisible(scene, name, NumberArgument(call, 1) != 0.0f);
    // Only a missing light is reported. One that exists without an object answers
    // kLightWithoutObject, which is 0, and passes silently.
    if (answer == ModelScriptHost::kNoLight) ReportMissing(call, "missing light: ", name);
    return 0;
}

// Whether the model's skeleton names the material; "missing: " when not.
bool HasMaterial(NativeCall* call, ModelInstance* model, TextRef name) {
    if (SkeletonView(model->Skeleton()).MaterialNames().Find(name) >= 0) return true;
    ReportMissing(call, "missing: ", name);
    return false;
}

int32_t PlayMeshEffect(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    const TextRef effect = TextArgument(call, 1);
    if (!model->PlayMeshEffect(TextRef(""), effect)) ReportMissing(call, "missing: ", effect);
    return 0;
}

int32_t PlayMaterialEffect(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    const TextRef material = TextArgument(call, 1);
    // The material is checked before the effect, so a call with both names wrong reports the
    // material alone.
    if (!HasMaterial(call, model, material)) return 0;
    const TextRef effect = TextArgument(call, 2);
    if (!model->PlayMeshEffect(material, effect)) ReportMissing(call, "missing: ", effect);
    return 0;
}

int32_t ShowMaterial(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    const TextRef material = TextArgument(call, 1);
    // Any number other than 0 shows the material, 0.5 included; a missing argument reads as 0 and
    // hides it.
    if (HasMaterial(call, model, material))
        model->ShowMaterial(material, NumberArgument(call, 2) != 0.0f);
    return 0;
}

int32_t SetMaterialColour(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    const TextRef material = TextArgument(call, 1);
    if (!HasMaterial(call, model, material)) return 0;
    // Components the script left out become 0: (1, 0.5) is passed on as (1, 0.5, 0). Values are
    // not clamped here, and an argument that is no vector gives three zeros.
    const float colour[3] = {float(VectorComponent(call, 2, 0)), float(VectorComponent(call, 2, 1)),
                             float(VectorComponent(call, 2, 2))};
    model->SetMaterialColour(material, colour);
    return 0;
}

int32_t WritePhantomDisplay(NativeCall* call) {
    // The number is handed on unclamped, and a missing argument counts as 0.
    if (ModelInstance* model = ModelArgument(call, 0)) model->SetOpacity(NumberArgument(call, 1));
    return 0;
}

int32_t WriteGlow(NativeCall* call) {
    // Writing 0 still goes through SetGlow; GlowOff is reached only through RemoveGlow, registered
    // under the same script name with 'x' instead of 'w'.
    if (ModelInstance* model = ModelArgument(call, 0)) model->SetGlow(NumberArgument(call, 1));
    return 0;
}

int32_t RemoveGlow(NativeCall* call) {
    if (ModelInstance* model = ModelArgument(call, 0)) model->GlowOff();
    return 0;
}

int32_t ActivatePhysics(NativeCall* call) {
    if (ModelInstance* model = ModelArgument(call, 0)) model->SetPhysicsActive(true);
    return 0;
}

}  // namespace

// The array size is fixed by kPlaybackFunctionCount, now 21, so change both together: an extra
// record does not compile, while a missing one leaves a zero-filled record that registration would
// still be given. PlayMeshEffect appears twice with different argument lists, one with a material
// name and one without, so the lists are what tells the two apart.
const NativeFunctionRecord kPlaybackFunctions[kPlaybackFunctionCount] = {
    {PlayAdvance, 0, "PlayAdvance", {kArgModel, kArgNumber}},
    {PlaySkeleton, 0, "PlaySkeleton", {kArgModel, kArgText}},
    {PlayAction, 0, "PlayAction", {kArgModel, kArgText}},
    {CreateAction, 0, "CreateAction", {kArgModel}},
    {ActionDuration, 0, "ActionDuration", {kArgModel, kArgText}},
    {RestoreAction, 0, "RestoreAction", {kArgModel, kArgText}},
    {CurrentAction, 0, "Action", {kArgModel}},
    {PlayFragmentDynamics, 0, "PlayFragmentDynamics", {kArgModel, kArgText}},
    {PlayParticle, 0, "PlayParticle", {kArgModel, kArgText}},
    {PlayParticleBegin, 0, "PlayParticle_begin", {kArgModel, kArgText}},
    {PlayParticleEnd, 0, "PlayParticle_end", {kArgModel, kArgText}},
    {ClearParticles, 0, "ClearParticles", {kArgModel}},
    {LightVisible, 0, "LightVisible", {kArgText, kArgNumber}},
    {PlayMeshEffect, 0, "PlayMeshEffect", {kArgModel, kArgText}},
    {PlayMaterialEffect, 0, "PlayMeshEffect", {kArgModel, kArgText, kArgText}},
    {ShowMaterial, 0, "ShowMtl", {kArgModel, kArgText, kArgNumber}},
    {SetMaterialColour, 0, "SetMtlColor", {kArgModel, kArgText, kArgVector3}},
    {WritePhantomDisplay, 'w', "PhantomDisplay", {kArgModel, kArgNumber}},
    {WriteGlow, 'w', "GlowControl", {kArgModel, kArgNumber}},
    {RemoveGlow, 'x', "GlowControl", {kArgModel}},
    {ActivatePhysics, 0, "ActivatePhysics", {kArgModel}},
};

}  // namespace model
