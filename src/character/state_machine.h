// The character's state machine: a current mode and a set of active
// states, moved along the package's links. Once per solver call the
// character gathers what it wants (held input, queued commands, requests)
// into a `TransitionContext`, takes the first link whose conditions hold,
// applies it, runs its actions, and repeats until no link fires. A link
// that fires twice in one evaluation, or a 32nd link, trips the loop
// guard: the states are cleared and the queued commands dropped.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "character/state_groups.h"
#include "runtime/base/perf_timer.h"

namespace script {
struct ProgramInstance;
struct ScriptValue;
struct ScriptValueNode;
}  // namespace script

namespace character {

class Character;
class CommandNotify;
struct AppearAction;
struct ControlEntry;
struct LandControl;
struct StateLink;

// The most links one evaluation fires before the loop guard trips.
constexpr int32_t kMaxFiredLinks = 31;

// Bits of the character flags word the state machine owns.
constexpr uint32_t kCharacterExternalControl = 0x1;
constexpr uint32_t kCharacterMeleePhase = 1u << 9;
constexpr uint32_t kCharacterFirePhase = 1u << 10;
constexpr uint32_t kCharacterModeChanged = 1u << 14;
constexpr uint32_t kCharacterModeChanged2 = 1u << 15;

// Event flag bits (the animation state's flags word).
constexpr uint32_t kEventFlagNoLand = 1u << 3;
constexpr uint32_t kEventFlagGround = 1u << 4;
constexpr uint32_t kEventFlagAir = 1u << 5;
constexpr uint32_t kEventFlagAir1 = 1u << 6;

// Bits of a link-id word.
constexpr uint32_t kLinkIdRejected = 1;
constexpr uint32_t kLinkIdHidden = 2;

// Standard states of word 0 the inputs name.
constexpr int32_t kStateFw = 0;
constexpr int32_t kStateBk = 1;
constexpr int32_t kStateLt = 2;
constexpr int32_t kStateRt = 3;
constexpr int32_t kStateMove = 4;
constexpr int32_t kStateFall = 7;
constexpr int32_t kStateLand = 8;
constexpr int32_t kStateJump = 9;
constexpr int32_t kStateJumpA = 10;
constexpr int32_t kStateTurn = 13;
constexpr int32_t kStateAction1 = 20;
constexpr int32_t kStateDie = 31;

// A mode's action flags and action masks the state machine reads.
constexpr uint32_t kModeActionMove = 0x1;
constexpr uint32_t kModeActionJump = 0x2;
constexpr uint32_t kModeActionDie = 0x8;
constexpr uint32_t kModeActionTurn = 0x100;
constexpr uint32_t kActionMaskMelee = 0x2;

// Turn flags the turning step sets.
constexpr uint32_t kTurnWanted = 0x10 | 0x20;
constexpr uint32_t kTurnCommanded = 0x40 | 0x80;

// An attribute with a channel applies from this channel value on.
constexpr float kChannelThreshold = 0.5f;

// Why a link would not be taken (StateLink::Explain).
inline constexpr char kExplainHide[] = "hide";
inline constexpr char kExplainSwitch[] = "switch";
inline constexpr char kExplainSourceMode[] = "source mode";
inline constexpr char kExplainTargetMode[] = "target mode";
inline constexpr char kExplainSourceFilter[] = "source filter";
inline constexpr char kExplainTargetFilter[] = "target filter";
inline constexpr char kExplainNoChanges[] = "no changes";
inline constexpr char kExplainState[] = "state";
inline constexpr char kExplainCommand[] = "command";
inline constexpr char kExplainReject[] = "reject";
inline constexpr char kExplainRejectFlag[] = "reject flag";
inline constexpr char kExplainOk[] = "ok";
inline constexpr char kExplainSwitchFlag[] = "switch flag";

// Built on the stack for one evaluation.
struct TransitionContext {
    int32_t sourceMode = 0;
    StateBits currentStates;
    int32_t targetMode = 0;
    StateBits wantedStates;
    StateBits commandStates;
    StateBits switchFlags;
    const StateLink* firedLinks[kMaxFiredLinks] = {};
    int32_t firedCount = 0;
    uint8_t stop = 0;
    AppearAction* appearAction = nullptr;

    void Clear() { *this = TransitionContext(); }
};

// Runs the actions of the link that fired last, one call at a time while a
// `code` program waits.
class LinkActionRunner {
public:
    // Makes link current; notify, when given, replaces the held one. The
    // held one stays only when it has a name the link's notify action
    // gives, else it is told the notification was not delivered.
    void Start(const StateLink* link, CommandNotify* notify);
    // Runs the actions from the next one; true while a program still waits.
    // A mode action writes the out modes when they are given.
    bool Step(Character& character, int32_t* sourceMode, int32_t* targetMode);
    // Lets go of the program and the notify object, forgets the link.
    void Reset();
    // The notify object goes away.
    void ForgetNotify(const CommandNotify* gone) {
        if (notify == gone) notify = nullptr;
    }

