/*
 * Makes characters usable from scripts. One part describes a character value to the script machine
 * through a class record of hooks for counting, printing, truth and conversion. Another gives the
 * native functions common helpers that read arguments, report errors to the caller and write the
 * result, all working on the NativeCall they are passed. The rest is two tables that tie script
 * names and argument kinds to natives. InstallCharacterScriptTypes hands RegisterCharacterModule
 * over under a name; that function, given a shell, registers the object classes and then the
 * tables, with the effect functions between them.
 */
#include "character/script_character.h"

#include <cmath>
#include <cstdio>

#include "character/character_package.h"
#include "character/script_character_support.h"
#include "effects/script_effect.h"
#include "model/instance/model_instance.h"
#include "runtime/base/text_builder.h"
#include "script/shells/script_module_registration.h"
#include "script/shells/script_shell.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_event.h"
#include "script/vm/script_object_class.h"

namespace character {

namespace {

// The hooks get the object as void*, and a static_cast from void* adjusts nothing, so the pointer
// has to be stored as a Character* and not as one to a base class.
void AddCharacterReference(void* object) {
    static_cast<Character*>(object)->AddReference();
}

// A removed character is freed by the scene's deferred-delete pass once
// this was its last count.
void ReleaseCharacter(void* object) {
    static_cast<Character*>(object)->ReleaseReference();
}

// A character without a package prints with an empty name between the quotes. The object itself
// must not be null here, unlike in the truth and conversion hooks.
void PrintCharacter(void* object, TextBuilder& out) {
    const auto* c = static_cast<const Character*>(object);
    const TextRef name = c->package != nullptr ? c->package->name.View() : TextRef();
    out.Append(TextRef("character \"")).Append(name).Append(TextRef("\""));
}

// As a condition a character tells whether it is idle, not whether it exists: a busy character and
// a null one both give 0, an idle one gives 1.
void CharacterTruth(ScriptValue* value) {
    const auto* c = static_cast<const Character*>(value->object);
    // Asked before the contents are released and cleared, because afterwards the value no longer
    // leads to the character.
    const bool idle = c != nullptr && c->IsIdle();
    value->ReleaseContents();
    value->Clear();
    value->SetNumber(idle ? 1.0f : 0.0f);
}

// Has to agree with ConvertCharacter: a type accepted here but not handled there would leave the
// value a character.
bool CharacterConverts(int32_t targetType) {
    return targetType == kScriptModelType;
}

// Turns the value in place into the character's model. A null character, or one without a model,
// becomes a model value holding null, so what reads the result must allow for that.
void ConvertCharacter(int32_t targetType, ScriptValue* value) {
    if (targetType != kScriptModelType) return;
    auto* c = static_cast<Character*>(value->object);
    // The model is fetched first, since the steps below take the character out of the value.
    ModelInstance* body = c != nullptr ? c->model : nullptr;
    value->ReleaseContents();
    value->Clear();
    value->SetObject(kScriptModelType, body);
}

// The entries are matched to the record's fields by position, so a hook put in the wrong place may
// still compile when the signatures agree. The null entry leaves one hook out. Registration takes
// the record's address, which is why it is a constant that lives as long as the program.
const ScriptObjectClass kCharacterClass = {
    kScriptCharacterClass, "character",        &AddCharacterReference,
    &ReleaseCharacter,     &PrintCharacter,    nullptr,
    &CharacterTruth,       &CharacterConverts, &ConvertCharacter};

constexpr uint32_t kOptional = kArgOptional;
// The kinds are bits, so one table entry can admit either of two. Driver takes a text or an empty
// value through a single row this way, while Location has a row and a native for each.
constexpr uint32_t kArgTextOrEmpty = kArgText | kArgEmpty;
constexpr uint32_t kArgTextOrNumber = kArgText | kArgNumber;

}  // namespace

// ---------------------------------------------------------------------------
// What the natives share

Character* CharacterArgument(NativeCall* call, int32_t i) {
    // Null stands for an argument left out, one of another type and a character value that holds
    // null; callers cannot tell these apart. Only the upper bound is checked, so the index must
    // not be negative.
    return i < call->argumentCount && call->arguments[i].type == kScriptCharacterClass
               ? static_cast<Character*>(call->arguments[i].object)
               : nullptr;
}

// The result is a view of the argument's own text, good only while the argument keeps that text.
// An absent argument and an empty text look the same here; IsTextArgument tells them apart.
TextRef TextArgument(NativeCall* call, int32_t i) {
    return IsTextArgument(call, i) ? call->arguments[i].text.View() : TextRef();
}

// Nothing is converted: a text such as "5" gives the fallback just as an omitted argument does.
float NumberArgument(NativeCall* call, int32_t i, float otherwise) {
    return IsNumberArgument(call, i) ? call->arguments[i].number : otherwise;
}

// The count is tested before the array is read, so natives may ask about optional arguments that
// the script left out.
bool IsTextArgument(NativeCall* call, int32_t i) {
    return i < call->argumentCount && call->arguments[i].type == kScriptString;
}

bool IsNumberArgument(NativeCall* call, int32_t i) {
    return i < call->argumentCount && call->arguments[i].type == kScriptNumber;
}

// Converting a float outside the integer's range is undefined in C++, so such values are clamped
// before the cast. Values in range lose their fraction toward zero: 2.7 gives 2 and -2.7 gives -2.
int32_t SaturatedInteger(float x) {
    // NaN compares false with both limits and would otherwise reach the cast.
    if (std::isnan(x)) return 0;
    // As a float this limit rounds up to 2147483648. The next lower float is 2147483520, which
    // fits, so whatever passes this test can be cast without overflow.
    if (x >= 2147483647.0f) return INT32_MAX;
    if (x <= -2147483648.0f) return INT32_MIN;
    return int32_t(x);
}

// Puts the name straight after the text; messages with a place for the name inside them go through
// ReportFormat. Without a caller there is nobody to tell and the error is dropped, as in the other
// report helpers.
void Report(NativeCall* call, const char* text, TextRef name) {
    if (call->caller == nullptr) return;
    const String message = String::Concat(TextRef(text), name);
    call->caller->ReportError(message.View());
}

void ReportFormat(NativeCall* call, const char* format, TextRef name) {
    if (call->caller == nullptr) return;
    // The format's one "%s" takes the name.
    TextBuilder text;
    // The text goes through the builder rather than a fixed buffer, so a long name needs no size
    // limit here.
    text.Append(TextRef(format)).ArgText(name);
    call->caller->ReportError(text.Text());
}

void ReportNumber(NativeCall* call, const char* format, int32_t n) {
    if (call->caller == nullptr) return;
    // The format must hold exactly one conversion, for an int. Longer messages are cut to 63
    // characters and the terminator, so the formats have to stay short.
    char text[64];
    snprintf(text, sizeof(text), format, n);
    call->caller->ReportError(TextRef(text));
}

// Takes the index as the natives count it, from 0, and reports it counted from 1: index 0 appears
// in the message as argument 1.
void ReportBadArgument(NativeCall* call, int32_t i) {
    if (call->caller == nullptr) return;
    const String value = call->ArgumentText(i);
    TextBuilder text;
    // The position is filled in before the value, so the order of these two calls has to follow
    // the order of the places in the message.
    text.Append(TextRef(kMsgBadArgument)).ArgInt(i + 1).ArgText(value.View());
    call->caller->ReportError(text.Text());
}

// The call may carry no result to write to; the answer is then dropped, which spares each native
// the check.
void AnswerNumber(NativeCall* call, float x) {
    if (call->result != nullptr) call->result->SetNumber(x);
}

void AnswerBool(NativeCall* call, bool x) {
    if (call->result != nullptr) call->result->SetBool(x);
}

void AnswerText(NativeCall* call, TextRef text) {
    if (call->result != nullptr) call->result->SetString(text);
}

// A null character writes nothing rather than a null object, so the result stays as it was before
// the native answered.
void AnswerCharacter(NativeCall* call, Character* character) {
    if (call->result != nullptr && character != nullptr)
        call->result->SetObject(kScriptCharacterClass, character);
}

// Null is treated as in AnswerCharacter: the result is left alone.
void AnswerEvent(NativeCall* call, script::ScriptEvent* event) {
    if (call->result != nullptr && event != nullptr) call->result->SetObject(kScriptEvent, event);
}

// Searches in scene order and returns the first match, so a later waypoint of the same name is not
// reached. Without a scene the count is 0 and the answer null. Nothing is reported; FindWaypoint
// does that.
const SceneWaypoint* WaypointNamed(Character& character, TextRef name) {
    ModelScene* scene = character.scene;
    const int32_t count = scene != nullptr ? scene->WaypointCount() : 0;
    for (int32_t i = 0; i < count; ++i) {
        const SceneWaypoint* waypoint = scene->Waypoint(i);
        if (waypoint != nullptr && waypoint->name.Equals(name)) return waypoint;
    }
    return nullptr;
}

// Reporting does not end the native: null still comes back and the caller has to test for it.
const SceneWaypoint* FindWaypoint(NativeCall* call, Character& character, TextRef name) {
    const SceneWaypoint* waypoint = WaypointNamed(character, name);
    if (waypoint == nullptr) ReportFormat(call, kMsgMissingWaypoint, name);
    return waypoint;
}

Vector3f EyeLocation(Character& character) {
    Vector3f at = {0.0f, 0.0f, 0.0f};
    // The second call is made only when the first one fails. Its own result is not looked at, so
    // the starting zeros are there to give a defined point if it fails as well.
    if (!character.GetLocation(at, true)) character.GetLocation(at, false);
    return at;
}

// ---------------------------------------------------------------------------
// The table

const NativeFunctionRecord kCharacterFunctionsHead[] = {
    {CharacterId, 0, "CharacterId", {kArgCharacter}},
    {WriteDriver, 'w', "Driver", {kArgCharacter, kArgTextOrEmpty}},
    {SetControl, 0, "SetControl", {kArgCharacter, kArgNumber | kOptional}},
    {WriteArmor, 'w', "Armor", {kArgCharacter, kArgNumber}},
    {ReadHealth, 0, "Health", {kArgCharacter}},
    {WriteHealth, 'w', "Health", {kArgCharacter, kArgNumber}},
    {WriteMaxHealth, 'w', "MaxHealth", {kArgCharacter, kArgNumber}},
    {ReadMaxHealth, 0, "MaxHealth", {kArgCharacter}},
    {WriteHealthRefill, 'w', "HealthRefill", {kArgCharacter, kArgNumber}},
    {ControlCharacter, 0, "ControlCharacter", {}},
    {PlayerExecute, 0, "player_execute", {kArgCharacter, kArgProgram}},
    {WriteLocation, 'w', "Location", {kArgCharacter, kArgText}},
    {HideLocation, 'w', "Location", {kArgCharacter, kArgEmpty}},
    {WritePose, 'w', "Pose", {kArgCharacter, kArgText}},
    {WriteHidePose, 'w', "HidePose", {kArgCharacter, kArgText}},
    {PlayNamed, 0, "Play", {kArgCharacter, kArgText}},
    {PlayClear, 0, "PlayClear", {kArgCharacter, kArgNumber | kOptional}},
    {PlayEvent, 0, "Play", {kArgCharacter, kArgNumber | kOptional}},
    {PlayOnLayer, 0, "Play", {kArgCharacter, kArgNumber, kArgText}},
    {Move, 0, "Move", {kArgCharacter, kArgText}},
    {Move3, 0, "Move3", {kArgCharacter, kArgText}},
    {PlayShoot, 0, "PlayShoot", {kArgCharacter, kArgText}},
    {MoveItems, 0, "MoveItems", {kArgCharacter, kArgText}},
    {SetupItems, 0, "SetupItems", {kArgCharacter, kArgText}},
    {PlayStepSound, 0, "PlayStepSound", {kArgCharacter, kArgText}},
    {SetSoundMixer, 0, "SetSoundMixer", {kArgCharacter, kArgSoundValue, kArgText}},
    {CreateSoundMixer, 0, "CreateSoundMixer", {kArgCharacter, kArgText}},
    {SetSoundMixerLink, 0, "SetSoundMixerLink", {kArgCharacter, kArgText, kArgText}},
    {FindEvent, 0, "FindEvent", {kArgCharacter, kArgText}},
    {PlayDuration, 0, "PlayDuration", {kArgCharacter}},
    {ProjectLink, 'c', "ProjectLink", {kArgCharacter, kArgTextOrNumber, kArgNumber}},
    {FindEventOf, 0, "FindEvent", {kArgText, kArgCharacter, kArgText}},
    {PlayDurationOf, 0, "PlayDuration", {kArgText, kArgCharacter}},
    {ProjectLinkOf, 'c', "ProjectLink", {kArgText, kArgCharacter, kArgTextOrNumber, kArgNumber}},
    {ScriptOf, 0, "script", {kArgCharacter}},
    {ModeName, 0, "mode", {kArgCharacter}},
    {SelectModeNative, 0, "select_mode", {kArgCharacter, kArgText, kArgNumber | kOptional}},
    {WriteAppearMode, 'w', "AppearMode", {kArgCharacter, kArgText}},
    {ResetAppearMode, 'x', "AppearMode", {kArgCharacter}},
    {RestartModeNative, 0, "restart_mode", {kArgCharacter, kArgText}},
    {FlagControl, 0, "flagControl", {kArgCharacter, kArgAny, kArgText}},
    {LinkEnable, 0, "link_enable", {kArgCharacter, kArgText}},
    {LinkReject, 0, "link_reject", {kArgCharacter, kArgText}},
    {LinkHide, 0, "link_hide", {kArgCharacter, kArgText}},
    {ModeEnable, 0, "mode_enable", {kArgCharacter, kArgText}},
    {ModeReject, 0, "mode_reject", {kArgCharacter, kArgText}},
    {EventEnable, 0, "event_enable", {kArgCharacter, kArgText, kArgNumber}},
    {MatchAdmit, 0, "match_admit", {kArgCharacter, kArgArray}},
    {AdmitRegion, 0, "admit_region", {kArgCharacter}},
    {MatchJump, 0, "match_jump", {kArgCharacter, kArgText, kArgText, kArgText}},
    {MatchWallJump, 0, "match_wall_jump", {kArgCharacter, kArgArray}},
    {MatchTurn, 0, "match_turn", {kArgCharacter}},
    {ChargeMelee, 0, "charge_melee", {kArgCharacter, kArgText}},
    {BodyMelee, 0, "body_melee", {kArgCharacter, kArgText, kArgText | kOptional}},
    {ChargeFire, 0, "charge_fire", {kArgCharacter, kArgModelValue | kOptional}},
    {ChargeFireFromLink, 0, "charge_fire", {kArgCharacter, kArgLinkValue}},
    {NotifyDriver, 0, "notify", {kArgCharacter, kArgText}},
    {RagdollKillNative, 0, "ragdoll_kill", {kArgCharacter}},
    {KillNative, 0, "kill", {kArgCharacter}},
    {ActivateGeomMaskNative, 0, "activate_geom_mask", {kArgCharacter, kArgText, kArgNumber}},
    {InsertItem, 0, "insert_item", {kArgCharacter, kArgText}},
    {InsertItemCount, 0, "insert_item", {kArgCharacter, kArgText, kArgNumber}},
    {DropItem, 0, "drop_item", {kArgCharacter, kArgText}},
    {ClearItem, 0, "clear_item", {kArgCharacter, kArgText}},
    {DropBonusModel, 0, "drop_bonus", {kArgCharacter, kArgModelValue}},
    {DropBonuses, 0, "drop_bonus", {kArgCharacter}},
    {ItemCount, 0, "item_count", {kArgCharacter, kArgText}},
    {WeaponsCount, 0, "weapons_count", {kArgCharacter}},
    {ItemOptionCount, 0, "item_option_count", {kArgCharacter, kArgText}},
    {SelectRangeWeapon, 0, "select_range_weapon", {kArgCharacter, kArgText}},
    {ReloadWeapon, 0, "reload_weapon", {kArgCharacter}},
    {AppearActionNative, 0, "appearAction", {kArgCharacter, kArgText}},
    {AdvanceAction, 0, "advanceAction", {kArgCharacter, kArgTextOrEmpty}},
    {DisconnectAction, 0, "disconnectAction", {kArgCharacter}},
    {CommandNative, 0, "command", {kArgCharacter, kArgText}},
    {ClearCommands, 0, "clear_command", {kArgCharacter}},
    {ClearCommand, 0, "clear_command", {kArgCharacter, kArgText}},
    {SetState, 0, "set_state", {kArgCharacter, kArgText, kArgNumber}},
    {HasState, 0, "has_state", {kArgCharacter, kArgText}},
    {ChargeHealth, 0, "charge_health", {kArgCharacter, kArgText}},
};
// Counted from the array itself, so a row can be added or removed without touching a number.
const int32_t kCharacterFunctionsHeadCount =
    int32_t(sizeof(kCharacterFunctionsHead) / sizeof(kCharacterFunctionsHead[0]));

// A script name may stand in several rows, told apart by the letter or the argument kinds:
// VarOption has the same native for 0 and 'w' and another for 'x'. One native may also serve two
// names, as with Faction and Society. Optional kinds come last in each row because arguments go by
// position; GoToPoint thus takes two to four arguments.
const NativeFunctionRecord kCharacterFunctionsTail[] = {
    {WriteBonus, 'w', "Bonus", {kArgCharacter, kArgNumber, kArgText}},
    {VarOption, 0, "VarOption", {kArgCharacter, kArgText, kArgTextOrNumber}},
    {VarOption, 'w', "VarOption", {kArgCharacter, kArgText, kArgTextOrNumber}},
    {ResetVarOption, 'x', "VarOption", {kArgCharacter, kArgText}},
    {WriteInventory, 0, "Inventory", {kArgCharacter, kArgText, kArgText, kArgNumber | kOptional}},
    {ResetInventory, 'x', "Inventory", {kArgCharacter, kArgText, kArgText | kOptional}},
    {SetRelation, 0, "SetRelation", {kArgCharacter, kArgText, kArgNumber}},
    {SetRelationOfId, 0, "SetRelation", {kArgText, kArgText, kArgNumber}},
    {WriteSociety, 'w', "Faction", {kArgCharacter, kArgText}},
    {ResetSociety, 'x', "Faction", {kArgCharacter}},
    {WriteSociety, 'w', "Society", {kArgCharacter, kArgText}},
    {ResetSociety, 'x', "Society", {kArgCharacter}},
    {GoToPoint,
     0,
     "GoToPoint",
     {kArgCharacter, kArgText, kArgText | kOptional, kArgText | kOptional}},
    {GotoConsole,
     0,
     "GotoConsole",
     {kArgCharacter, kArgText, kArgNumber, kArgText, kArgText | kOptional, kArgText | kOptional,
      kArgText | kOptional}},
    {GoalPriority, 0, "GoalPriority", {kArgCharacter, kArgText, kArgNumber}},
    {FirePoint, 0, "FirePoint", {kArgCharacter, kArgText}},
    {SetStatus, 0, "SetStatus", {kArgCharacter, kArgText}},
    {SetStatus, 'w', "Status", {kArgCharacter, kArgText}},
    {SetPerception, 0, "SetPerception", {kArgCharacter, kArgNumber}},
    {SetPerception, 'w', "Perception", {kArgCharacter, kArgNumber}},
    {SetHearRadius, 'w', "SetHearRadius", {kArgCharacter, kArgNumber}},
    {SetBackVision, 'w', "SetBackVision", {kArgCharacter, kArgNumber}},
    {GoalParameter, 0, "GoalParameter", {kArgCharacter, kArgText, kArgText, kArgAny}},
    {ResetGoalParameter, 'x', "GoalParameter", {kArgCharacter, kArgText, kArgText}},
    {DropLimit, 0, "DropLimit", {kArgCharacter, kArgNumber}},
    {IdleAction, 0, "IdleAction", {kArgCharacter, kArgText, kArgNumber | kOptional}},
    {ClearIdleAction, 0, "ClearIdleAction", {kArgCharacter}},
    {DirectionToCharacter, 0, "GetDirection", {kArgCharacter, kArgCharacter}},
    {DirectionToWaypoint, 0, "GetDirection", {kArgCharacter, kArgText}},
    {DistanceToCharacter, 0, "GetDistance", {kArgCharacter, kArgCharacter}},
    {DistanceToWaypoint, 0, "GetDistance", {kArgCharacter, kArgText}},
    {LocationArea, 0, "LocationArea", {kArgCharacter}},
    {WriteTarget, 'w', "Target", {kArgCharacter, kArgText}},
    {ClearTarget, 'w', "Target", {kArgCharacter, kArgEmpty}},
    {AimAtWaypoint, 'w', "Aim", {kArgCharacter, kArgText}},
    {AimAtCharacter, 'w', "Aim", {kArgCharacter, kArgCharacter}},
    {HoldTurn, 'w', "HoldTurn", {kArgCharacter, kArgNumber}},
};
const int32_t kCharacterFunctionsTailCount =
    int32_t(sizeof(kCharacterFunctionsTail) / sizeof(kCharacterFunctionsTail[0]));

// Adds up the same three tables that RegisterCharacterModule hands to the shell; a further table
// has to be added in both places.
int32_t CharacterFunctionCount() {
    return kCharacterFunctionsHeadCount + effects::kScriptEffectFunctionCount +
           kCharacterFunctionsTailCount;
}

// Needs no shell, so the classes can be registered without the functions. It also runs again for
// each shell that RegisterCharacterModule is given.
void RegisterCharacterClasses() {
    RegisterScriptObjectClass(&kCharacterClass);
    effects::RegisterEffectClass();
}

// The classes go in ahead of the functions whose arguments and results use them. Splitting the
// character table in two is what lets the effect functions be registered in the middle.
void RegisterCharacterModule(Shell& shell) {
    RegisterCharacterClasses();
    shell.RegisterFunctions(TextRef(""), kCharacterFunctionsHead, kCharacterFunctionsHeadCount);
    shell.RegisterFunctions(TextRef(""), effects::kScriptEffectFunctions,
                            effects::kScriptEffectFunctionCount);
    shell.RegisterFunctions(TextRef(""), kCharacterFunctionsTail, kCharacterFunctionsTailCount);
}

// Only stores the function under its name; no class or function is registered until that function
// is called with a shell.
void InstallCharacterScriptTypes() {
    SetScriptModuleRegistration(TextRef("RegisterCharacterModule"), &RegisterCharacterModule);
}

}  // namespace character
