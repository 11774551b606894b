// What the model and link natives share: reading their arguments, reporting
// through the calling program, the caller's scene, symbol resolution and the
// damage-zone lookup.
#pragma once

#include <cstdint>

#include "geometry/transform3d.h"
#include "model/model_namespace.h"
#include "model/script/model_script_host.h"
#include "model/script/model_script_types.h"
#include "runtime/base/counted_string.h"
#include "script/vm/native_function.h"
#include "script/vm/script_value.h"

namespace model {

class ModelInstance;
class ModelScene;
class ObjectLink;
struct DamageZone;

// Argument masks of the tables.
constexpr uint32_t kArgModel = 0x110000;
constexpr uint32_t kArgLink = 0x100000;
constexpr uint32_t kArgScene = 0x220000;
constexpr uint32_t kArgSymbol = 0xE0000 | kScriptString;
constexpr uint32_t kArgText = kScriptString;
constexpr uint32_t kArgNumber = kScriptNumber;
constexpr uint32_t kArgBinary = kScriptBinary;

inline ModelInstance* ModelArgument(NativeCall* call, int32_t i) {
    return i < call->argumentCount ? static_cast<ModelInstance*>(call->arguments[i].object)
                                   : nullptr;
}
inline ObjectLink* LinkArgument(NativeCall* call, int32_t i) {
    return i < call->argumentCount ? static_cast<ObjectLink*>(call->arguments[i].object) : nullptr;
}
inline TextRef TextArgument(NativeCall* call, int32_t i) {
    return i < call->argumentCount ? call->arguments[i].text.View() : TextRef();
}
inline float NumberArgument(NativeCall* call, int32_t i) {
    return i < call->argumentCount ? call->arguments[i].number : 0.0f;
}
inline bool HasArgument(NativeCall* call, int32_t i) {
    return i < call->argumentCount;
}
// Component k of vector argument i (0 past its end).
double VectorComponent(NativeCall* call, int32_t i, int32_t k);
Vector3d VectorArgument3(NativeCall* call, int32_t i);

// The text + name through the calling program.
void ReportMissing(NativeCall* call, const char* text, TextRef name);

// The scene of the calling script; null: none.
ModelScene* CallerScene(NativeCall* call);
ModelScene* SceneArgument(NativeCall* call, int32_t i);

// Symbol argument i resolved in the scene: a symbol of another kind than
// the one wanted reports "Model \"name\" not allowed" (for a character
// "Character "); false for both that and a symbol that names nothing.
bool ResolveSymbolArgument(NativeCall* call, ModelScene* scene, int32_t i,
                           SymbolTarget::Kind wanted, SymbolTarget& out);

// The model's damage zone of a part-group name; "missing: " and null when
// the skeleton has no group of that name.
DamageZone* FindDamageZone(NativeCall* call, ModelInstance* model, TextRef name);

// Answers: a model or link value, a number, a vector.
void AnswerModel(NativeCall* call, ModelInstance* model);
void AnswerLink(NativeCall* call, ObjectLink* link);
void AnswerNumber(NativeCall* call, float x);
void AnswerVector3(NativeCall* call, const Vector3d& v);

// Whether the name is one of a name table's (exact length and bytes).
bool SameName(TextRef a, TextRef b);

}  // namespace model
