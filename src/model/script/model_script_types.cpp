/*
 * Connects model instances and object links to the script machine and holds the helpers its native
 * functions share. InstallModelScriptTypes only stores a registration step; when that step runs,
 * the two object classes are registered first and the three function tables after them. From then
 * on script values hold their objects through the reference callbacks here. A native reads its
 * arguments through the helpers, asks the installed host about scenes and symbols, reports errors
 * to the calling program and writes its answer into the call's result, which may be null.
 */
#include "model/script/model_script_types.h"

#include <cstring>

#include "model/data/skeleton_view.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/script/model_script_support.h"
#include "runtime/base/text_builder.h"
#include "script/shells/script_module_registration.h"
#include "script/shells/script_shell.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_object_class.h"

namespace model {

namespace {

// A model value counts the instance for the scene and for scripts; the
// scene deletes removed models once both counts are gone.
void AddModelReference(void* object) {
    // The cast is unchecked, so only values tagged as models may reach this callback. Both counts
    // rise together and ReleaseModel lowers both; changing one side alone would leak the model or
    // free it early.
    auto* model = static_cast<ModelInstance*>(object);
    model->AddReference();
    model->AddScriptReference();
}

void ReleaseModel(void* object) {
    auto* model = static_cast<ModelInstance*>(object);
    // The script count first: the other still holds the model.
    model->ReleaseScriptReference();
    model->ReleaseReference();
}

void PrintModel(void* object, TextBuilder& out) {
    const auto* model = static_cast<const ModelInstance*>(object);
    // A model without a handler prints as model "" instead of failing.
    const TextRef type = model->handler != nullptr ? model->handler->TypeEntry() : TextRef();
    out.Append(TextRef("model \"")).Append(type).Append(TextRef("\""));
}

void AddLinkReference(void* object) {
    static_cast<ObjectLink*>(object)->AddReference();
}

void ReleaseLink(void* object) {
    static_cast<ObjectLink*>(object)->ReleaseReference();
}

const ScriptObjectClass kModelClass = {kScriptModelType, "model",     &AddModelReference,
                                       &ReleaseModel,    &PrintModel, nullptr,
                                       nullptr,          nullptr,     nullptr};
const ScriptObjectClass kLinkClass = {kScriptLinkType, "link",  &AddLinkReference,
                                      &ReleaseLink,    nullptr, nullptr,
                                      nullptr,         nullptr, nullptr};

}  // namespace

void RegisterModelClasses() {
    RegisterScriptObjectClass(&kModelClass);
    RegisterScriptObjectClass(&kLinkClass);
}

void RegisterModelTypes(Shell& shell) {
    RegisterModelClasses();
    shell.RegisterFunctions(TextRef(""), kModelFunctions, kModelFunctionCount);
    shell.RegisterFunctions(TextRef(""), kLinkFunctions, kLinkFunctionCount);
    shell.RegisterFunctions(TextRef(""), kPlaybackFunctions, kPlaybackFunctionCount);
}

void InstallModelScriptTypes() {
    SetScriptModuleRegistration(TextRef("RegisterModelTypes"), &RegisterModelTypes);
}

double VectorComponent(NativeCall* call, int32_t i, int32_t k) {
    // Only the upper ends are checked, so i and k must not be negative. An argument that is not a
    // vector reads as 0, and so does a component past its end: a two-component vector (3, 4)
    // becomes (3, 4, 0) in VectorArgument3.
    if (i >= call->argumentCount) return 0.0;
    const ScriptValue& value = call->arguments[i];
    return value.type == kScriptVector && k < value.VectorCount() ? value.VectorData()[k] : 0.0;
}

Vector3d VectorArgument3(NativeCall* call, int32_t i) {
    return {VectorComponent(call, i, 0), VectorComponent(call, i, 1), VectorComponent(call, i, 2)};
}

void ReportMissing(NativeCall* call, const char* text, TextRef name) {
    // Without a calling program there is nobody to tell, so the message is dropped before it is
    // built.
    if (call->caller == nullptr) return;
    const String message = String::Concat(TextRef(text), name);
    call->caller->ReportError(message.View());
}

ModelScene* CallerScene(NativeCall* call) {
    return call->caller != nullptr ? TheModelScriptHost().CallerScene(*call->caller) : nullptr;
}

ModelScene* SceneArgument(NativeCall* call, int32_t i) {
    // A null object is answered here, so the host's SceneOfObject never receives one from this
    // path.
    if (i >= call->argumentCount || call->arguments[i].object == nullptr) return nullptr;
    return TheModelScriptHost().SceneOfObject(call->arguments[i].object);
}

bool ResolveSymbolArgument(NativeCall* call, ModelScene* scene, int32_t i,
                           SymbolTarget::Kind wanted, SymbolTarget& out) {
    if (scene == nullptr || i >= call->argumentCount) return false;
    // The host fills out before its kind is compared, so out may hold a target of the wrong kind
    // when the result is false; use it only after true. If a character is wanted and "door"
    // resolves to a model, the script gets: Character "door" not allowed.
    if (!TheModelScriptHost().ResolveSymbol(scene, call->arguments[i], out)) return false;
    if (out.kind == wanted) return true;
    if (call->caller != nullptr) {
        TextBuilder text;
        text.Append(TextRef(wanted == SymbolTarget::kCharacter ? "Character \"" : "Model \""))
            .Append(out.name.View())
            .Append(TextRef("\" not allowed"));
        call->caller->ReportError(text.Text());
    }
    return false;
}

DamageZone* FindDamageZone(NativeCall* call, ModelInstance* model, TextRef name) {
    if (model == nullptr || model->handler == nullptr) return nullptr;
    const int32_t group = SkeletonView::Of(model->element).PartGroupNames().Find(name);
    // The group index is not tested first: a null zone is what counts as missing. A null model or
    // one without a handler returned earlier with no message.
    DamageZone* zone = model->handler->MutableZone(group);
    if (zone == nullptr) ReportMissing(call, "missing: ", name);
    return zone;
}

void AnswerModel(NativeCall* call, ModelInstance* model) {
    // With no model the result is left as it was, not set to a null object.
    if (call->result != nullptr && model != nullptr)
        call->result->SetObject(kScriptModelType, model);
}

void AnswerLink(NativeCall* call, ObjectLink* link) {
    if (call->result != nullptr && link != nullptr) call->result->SetObject(kScriptLinkType, link);
}

void AnswerNumber(NativeCall* call, float x) {
    if (call->result != nullptr) call->result->SetNumber(x);
}

void AnswerVector3(NativeCall* call, const Vector3d& v) {
    if (call->result == nullptr) return;
    const float components[3] = {float(v.x), float(v.y), float(v.z)};
    call->result->SetVector(3, components);
}

bool SameName(TextRef a, TextRef b) {
    // The zero-length test keeps memcmp away from the data pointers of empty names, which may be
    // null. The comparison is by bytes, so "Arm" and "arm" differ.
    return a.length == b.length && (a.length == 0 || memcmp(a.data, b.data, size_t(a.length)) == 0);
}

}  // namespace model