    const StateLink* link = nullptr;
    int32_t nextAction = 0;
    ProgramInstance* program = nullptr;  // counted
    CommandNotify* notify = nullptr;

private:
    void ReleaseProgram();
    void DropNotify(Character* holder);
};

// The use counts of one handler of the current mode.
struct HandlerUse {
    int32_t previous = 0;
    int32_t current = 0;
};

// A flag held while its script value is a non-zero number: the value's
// storage node, counted while the binding holds it.
struct FlagBinding {
    script::ScriptValueNode* node = nullptr;
    int32_t flag = -1;
};

// The character operations the state machine calls that animation control,
// root motion, paths, melee, hit reactions and appear actions provide. A
// character starts with the control hooks (CharacterControlHooks); the
// stand-in (StandInStateMachineHooks) only advances the layers, and tests
// give a character a fake.
class StateMachineHooks {
public:
    virtual ~StateMachineHooks() = default;
    // Before the channels: advances the layers by the layer budget (only
    // layer 0 while the model is frozen) and uses it up; true ends the
    // solver call early.
    virtual bool PreStep(Character& character, double* budget);
    // The path step with the path budget (used up); its answer is the
    // solver call's.
    virtual bool PathStep(Character& /*character*/, double* budget) {
        budget[2] = 0.0;
        return false;
    }
    virtual void PlayAnimation(Character& /*character*/, int32_t /*layer*/, TextRef /*name*/,
                               float /*fade*/) {}
    virtual void SetPose(Character& /*character*/, TextRef /*name*/, bool /*keep*/) {}
    virtual void ChooseMoveClip(Character& /*character*/, const ControlEntry* /*set*/,
                                bool /*keep*/) {}
    virtual void ChooseLanding(Character& /*character*/, const LandControl& /*set*/) {}
    // Stops an active layer at once after its channel entries were fired
    // and rebuilt; nothing for an inactive one.
    virtual void ClearLayer(Character& character, int32_t layer);
    // Fades the layer out over fade seconds (0: at once).
    virtual void StopLayer(Character& character, int32_t layer, float fade);
    virtual void SetRootMotionMode(Character& /*character*/, int32_t /*mode*/) {}
    virtual void UpdateRootMotion(Character& /*character*/) {}
    // The body mass the attributes give, for every physics body.
    virtual void SetBodyMass(Character& /*character*/, float /*mass*/) {}
    // The path request: whether it asks for a jump, and clearing that.
    virtual bool PathWantsJump(Character& /*character*/) { return false; }
    virtual void ClearPathJump(Character& /*character*/) {}
    // The vertical motion value of the fall: above 0 the character is
    // landing.
    virtual float VerticalMotion(Character& /*character*/) { return 0.0f; }
    // The melee phase and the blades.
    virtual void StartBlades(Character& /*character*/) {}
    virtual void EndMeleePhase(Character& /*character*/) {}
    virtual void SetMeleeWeapon(Character& /*character*/, TextRef /*weaponName*/) {}
    // One step of the melee attack while the melee phase is open (with the
    // phase's held melee object when one is set).
    virtual void MeleeStep(Character& /*character*/, double /*step*/) {}
    // Draws the model of the slot an attachment track names; starts a
    // model action at the character.
    virtual void ApplyModelEvent(Character& /*character*/, int32_t /*modelEvent*/) {}
    // The hit reaction of a command that names one.
    virtual void ReactToHit(Character& /*character*/, const float (&/*direction*/)[3],
                            int32_t /*impactClass*/) {}
    // An applied link releases the character from its appear action when
    // the action asks so.
    virtual void ReleaseOnTransition(Character& /*character*/) {}
    // The appear action of an aligned action; null until appear actions
    // exist.
    virtual AppearAction* StartAlignedAction(Character& /*character*/, CommandNotify* /*notify*/,
                                             const void* /*action*/, Character* /*other*/) {
        return nullptr;
    }
};

// The state-form link test: modes, source and target filters, and a change
// of states or modes.
bool StateFormLinkMatches(const Character& character, const TransitionContext& context,
                          const StateLink& link);

// The stand-in: layers advance, everything else does nothing.
StateMachineHooks& StandInStateMachineHooks();

// The process-wide state-machine time: ticks and calls of the outermost
// solver calls.
const PerfTimer& StateMachineTimer();

}  // namespace character
