// The character natives of script options, societies and the AI driver's
// configuration, idle actions, distances, directions and targets.
#include <cmath>

#include "character/character_package.h"
#include "character/script_character_support.h"
#include "character/weapon_state.h"
#include "model/instance/model_instance.h"
#include "script/vm/script_module.h"
#include "script/vm/script_value_node.h"

namespace character {

namespace {

// Each native here reads its arguments from a NativeCall and turns them into a call on a
// character, its driver, its game state or its script module. Argument 0 names the character,
// except in SetRelationOfId, where it is a model id. Natives that configure one character's driver
// go through DriverOf, so a character without an attached driver is left alone. The natives all
// return 0; the queries hand their result over through AnswerNumber or AnswerText, and make no
// answer when an object they need is absent.
constexpr char kSetInventoryProgram[] = "set_inventory";
constexpr float kDefaultIdleWeight = 1.0f;

struct NamedCode {
    const char* name;
    int32_t code;
};

// The go-to goal's modes and paces; any other word is 1.
constexpr NamedCode kGoToModes[] = {{"easy", 2}, {"hard", 3}, {"shooting", 4}, {"patrol", 5}};
constexpr NamedCode kGoToPaces[] = {{"slow", 2}, {"fast", 3}};
constexpr int32_t kDefaultGoToCode = 1;
// The attack modes a status word names.
constexpr NamedCode kAttackModes[] = {{"active", 0}, {"passive", 4}, {"disabled", 2}};

// Walks the table in order and returns the first matching code; the array size is deduced, so a
// table can grow without a count to update. The caller picks the fallback: the go-to words use 1,
// so "hard" gives 3 and an unlisted word gives 1.
template <size_t N>
int32_t CodeOf(const NamedCode (&table)[N], TextRef word, int32_t otherwise) {
    for (const NamedCode& entry : table)
        if (SameText(word, TextRef(entry.name))) return entry.code;
    return otherwise;
}

// The character's driver; null (nothing to do) without one or with a
// detached one.
AiDriver* DriverOf(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    AiDriver* driver = c != nullptr ? c->driver : nullptr;
    return driver != nullptr && !driver->IsDetached() ? driver : nullptr;
}

// Reports an unknown name but still returns the negative index, so callers must test it before
// use. ResetSociety writes -1 as a society, so a negative result passed on could act as a reset.
int32_t SocietyNamed(NativeCall* call, TextRef name) {
    const int32_t society = Rules().FindSociety(name);
    if (society < 0) Report(call, kMsgMissingSociety, name);
    return society;
}

// The variable of the character's script set, then its "set_inventory"
// program run.
void SetScriptOption(NativeCall* call, bool clear) {
    Character* c = CharacterArgument(call, 0);
    ScriptModule* module = c != nullptr ? c->mainModule : nullptr;
    if (module == nullptr) return;
    const TextRef name = TextArgument(call, 1);
    ScriptElementSlot* slot = module->FindVariable(name);
    // A slot without a node counts as missing too. Clearing a variable that is not there is
    // accepted silently, while setting one is reported to the script.
    if (slot == nullptr || slot->node == nullptr) {
        if (!clear) Report(call, kMsgMissing, name);
        return;
    }
    if (clear) {
        // The node stays in the module and just its type becomes empty, so the variable itself is
        // not removed.
        slot->node->SetType(kScriptEmpty);
    } else if (IsNumberArgument(call, 2)) {
        // The type of argument 2 decides how the value is stored: numbers go in as numbers,
        // anything else as text.
        module->SetGlobalNumber(name, NumberArgument(call, 2));
    } else {
        module->SetGlobalString(name, TextArgument(call, 2));
    }
    // Must come after the change, so that the program runs with the new value. The early returns
    // above skip it, since nothing changed there.
    module->RunProgram(TextRef(kSetInventoryProgram));
}

// Writes out just when it returns true, so callers test the result before they read the vector.
bool OtherEye(NativeCall* call, Vector3f& out) {
    Character* other = CharacterArgument(call, 1);
    if (other == nullptr) return false;
    out = EyeLocation(*other);
    return true;
}

// Straight-line distance with height included: (0, 0, 0) to (3, 4, 12) gives the root of 9 + 16 +
// 144, which is 13.
float Distance(const Vector3f& a, const Vector3f& b) {
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The facing vector runs from the eye to the point and is passed on at full length, not
// normalised.
void AimAt(Character& c, const Vector3f& point) {
    const Vector3f eye = EyeLocation(c);
    c.FaceTowards({point.x - eye.x, point.y - eye.y, point.z - eye.z});
}

}  // namespace

int32_t VarOption(NativeCall* call) {
    SetScriptOption(call, false);
    return 0;
}

int32_t ResetVarOption(NativeCall* call) {
    SetScriptOption(call, true);
    return 0;
}

int32_t SetRelation(NativeCall* call) {
    AiDriver* driver = DriverOf(call);
    if (driver == nullptr) return 0;
    const int32_t society = SocietyNamed(call, TextArgument(call, 1));
    if (society >= 0) driver->SetRelation(society, NumberArgument(call, 2));
    return 0;
}

// Every active driver whose character's model has the id.
int32_t SetRelationOfId(NativeCall* call) {
    // The society is looked up before the loop, so a bad name is reported once and no driver is
    // touched.
    const int32_t society = SocietyNamed(call, TextArgument(call, 1));
    if (society < 0) return 0;
    const TextRef id = TextArgument(call, 0);
    RulesLink& rules = Rules();
    // The loop does not stop at the first match, so characters that share a model id all get the
    // relation. No match at all is not reported.
    for (int32_t i = 0; i < rules.ActiveDriverCount(); ++i) {
        AiDriver* driver = rules.ActiveDriver(i);
        Character* c = driver != nullptr ? rules.DriverCharacter(driver) : nullptr;
        if (c != nullptr && c->model != nullptr && c->model->id.Equals(id))
            driver->SetRelation(society, NumberArgument(call, 2));
    }
    return 0;
}

int32_t WriteSociety(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    const int32_t society = SocietyNamed(call, TextArgument(call, 1));
    if (society >= 0 && c->gameState != nullptr) c->gameState->SetSociety(society);
    return 0;
}

int32_t ResetSociety(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    // The value -1 stands for no society.
    if (c != nullptr && c->gameState != nullptr) c->gameState->SetSociety(-1);
    return 0;
}

int32_t GoToPoint(NativeCall* call) {
    AiDriver* driver = DriverOf(call);
    if (driver == nullptr) return 0;
    // Argument 0 can be dereferenced here because DriverOf returns a driver just when that
    // argument gave a character.
    const SceneWaypoint* waypoint =
        WaypointNamed(*CharacterArgument(call, 0), TextArgument(call, 1));
    if (waypoint == nullptr) return 0;
    driver->SetGoTo(waypoint->position, CodeOf(kGoToModes, TextArgument(call, 2), kDefaultGoToCode),
                    CodeOf(kGoToPaces, TextArgument(call, 3), kDefaultGoToCode));
    // Set after the goal is stored; a waypoint that is not found returns earlier and leaves both
    // the old goal and this flag as they were.
    driver->SetFlag(kDriverHasGoal, true);
    return 0;
}

int32_t GotoConsole(NativeCall* call) {
    AiDriver* driver = DriverOf(call);
    if (driver == nullptr) return 0;
    // Arguments 4 to 6 are gathered in order and passed last, after the text, number and text of
    // arguments 1 to 3.
    const TextRef extra[3] = {TextArgument(call, 4), TextArgument(call, 5), TextArgument(call, 6)};
    driver->SetConsole(TextArgument(call, 1), NumberArgument(call, 2), TextArgument(call, 3),
                       extra);
    driver->SetFlag(kDriverHasGoal, true);
    return 0;
}

int32_t GoalPriority(NativeCall* call) {
    if (AiDriver* driver = DriverOf(call))
        driver->SetGoalPriority(TextArgument(call, 1), NumberArgument(call, 2));
    return 0;
}

int32_t FirePoint(NativeCall* call) {
    AiDriver* driver = DriverOf(call);
    if (driver == nullptr) return 0;
    const SceneWaypoint* waypoint =
        WaypointNamed(*CharacterArgument(call, 0), TextArgument(call, 1));
    if (waypoint != nullptr) driver->AddFirePoint(waypoint->position);
    return 0;
}

int32_t SetStatus(NativeCall* call) {
    AiDriver* driver = DriverOf(call);
    if (driver == nullptr) return 0;
    const TextRef word = TextArgument(call, 1);
    // The fallback is -1 because 0 is a real code ("active"); an unknown word can then be told
    // apart and reported without changing the mode.
    const int32_t mode = CodeOf(kAttackModes, word, -1);
    if (mode < 0) {
        Report(call, kMsgBadMode, word);
        return 0;
    }
    driver->SetAttackMode(mode);
    return 0;
}

int32_t SetPerception(NativeCall* call) {
    if (AiDriver* driver = DriverOf(call)) driver->SetPerceptionRange(NumberArgument(call, 1));
    return 0;
}

int32_t SetHearRadius(NativeCall* call) {
    if (AiDriver* driver = DriverOf(call)) driver->SetHearRadius(NumberArgument(call, 1));
    return 0;
}

int32_t SetBackVision(NativeCall* call) {
    if (AiDriver* driver = DriverOf(call)) driver->SetBackVision(NumberArgument(call, 1));
    return 0;
}

namespace {

// The driver's answer has three outcomes: negative reports the goal name, 0 reports the parameter
// name, and a positive one is silent. The value may be null, which is how GoalParameter passes on
// a call without a fourth argument.
void SetGoalParameter(NativeCall* call, const ScriptValue* value) {
    AiDriver* driver = DriverOf(call);
    if (driver == nullptr) return;
    const TextRef goal = TextArgument(call, 1);
    const TextRef parameter = TextArgument(call, 2);
    const int32_t answer = driver->SetGoalParameter(goal, parameter, value);
    if (answer < 0) Report(call, kMsgMissingGoal, goal);
    if (answer == 0) Report(call, kMsgBadParameter, parameter);
}

}  // namespace

int32_t GoalParameter(NativeCall* call) {
    // Index 3 exists from four arguments on, hence the test for more than 3.
    SetGoalParameter(call, call->argumentCount > 3 ? &call->arguments[3] : nullptr);
    return 0;
}

int32_t ResetGoalParameter(NativeCall* call) {
    // Reset passes a real but empty value, which the driver can tell apart from the null of a call
    // without a value. It lives on the stack, so the pointer holds just for the duration of the
    // call.
    const ScriptValue empty;
    SetGoalParameter(call, &empty);
    return 0;
}

int32_t DropLimit(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c != nullptr && c->gameState != nullptr)
        c->gameState->SetDropLimit(SaturatedInteger(NumberArgument(call, 1)));
    return 0;
}

int32_t IdleAction(NativeCall* call) {
    // A call without argument 2 uses the default weight of 1.
    if (Character* c = CharacterArgument(call, 0))
        c->SetIdleAction(TextArgument(call, 1), NumberArgument(call, 2, kDefaultIdleWeight));
    return 0;
}

int32_t ClearIdleAction(NativeCall* call) {
    if (Character* c = CharacterArgument(call, 0)) c->ClearIdleActions();
    return 0;
}

int32_t DirectionToCharacter(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    Vector3f at;
    // The heading is taken towards the other character's eye, the same point that the distance and
    // aim natives use.
    if (c != nullptr && OtherEye(call, at)) AnswerNumber(call, c->HeadingTo(at));
    return 0;
}

int32_t DirectionToWaypoint(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    if (const SceneWaypoint* waypoint = FindWaypoint(call, *c, TextArgument(call, 1)))
        AnswerNumber(call, c->HeadingTo(waypoint->position));
    return 0;
}

int32_t DistanceToCharacter(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    Vector3f at;
    if (c != nullptr && OtherEye(call, at)) AnswerNumber(call, Distance(EyeLocation(*c), at));
    return 0;
}

int32_t DistanceToWaypoint(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    // Measured from the eye, not the feet: with the eye 2 units above a waypoint directly below
    // it, the answer is 2, not 0.
    if (const SceneWaypoint* waypoint = FindWaypoint(call, *c, TextArgument(call, 1)))
        AnswerNumber(call, Distance(EyeLocation(*c), waypoint->position));
    return 0;
}

int32_t LocationArea(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr || c->scene == nullptr) return 0;
    Vector3f at = {0.0f, 0.0f, 0.0f};
    // Without a location there is no area to look up, so the call ends without an answer.
    if (!c->GetLocation(at, false)) return 0;
    const TextRef area = c->scene->AreaAt({at.x, at.y, at.z});
    // An empty area name means that no area was found, and it is not handed to the script as an
    // answer.
    if (area.length > 0) AnswerText(call, area);
    return 0;
}

int32_t WriteTarget(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    if (const SceneWaypoint* waypoint = FindWaypoint(call, *c, TextArgument(call, 1)))
        c->MoveTo(waypoint->position);
    return 0;
}

int32_t ClearTarget(NativeCall* call) {
    if (Character* c = CharacterArgument(call, 0)) c->CancelPath();
    return 0;
}

int32_t AimAtWaypoint(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    if (const SceneWaypoint* waypoint = FindWaypoint(call, *c, TextArgument(call, 1)))
        AimAt(*c, waypoint->position);
    return 0;
}

int32_t AimAtCharacter(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    Vector3f at;
    if (c != nullptr && OtherEye(call, at)) AimAt(*c, at);
    return 0;
}

int32_t HoldTurn(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    // Any value other than 0 sets the flag, negative ones included. Zero clears just this bit, so
    // the other turn flags keep their state.
    if (NumberArgument(call, 1) != 0.0f)
        c->state.turnFlags |= kTurnStartLeft;
    else
        c->state.turnFlags &= ~kTurnStartLeft;
    return 0;
}

}  // namespace character
