/*
 * Natives that let a script make a ModelEffect, set its values and flags, attach it to a model and
 * play or stop it. A maker native allocates the effect and hands it to the call's result slot;
 * from then on the class record's two callbacks keep its reference count. The other natives get
 * the effect back through EffectArgument and do nothing when it is absent. The function table and
 * the class record are separate, and RegisterEffectClass registers only the record.
 */
#include "effects/script_effect.h"

#include <new>

#include "effects/editors/effect_editors.h"
#include "effects/editors/effect_registries.h"
#include "effects/lights/light_flare.h"
#include "effects/model_effect.h"
#include "model/instance/model_instance.h"
#include "model/script/model_script_support.h"
#include "script/vm/native_function.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_object_class.h"

namespace effects {

namespace {

constexpr char kMissing[] = "missing: ";
constexpr uint32_t kArgEffect = uint32_t(kScriptEffectType);

// The object arrives as a void pointer, so the cast holds only while AnswerEffect stores a plain
// ModelEffect pointer under this type. The same goes for ReleaseEffect.
void AddEffectReference(void* object) {
    static_cast<ModelEffect*>(object)->AddReference();
}

void ReleaseEffect(void* object) {
    static_cast<ModelEffect*>(object)->Release();
}

const ScriptObjectClass kEffectClass = {kScriptEffectType, "effect", &AddEffectReference,
                                        &ReleaseEffect,    nullptr,  nullptr,
                                        nullptr,           nullptr,  nullptr};

// The type check is what makes the cast from void pointer valid. A missing argument or one of
// another type gives null, and the callers take null as nothing to do.
ModelEffect* EffectArgument(NativeCall* call, int32_t i) {
    return i < call->argumentCount && call->arguments[i].type == kScriptEffectType
               ? static_cast<ModelEffect*>(call->arguments[i].object)
               : nullptr;
}

// A new effect is answered with no count of its own: the value that keeps
// it takes the first one.
void AnswerEffect(NativeCall* call, ModelEffect* effect) {
    if (call->result != nullptr) {
        call->result->SetObject(kScriptEffectType, effect);
    } else {
        // With no result slot no value would ever count the effect. Taking the count from 0 to 1
        // and back lets Release see the last reference go, where simply returning would leak the
        // object.
        effect->AddReference();
        effect->Release();
    }
}

int32_t ImageEffect(NativeCall* call) {
    auto* effect = new (std::nothrow) ModelEffect();
    if (effect == nullptr) return 0;
    effect->SetImage(model::TextArgument(call, 0));
    AnswerEffect(call, effect);
    return 0;
}

// The calling script's scene registry first, then the global one.
int32_t FlareEffect(NativeCall* call) {
    const TextRef name = model::TextArgument(call, 0);
    model::ModelScene* scene = model::CallerScene(call);
    // A call without a scene hands FindEffect a null registry for the first lookup.
    const EffectEditorRegistry* own = scene != nullptr ? scene->EffectEditors() : nullptr;
    FlareEditor* editor = FindEffect<FlareEditor>(own, name);
    if (editor == nullptr) {
        model::ReportMissing(call, kMissing, name);
        return 0;
    }
    auto* effect = new (std::nothrow) ModelEffect();
    auto* flare = new (std::nothrow) LightFlare();
    // Both allocations are tried before the check. Deleting null does nothing, so this one branch
    // frees whichever of the two succeeded.
    if (effect == nullptr || flare == nullptr) {
        delete effect;
        delete flare;
        return 0;
    }
    // The effect is completed before AnswerEffect, because that call may release it at once when
    // the script ignores the result.
    flare->SetDefinition(editor);
    effect->data = flare;
    effect->flags |= kEffectFlare;
    AnswerEffect(call, effect);
    return 0;
}

int32_t InsertEffect(NativeCall* call) {
    ModelInstance* instance = model::ModelArgument(call, 0);
    ModelEffect* effect = EffectArgument(call, 1);
    if (instance == nullptr || effect == nullptr) return 0;
    // An absent third argument, or one of another type, gives a null link and the insert still
    // goes ahead.
    ObjectLink* link = call->argumentCount > 2 && call->arguments[2].type == model::kScriptLinkType
                           ? model::LinkArgument(call, 2)
                           : nullptr;
    instance->InsertEffect(effect, link);
    return 0;
}

int32_t WriteD(NativeCall* call) {
    if (ModelEffect* effect = EffectArgument(call, 0)) effect->d = model::NumberArgument(call, 1);
    return 0;
}

int32_t WriteR(NativeCall* call) {
    if (ModelEffect* effect = EffectArgument(call, 0)) effect->r = model::NumberArgument(call, 1);
    return 0;
}

int32_t WriteDelay(NativeCall* call) {
    if (ModelEffect* effect = EffectArgument(call, 0))
        effect->delay = model::NumberArgument(call, 1);
    return 0;
}

// The look flags are only ever set: no native takes one back.
template <uint32_t Flag>
int32_t SetFlag(NativeCall* call) {
    // The OR keeps flags set earlier, so looks combine: Edge followed by Ray leaves both bits set.
    if (ModelEffect* effect = EffectArgument(call, 0)) effect->flags |= Flag;
    return 0;
}

int32_t PlayEffect(NativeCall* call) {
    if (ModelEffect* effect = EffectArgument(call, 0)) effect->Play();
    return 0;
}

int32_t StopEffect(NativeCall* call) {
    if (ModelEffect* effect = EffectArgument(call, 0)) effect->Stop();
    return 0;
}

constexpr uint32_t kArgText = kScriptString;
constexpr uint32_t kArgNumber = kScriptNumber;
constexpr uint32_t kArgOptionalLink = model::kArgLink | kArgOptional;

}  // namespace

// The header fixes the array size: a row too many fails to compile, but a row too few leaves a
// zeroed entry at the end, so the count and the rows change together. The 'w' rows list the
// effect, then the number, matching the indexes 0 and 1 that the Write functions read.
const NativeFunctionRecord kScriptEffectFunctions[kScriptEffectFunctionCount] = {
    {ImageEffect, 0, "ImageEffect", {kArgText}},
    {FlareEffect, 0, "FlareEffect", {kArgText}},
    {InsertEffect, 0, "InsertEffect", {model::kArgModel, kArgEffect, kArgOptionalLink}},
    {WriteD, 'w', "d", {kArgEffect, kArgNumber}},
    {WriteR, 'w', "r", {kArgEffect, kArgNumber}},
    {WriteDelay, 'w', "delay", {kArgEffect, kArgNumber}},
    {SetFlag<kEffectEdge>, 0, "Edge", {kArgEffect}},
    {SetFlag<kEffectCastsRay>, 0, "Ray", {kArgEffect}},
    {SetFlag<kEffectFlash>, 0, "Flash", {kArgEffect}},
    {SetFlag<kEffectFlare>, 0, "Flare", {kArgEffect}},
    {SetFlag<kEffectTrace>, 0, "Trace", {kArgEffect}},
    {PlayEffect, 0, "Play", {kArgEffect}},
    {StopEffect, 0, "Stop", {kArgEffect}},
};

void RegisterEffectClass() {
    RegisterScriptObjectClass(&kEffectClass);
}

}  // namespace effects
