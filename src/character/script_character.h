// The script type `character` (a character of a scene) and the table of
// 130 natives the character library registers for it in the global module,
// with the `effect` natives in their place inside it.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"

namespace script {
class Shell;
struct NativeFunctionRecord;
}  // namespace script

namespace character {

constexpr int32_t kScriptCharacterClass = 0xF0000;

// Messages of the natives (the name or index follows where one is given).
constexpr char kMsgMissing[] = "missing: ";
constexpr char kMsgMissingWaypoint[] = "missing waypoint: %s";
constexpr char kMsgBadContext[] = "bad context";
constexpr char kMsgMissingLinkSource[] = "missing link source: ";
constexpr char kMsgInvalidLink[] = "invalid link: %d";
constexpr char kMsgInvalidOperation[] = "invalid operation";
constexpr char kMsgMissingFlag[] = "missing flag: ";
constexpr char kMsgMissingWeapon[] = "missing weapon: ";
constexpr char kMsgMissingMask[] = "missing mask: ";
constexpr char kMsgBadOption[] = "bad option: ";
constexpr char kMsgBadId[] = "bad id: ";
constexpr char kMsgMissingSociety[] = "missing society: ";
constexpr char kMsgBadMode[] = "bad mode: ";
constexpr char kMsgMissingGoal[] = "missing goal: ";
constexpr char kMsgBadParameter[] = "bad parameter: ";
// An argument outside what the native takes (a layer or player slot).
constexpr char kMsgBadArgument[] = "bad argument %d: %s";

// The table's pieces in registration order: the character natives before
// the effect natives, then those after them.
extern const NativeFunctionRecord kCharacterFunctionsHead[];
extern const int32_t kCharacterFunctionsHeadCount;
extern const NativeFunctionRecord kCharacterFunctionsTail[];
extern const int32_t kCharacterFunctionsTailCount;
// Records of the whole table as it is registered now.
int32_t CharacterFunctionCount();

// The classes "character" and "effect".
void RegisterCharacterClasses();
// The two classes, then the table under the empty module name.
void RegisterCharacterModule(Shell& shell);
// Installs RegisterCharacterModule as its step of the script module order.
void InstallCharacterScriptTypes();

}  // namespace character
