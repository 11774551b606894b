// The script types `model` (a model instance) and `link` (an object link),
// and the three tables of native functions the model library registers for
// them in the global module: models, links and placement, playback.
#pragma once

#include <cstdint>

#include "model/model_namespace.h"

namespace script {
class Shell;
struct NativeFunctionRecord;
}  // namespace script

namespace model {

constexpr int32_t kScriptLinkType = 0x100000;
constexpr int32_t kScriptSceneType = 0x220000;
constexpr int32_t kScriptActionType = 0x200000;
constexpr int32_t kScriptSymbolType = 0xE0000;

// The tables in registration order and their record counts.
constexpr int32_t kModelFunctionCount = 37;
constexpr int32_t kLinkFunctionCount = 29;
constexpr int32_t kPlaybackFunctionCount = 21;
extern const NativeFunctionRecord kModelFunctions[kModelFunctionCount];
extern const NativeFunctionRecord kLinkFunctions[kLinkFunctionCount];
extern const NativeFunctionRecord kPlaybackFunctions[kPlaybackFunctionCount];

// The two classes, then the three tables under the empty module name.
void RegisterModelTypes(Shell& shell);
// Only the two classes (for code that runs scripts without a shell).
void RegisterModelClasses();
// Installs RegisterModelTypes as its step of the script module order.
void InstallModelScriptTypes();

}  // namespace model
