// What the character natives share: their arguments, their answers, the
// script error reporter, waypoints of the character's scene, integer
// arguments that saturate, and the natives of each family, which the table
// in script_character.cpp lists in order.
#pragma once

#include <cstdint>
#include <cstring>

#include "character/character.h"
#include "character/script_character.h"
#include "geometry/transform3d.h"
#include "runtime/base/counted_string.h"
#include "script/vm/native_function.h"
#include "script/vm/script_value.h"

namespace character {

constexpr uint32_t kArgCharacter = uint32_t(kScriptCharacterClass);
constexpr uint32_t kArgNumber = kScriptNumber;
constexpr uint32_t kArgText = kScriptString;
constexpr uint32_t kArgProgram = kScriptProgram;
constexpr uint32_t kArgArray = kScriptArray;
constexpr uint32_t kArgModelValue = 0x110000;
constexpr uint32_t kArgLinkValue = 0x100000;
constexpr uint32_t kArgSoundValue = 0x190000;

// Argument i as a character, text, number; null, empty and 0 when absent
// or of another type.
Character* CharacterArgument(NativeCall* call, int32_t i);
TextRef TextArgument(NativeCall* call, int32_t i);
float NumberArgument(NativeCall* call, int32_t i, float otherwise = 0.0f);
bool IsTextArgument(NativeCall* call, int32_t i);
bool IsNumberArgument(NativeCall* call, int32_t i);
inline bool SameText(TextRef a, TextRef b) {
    return a.length == b.length && (a.length == 0 || memcmp(a.data, b.data, size_t(a.length)) == 0);
}
// A number's integer part, saturated to the int32 range; NaN gives 0.
int32_t SaturatedInteger(float x);

// Reports text + name, or the format with the name or number, through the
// calling program.
void Report(NativeCall* call, const char* text, TextRef name = TextRef());
void ReportFormat(NativeCall* call, const char* format, TextRef name);
void ReportNumber(NativeCall* call, const char* format, int32_t n);
// The argument's bad value, as the interpreter reports bad arguments.
void ReportBadArgument(NativeCall* call, int32_t i);

void AnswerNumber(NativeCall* call, float x);
void AnswerBool(NativeCall* call, bool x);
void AnswerText(NativeCall* call, TextRef text);
void AnswerCharacter(NativeCall* call, Character* character);
void AnswerEvent(NativeCall* call, script::ScriptEvent* event);

// The waypoint of that name in the character's scene; reports "missing
// waypoint: %s" and answers null when there is none.
const SceneWaypoint* FindWaypoint(NativeCall* call, Character& character, TextRef name);
// The same without a report.
const SceneWaypoint* WaypointNamed(Character& character, TextRef name);
// The character's eye location (its model's position when it has none).
Vector3f EyeLocation(Character& character);

// Identity, health, player slots, location, poses, layers, sound bones and
// and timed events (character_natives.cpp).
int32_t CharacterId(NativeCall* call);
int32_t WriteDriver(NativeCall* call);
int32_t SetControl(NativeCall* call);
int32_t WriteArmor(NativeCall* call);
int32_t ReadHealth(NativeCall* call);
int32_t WriteHealth(NativeCall* call);
int32_t WriteMaxHealth(NativeCall* call);
int32_t ReadMaxHealth(NativeCall* call);
int32_t WriteHealthRefill(NativeCall* call);
int32_t ControlCharacter(NativeCall* call);
int32_t PlayerExecute(NativeCall* call);
int32_t WriteLocation(NativeCall* call);
int32_t HideLocation(NativeCall* call);
int32_t WritePose(NativeCall* call);
int32_t WriteHidePose(NativeCall* call);
int32_t PlayNamed(NativeCall* call);
int32_t PlayClear(NativeCall* call);
int32_t PlayEvent(NativeCall* call);
int32_t PlayOnLayer(NativeCall* call);
int32_t Move(NativeCall* call);
int32_t Move3(NativeCall* call);
int32_t PlayShoot(NativeCall* call);
int32_t MoveItems(NativeCall* call);
int32_t SetupItems(NativeCall* call);
int32_t PlayStepSound(NativeCall* call);
int32_t SetSoundMixer(NativeCall* call);
int32_t CreateSoundMixer(NativeCall* call);
int32_t SetSoundMixerLink(NativeCall* call);
int32_t FindEvent(NativeCall* call);
int32_t PlayDuration(NativeCall* call);
int32_t FindEventOf(NativeCall* call);
int32_t PlayDurationOf(NativeCall* call);
// The projected joint link (project_link.cpp).
int32_t ProjectLink(NativeCall* call);
int32_t ProjectLinkOf(NativeCall* call);

// Modes, switches, direction matches, kills, actions, commands and forced
// states (mode_natives.cpp).
int32_t ScriptOf(NativeCall* call);
int32_t ModeName(NativeCall* call);
int32_t SelectModeNative(NativeCall* call);
int32_t WriteAppearMode(NativeCall* call);
int32_t ResetAppearMode(NativeCall* call);
int32_t RestartModeNative(NativeCall* call);
int32_t FlagControl(NativeCall* call);
int32_t LinkEnable(NativeCall* call);
int32_t LinkReject(NativeCall* call);
int32_t LinkHide(NativeCall* call);
int32_t ModeEnable(NativeCall* call);
int32_t ModeReject(NativeCall* call);
int32_t EventEnable(NativeCall* call);
int32_t MatchAdmit(NativeCall* call);
int32_t AdmitRegion(NativeCall* call);
int32_t MatchTurn(NativeCall* call);
int32_t NotifyDriver(NativeCall* call);
int32_t RagdollKillNative(NativeCall* call);
int32_t KillNative(NativeCall* call);
int32_t ActivateGeomMaskNative(NativeCall* call);
int32_t AppearActionNative(NativeCall* call);
int32_t AdvanceAction(NativeCall* call);
int32_t DisconnectAction(NativeCall* call);
int32_t CommandNative(NativeCall* call);
int32_t ClearCommands(NativeCall* call);
int32_t ClearCommand(NativeCall* call);
int32_t SetState(NativeCall* call);
int32_t HasState(NativeCall* call);
int32_t ChargeHealth(NativeCall* call);

// AI configuration, societies, idle actions, distances and directions
// (ai_natives.cpp).
int32_t VarOption(NativeCall* call);
int32_t ResetVarOption(NativeCall* call);
int32_t SetRelation(NativeCall* call);
int32_t SetRelationOfId(NativeCall* call);
int32_t WriteSociety(NativeCall* call);
int32_t ResetSociety(NativeCall* call);
int32_t GoToPoint(NativeCall* call);
int32_t GotoConsole(NativeCall* call);
int32_t GoalPriority(NativeCall* call);
int32_t FirePoint(NativeCall* call);
int32_t SetStatus(NativeCall* call);
int32_t SetPerception(NativeCall* call);
int32_t SetHearRadius(NativeCall* call);
int32_t SetBackVision(NativeCall* call);
int32_t GoalParameter(NativeCall* call);
int32_t ResetGoalParameter(NativeCall* call);
int32_t DropLimit(NativeCall* call);
int32_t IdleAction(NativeCall* call);
int32_t ClearIdleAction(NativeCall* call);
int32_t DirectionToCharacter(NativeCall* call);
int32_t DirectionToWaypoint(NativeCall* call);
int32_t DistanceToCharacter(NativeCall* call);
int32_t DistanceToWaypoint(NativeCall* call);
int32_t LocationArea(NativeCall* call);
int32_t WriteTarget(NativeCall* call);
int32_t ClearTarget(NativeCall* call);
int32_t AimAtWaypoint(NativeCall* call);
int32_t AimAtCharacter(NativeCall* call);
int32_t HoldTurn(NativeCall* call);

// Jumps, melee and fire, items and the inventory (item_natives.cpp).
int32_t MatchJump(NativeCall* call);
int32_t MatchWallJump(NativeCall* call);
int32_t ChargeMelee(NativeCall* call);
int32_t BodyMelee(NativeCall* call);
int32_t ChargeFire(NativeCall* call);
int32_t ChargeFireFromLink(NativeCall* call);
int32_t InsertItem(NativeCall* call);
int32_t InsertItemCount(NativeCall* call);
int32_t DropItem(NativeCall* call);
int32_t ClearItem(NativeCall* call);
int32_t DropBonusModel(NativeCall* call);
int32_t DropBonuses(NativeCall* call);
int32_t ItemCount(NativeCall* call);
int32_t WeaponsCount(NativeCall* call);
int32_t ItemOptionCount(NativeCall* call);
int32_t SelectRangeWeapon(NativeCall* call);
int32_t ReloadWeapon(NativeCall* call);
int32_t WriteBonus(NativeCall* call);
int32_t WriteInventory(NativeCall* call);
int32_t ResetInventory(NativeCall* call);

// The most direction codes an array argument gives; the codes of argument
// i as integers (none when it is no array); answers how many.
constexpr int32_t kMaxDirectionCodes = 64;
int32_t ReadDirectionCodes(NativeCall* call, int32_t i, int32_t (&codes)[kMaxDirectionCodes]);
// A world direction in the frame of the character's root joint.
Vector3f RootLocalDirection(const Character& c, const Vector3f& world);

// The direction words of the codes: the code whose heading, turned by the
// jitter, best matches the local direction; "" for none or an unknown code.
TextRef MatchDirectionWord(const int32_t* codes, int32_t count, const Vector3f& local,
                           float jitter);

}  // namespace character
