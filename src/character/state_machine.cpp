/*
 * Advances a character's state machine by one step. RunTransitions handles finished layers,
 * channel events and scripts, then lets RunLinks fire links until none fits, a link's program has
 * to wait, or the loop guard stops it. Each pass gathers wanted states and commands in a
 * TransitionContext; in the mode form EvaluateLinks takes the first fitting link, changes the
 * context's states and hands the actions to LinkActionRunner. A parked program is finished on a
 * later step before new links are tried. Programs and hooks may remove the character, hence the
 * IsRemoved checks after them.
 */
#include "character/state_machine.h"

#include <cmath>

#include "character/appear_action.h"
#include "character/character.h"
#include "character/character_package.h"
#include "character/rules_link.h"
#include "character/state_compiler.h"
#include "model/instance/model_instance.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_event.h"
#include "script/vm/script_module.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"

namespace character {

namespace {

constexpr float kActionBlendTime = 0.2f;
constexpr int32_t kMoveLayer = 1;
constexpr int32_t kMove3Layer = 3;
constexpr int32_t kShootLayer = 5;
// The layers a restart stops.
constexpr int32_t kRestartLayers[] = {0, 1, 2, 3, 5};
// Goal event sent to the target's driver when a melee attack starts.
constexpr int32_t kGoalEventMeleeStart = 2;

PerfTimer g_stateMachineTimer;

// Word by word, inline: the link search compares a set per link, and most
// sets differ in their first words.
[[gnu::always_inline]] inline bool SameWords(const StateBits& a, const StateBits& b) {
    for (int32_t w = 0; w < kStateWords; ++w)
        if (a.words[w] != b.words[w]) return false;
    return true;
}

// The states equal the group's bits, or one of its alternatives.
[[gnu::always_inline]] inline bool MatchesGroup(const StateBits& states, const StateGroup& group) {
    // With alternatives, bits holds their union, which may be a set that none of them matches, so
    // it is compared only when there are no alternatives.
    if (group.alternatives.count == 0) return SameWords(states, group.bits);
    for (const StateBits& alternative : group.alternatives)
        if (SameWords(states, alternative)) return true;
    return false;
}

// (mask | filter) & states == filter, word by word.
bool MaskedMatch(const StateBits& mask, const StateBits& filter, const StateBits& states) {
    // With mask 0110 and filter 0010, states 1010 pass, since the top bit lies outside both.
    // States 0110 fail, because the masked bit 2 is set but not in the filter.
    for (int32_t w = 0; w < kStateWords; ++w)
        if (((mask.words[w] | filter.words[w]) & states.words[w]) != filter.words[w]) return false;
    return true;
}

// MaskedMatch against the group's bits or one alternative; the matched set
// goes to *matched.
bool MaskedGroupMatch(const StateBits& mask, const StateGroup& group, const StateBits& states,
                      const StateBits** matched) {
    if (group.alternatives.count == 0) {
        *matched = &group.bits;
        return MaskedMatch(mask, group.bits, states);
    }
    for (const StateBits& alternative : group.alternatives) {
        if (!MaskedMatch(mask, alternative, states)) continue;
        *matched = &alternative;
        return true;
    }
    // *matched is left untouched here, so callers may read it only after a true result.
    return false;
}

bool Meets(const StateBits& a, const StateBits& b) {
    for (int32_t w = 0; w < kStateWords; ++w)
        if ((a.words[w] & b.words[w]) != 0) return true;
    return false;
}

// Entered means all of t is wanted and none of it is current; left means all of t is current and
// none of it is wanted. A half-entered set passes neither: with t {3, 4}, current {3} and wanted
// {3, 4}, both tests fail. An empty t passes all three kinds.
bool CommandSetPasses(int32_t kind, const StateBits& t, const TransitionContext& context) {
    switch (kind) {
        case kLinkKindCommand:
            return t.IsSubsetOf(context.commandStates);
        case kLinkKindEntered:
            return !Meets(t, context.currentStates) && t.IsSubsetOf(context.wantedStates);
        case kLinkKindLeft:
            return t.IsSubsetOf(context.currentStates) && !Meets(t, context.wantedStates);
        default:
            return false;
    }
}

bool CommandTest(const StateLink& link, const TransitionContext& context) {
    if (link.target == nullptr) return false;
    const StateGroup& target = *link.target;
    if (target.alternatives.count == 0) return CommandSetPasses(link.kind, target.bits, context);
    for (const StateBits& alternative : target.alternatives)
        if (CommandSetPasses(link.kind, alternative, context)) return true;
    return false;
}

// A flag in either the pending switch flags or the character's steady flags makes the link a
// candidate. EvaluateLinks asks for more: it fires the link only if the flag is among the pending
// ones.
bool SwitchAvailable(const StateLink& link, const TransitionContext& context,
                     const Character& character) {
    return link.switchFlag == -1 || context.switchFlags.Test(link.switchFlag) ||
           character.state.flags.Test(link.switchFlag);
}

bool DriverAttached(const Character& character) {
    return character.driver != nullptr && !character.driver->IsDetached();
}

bool ExternallyControlled(const Character& character) {
    return (character.characterFlags & kCharacterExternalControl) != 0;
}

const StateMode* CurrentModeOf(const Character& character) {
    const CharacterPackage* package = character.package;
    // currentMode can lie outside the package's modes, so callers must handle null before using
    // the mode.
    if (package == nullptr || character.currentMode < 0 ||
        character.currentMode >= package->modes.count)
        return nullptr;
    return &package->modes[character.currentMode];
}

StateBits WordZero(int32_t bit) {
    StateBits set;
    set.Set(bit);
    return set;
}

// The fractional phase a slot plays at time.
float SlotPhase(const ClipSlot& slot, double time) {
    const double length = double(slot.end) - slot.start;
    // A slot of zero or negative length stays at its start. For a slot from 2 to 4 at time 2.5, u
    // is 0.25, or 0.75 when reversed; with phases 0 to 2 the reversed slot is at 1.5, which gives
    // a fraction of 0.5.
    double u = length > 0.0 ? (time - slot.start) / length : 0.0;
    // Written as a negated comparison so that a NaN also becomes 0.
    if (!(u >= 0.0)) u = 0.0;
    if (u > 1.0) u = 1.0;
    if (slot.reverse) u = 1.0 - u;
    const double phase = slot.phaseStart + u * (double(slot.phaseEnd) - slot.phaseStart);
    // Whole cycles are dropped, so a phase of exactly 1 reads as 0, the start of the next cycle.
    const double fraction = phase - std::floor(phase);
    return std::isfinite(fraction) ? float(fraction) : 0.0f;
}

// 1 when a range event of key channel spans the slot's phase, else 0.
float RangeValue(const CharacterPackage& package, const ClipSlot* slot, double time,
                 int32_t channel) {
    if (slot == nullptr || slot->clip < 0 || slot->clip >= package.animations.count) return 0.0f;
    const float phase = SlotPhase(*slot, time);
    for (const int32_t index : package.animations[slot->clip].rangeEvents) {
        if (index < 0 || index >= package.rangeEvents.count) continue;
        const RangeEvent& range = package.rangeEvents[index];
        if (range.index != channel) continue;
        // The times are read in pairs of start and end, both inclusive: 0.2, 0.4 covers a phase of
        // 0.3. An odd time left at the end has no partner and is ignored.
        for (int32_t k = 0; k + 1 < range.times.count; k += 2)
            if (range.times[k] <= phase && phase <= range.times[k + 1]) return 1.0f;
    }
    return 0.0f;
}

// A variable the program itself declares wins over the module's global of the same name. Values
// that are neither number nor string are skipped.
void SetVariable(ProgramInstance& program, ScriptModule& module, TextRef name,
                 const ScriptValue& value) {
    ScriptElementSlot* slot = program.FindVariable(name);
    if (value.type == kScriptNumber) {
        if (slot != nullptr)
            program.SetNumber(slot, value.number);
        else
            module.SetGlobalNumber(name, value.number);
    } else if (value.type == kScriptString) {
        if (slot != nullptr)
            program.SetString(slot, value.text.View());
        else
            module.SetGlobalString(name, value.text.View());
    }
}

}  // namespace

const PerfTimer& StateMachineTimer() {
    return g_stateMachineTimer;
}

// ---------------------------------------------------------------------------
// Stand-in hooks

bool StateMachineHooks::PreStep(Character& character, double* budget) {
    // Takes the whole of budget[0] and leaves 0, so the same time cannot be spent again further on
    // in the step.
    const double step = budget[0];
    budget[0] = 0.0;
    const bool frozen = character.model != nullptr && (character.model->flags & kModelFrozen) != 0;
    for (int32_t i = 0; i < kCharacterLayers; ++i) {
        // A frozen model still advances layer 0; the other layers stand still.
        if (frozen && i > 0) break;
        if (step > 0.0) character.anim.Layer(i).AdvanceUnlessPaused(step);
    }
    // False lets RunTransitions carry on; true would end its step at once.
    return false;
}

void StateMachineHooks::ClearLayer(Character& character, int32_t layer) {
    ClipSequencePlayer& player = character.anim.Layer(layer);
    if ((player.State() & kPlayerActive) == 0) return;
    baseArray<SequenceEvent>& entries = player.Sequence().events;
    if (entries.count > 0) {
        // Events are fired and the channel flags refreshed while the entries still exist; clearing
        // them first would leave neither call anything of this sequence to work on.
        character.FireChannelEvents(layer);
        // The flags are set again from the clock after firing: at clock 1.2 an entry at 1.5 is
        // ahead and one at 1.0 has passed.
        for (SequenceEvent& entry : entries)
            entry.flags = double(entry.time) >= player.Clock() ? kEventAhead : kEventPassed;
        character.RefreshChannelFlags(layer);
        entries.clear();
    }
    player.Stop();
}

void StateMachineHooks::StopLayer(Character& character, int32_t layer, float fade) {
    ClipSequencePlayer& player = character.anim.Layer(layer);
    if (fade > 0.0f)
        player.FadeOut(fade);
    else
        player.Stop();
}

StateMachineHooks& StandInStateMachineHooks() {
    // One object serves all callers, so anything stored in it would be shared between characters.
    static StateMachineHooks standIn;
    return standIn;
}

// ---------------------------------------------------------------------------
// Solver call

bool Character::RunTransitions(double* budget) {
    // When the hook answers true nothing below runs: budget[1] is not used up, the switch flags
    // stay set and PathStep is not called.
    if (hooks->PreStep(*this, budget)) return true;
    // Each return below this point has to stop the timer first. It is stopped before PathStep, so
    // path work is not counted.
    g_stateMachineTimer.Start();
    for (int32_t i = 0; i < kCharacterLayers; ++i) {
        ClipSequencePlayer& layer = anim.Layer(i);
        // The waiter is signalled before the reference is given up, and the cleared pointer keeps
        // a layer that stays at its end from signalling again next step.
        if (layer.IsAtEnd() && channelEvents[i] != nullptr) {
            channelEvents[i]->Signal();
            channelEvents[i]->Release();
            channelEvents[i] = nullptr;
        }
        if (layer.IsPlaying())
            FireChannelEvents(i);
        else
            hooks->ClearLayer(*this, i);
    }
    // An attribute can hang on a range event, whose weight changes with the clip's phase even when
    // states and flags do not, so the attributes are worked out anew each step.
    if (package != nullptr && package->rangeEvents.count > 0) ApplyModeAttributes();
    for (ScriptModule* module : modules)
        if (module != nullptr) module->RunInstances();
    // The scripts just run may have removed the character. budget[1] counts as spent either way.
    if (!IsRemoved()) UpdateAttack(budget[1]);
    budget[1] = 0.0;
    if (package != nullptr && package->stateLinks.count > 0) {
        // Cleared so that only mode changes made during the evaluation are seen as new. A mode the
        // scripts have merely selected is not lost, because pendingMode still holds it.
        characterFlags &= ~(kCharacterModeChanged | kCharacterModeChanged2);
        TransitionContext context;
        context.switchFlags = state.switchFlags;
        context.appearAction = appearAction;
        const bool settled = RunLinks(context);
        if (IsRemoved()) {
            g_stateMachineTimer.Stop();
            return false;
        }
        // Settled means that RunLinks stopped because no further link fired. A waiting program, a
        // removed character or the loop guard gives false, and the release and the blade start are
        // put off.
        if (settled) {
            if (appearAction != nullptr) hooks->ReleaseOnTransition(*this);
            if (state.attackStart != 0) {
                hooks->StartBlades(*this);
                state.attackStart = 0;
            }
        }
        // Switch flags last for one step: those no link has used are dropped here, and the second
        // reset below covers packages without links.
        state.switchFlags = StateBits();
        ExpireCommands();
    }
    g_stateMachineTimer.Stop();
    state.switchFlags = StateBits();
    return hooks->PathStep(*this, budget);
}

bool Character::RunLinks(TransitionContext& context) {
    if (package == nullptr || package->stateLinks.count == 0) return false;
    const bool modeForm = package->stateTableForm == kModeForm;
    context.currentStates = state.currentStates;
    context.sourceMode = currentMode;
    context.targetMode = currentMode;
    // An idle runner goes straight into the body. Otherwise Step first works on the current link:
    // true means its program still waits and ends the loop, false means the link is done and the
    // next one may be looked for.
    while (state.runner.link == nullptr ||
           !state.runner.Step(*this, &context.sourceMode, &context.targetMode)) {
        context.wantedStates = StateBits();
        context.commandStates = StateBits();
        if (appearAction == nullptr && state.pendingMode != -1) {
            context.targetMode = state.pendingMode;
            // For a dead character the pending mode stays set as well as being the target; it is
            // cleared once a link has fired.
            if (!IsDead()) {
                const int32_t target = context.targetMode;
                // Mode 3 is tested with bit 1 << 3. The range test keeps the shift valid, so modes
                // from 32 up cannot be rejected. A rejected mode turns the target back to the
                // current mode and raises the changed flag.
                if (target >= 0 && target < 32 && (state.rejectedModes & (1u << target)) != 0) {
                    context.targetMode = context.sourceMode;
                    state.pendingMode = context.sourceMode;
                    characterFlags |= kCharacterModeChanged;
                } else {
                    state.pendingMode = -1;
                }
            }
        }
        // The driver fills its part before the flag update, which then adds to the freshly cleared
        // sets. Under external control the input and path states come from UpdateLinkFlags
        // instead.
        if (DriverAttached(*this) && !ExternallyControlled(*this))
            driver->FillContext(*this, context, modeForm);
        if (modeForm)
            UpdateLinkFlags(context);
        else
            UpdateStateFormFlags(context);
        const bool fired = modeForm ? EvaluateLinks(context) : TestCustomLink(context);
        if (!fired) return true;
        if (IsRemoved()) break;
        // The context holds the working copy of the states. It is stored only after a link has
        // fired, so programs run by that link's first actions still see the old
        // state.currentStates.
        state.currentStates = context.currentStates;
        state.pendingMode = -1;
        // A mode action has left its mode in sourceMode. It is entered here, after the states are
        // stored, so that the attributes below are taken from the new mode with the new states.
        if (context.sourceMode != currentMode) EnterMode(context.sourceMode, false);
        ApplyModeAttributes();
        if (context.stop != 0) break;
    }
    return false;
}

// The order of the package's links is their priority, and the first fit wins. Reject flags are not
// looked at here: EvaluateLinks tests them on the winner alone, so a rejected link blocks those
// after it, while a hidden one is skipped and lets them have their turn.
const StateLink* Character::FindFirstLink(const TransitionContext& context) const {
    if (package == nullptr) return nullptr;
    for (const StateLink& link : package->stateLinks) {
        if (link.source == nullptr || !MatchesGroup(context.currentStates, *link.source)) continue;
        if (!CommandTest(link, context)) continue;
        if (!SwitchAvailable(link, context, *this)) continue;
        if (link.id != -1 && LinkIdHas(link.id, kLinkIdHidden)) continue;
        return &link;
    }
    return nullptr;
}

bool Character::EvaluateLinks(TransitionContext& context) {
    // With the wanted states reached and no command waiting there is nothing to move to, which
    // saves the search through the links.
    if (context.currentStates == context.wantedStates && context.commandStates.IsEmpty())
        return false;
    const StateLink* link = FindFirstLink(context);
    if (link == nullptr) return false;
    if (Meets(link->rejectFlags, state.flags)) return false;
    // Stricter than SwitchAvailable: a flag found only in state.flags got the link chosen but does
    // not fire it.
    if (link->switchFlag != -1 && !context.switchFlags.Test(link->switchFlag)) return false;
    if (link->id != -1 && LinkIdHas(link->id, kLinkIdRejected)) return false;

    CommandNotify* notify = nullptr;
    if (link->kind == kLinkKindCommand && link->target != nullptr) {
        // The queued command that fired it: for a choice of sets, the first
        // set the command states hold.
        const StateGroup& target = *link->target;
        const StateBits* wanted = &target.bits;
        if (target.alternatives.count > 0) {
            wanted = nullptr;
            for (const StateBits& alternative : target.alternatives) {
                if (!alternative.IsSubsetOf(context.commandStates)) continue;
                wanted = &alternative;
                break;
            }
        }
        int32_t at = -1;
        // Takes the first entry whose group has exactly the wanted set. There may be none, for
        // instance when UpdateLinkFlags set kStateJump itself for a path; the link then fires
        // without taking a command or a notify.
        for (int32_t i = 0; wanted != nullptr && i < state.commands.count && at < 0; ++i)
            if (state.commands[i].group != nullptr && state.commands[i].group->bits == *wanted)
                at = i;
        if (at >= 0) {
            // Copied by value, because RemoveAt takes the entry out of the array while its fields
            // are still needed.
            const CommandEntry entry = state.commands[at];
            if (entry.token != nullptr &&
                (context.appearAction == nullptr || context.appearAction->action != entry.token)) {
                // Not this evaluation's: it waits again at the end.
                state.commands.RemoveAt(at);
                if (CommandEntry* back = state.commands.Append()) *back = entry;
                return false;
            }
            state.commands.RemoveAt(at);
            notify = entry.notify;
            if (notify != nullptr) {
                // The notify is marked as taken and has no holder for now. This character becomes
                // its holder again below if the runner keeps it.
                notify->bits |= kNotifyTaken;
                notify->holder = nullptr;
            }
        }
    }

    // The count test also keeps firedLinks from being written past its end. A link that has
    // already fired in this evaluation would go round in a circle, for example A to B and back to
    // A, so meeting one again stops it.
    bool again = context.firedCount >= kMaxFiredLinks;
    for (int32_t i = 0; i < context.firedCount && !again; ++i)
        if (context.firedLinks[i] == link) again = true;
    if (again) {
        // The loop guard.
        context.stop = 1;
        // The states are emptied in the context, and the true result makes RunLinks store them
        // before it sees stop and leaves.
        context.currentStates = StateBits();
        DropAllCommands();
        if (notify != nullptr) notify->bits |= kNotifyUndelivered;
        return true;
    }
    context.firedLinks[context.firedCount++] = link;

    if (link->replaceGroup != nullptr) {
        context.currentStates = link->replaceGroup->bits;
    } else {
        // Adding comes before removing, so a bit in both groups ends up clear: states 0011 with
        // 0100 added and 0101 removed become 0010.
        if (link->addGroup != nullptr) context.currentStates.Union(link->addGroup->bits);
        if (link->removeGroup != nullptr) context.currentStates.Remove(link->removeGroup->bits);
    }
    // The flag is used up, so a second link waiting for the same switch cannot fire in the same
    // evaluation.
    if (link->switchFlag != -1) context.switchFlags.Clear(link->switchFlag);

    if (const StateGroup* accepted = link->acceptedState) {
        const StateMode* mode = CurrentModeOf(*this);
        if (accepted->bits.Test(kStateAction1) && mode != nullptr &&
            (mode->action1Mask & kActionMaskMelee) != 0 && ExternallyControlled(*this)) {
            // The target is acquired first so that the goal event reaches the driver of the
            // character just chosen.
            AcquireTarget(true);
            if (targetCharacter != nullptr && targetCharacter->driver != nullptr)
                targetCharacter->driver->SendGoalEvent(kGoalEventMeleeStart);
        }
        if (accepted->bits.Test(kStateJump)) hooks->ClearPathJump(*this);
    }

    state.runner.Start(link, notify);
    // Start drops a notify the link does not deliver, so the holder is set only when the runner
    // still has it.
    if (notify != nullptr && state.runner.notify == notify) notify->holder = this;
    // The first actions run at once, within the same evaluation. If a program has to wait, the
    // loop in RunLinks finds it through its own Step and ends.
    state.runner.Step(*this, &context.sourceMode, &context.targetMode);
    if (DriverAttached(*this) && !ExternallyControlled(*this)) driver->OnStateLink(link, TextRef());
    return true;
}

void Character::UpdateLinkFlags(TransitionContext& context) {
    const StateMode* mode = CurrentModeOf(*this);
    if (package == nullptr || mode == nullptr) return;
    // 1. Held bindings.
    for (int32_t i = 0; i < state.heldBindings.count && i < package->inputBindings.count; ++i) {
        if (state.heldBindings[i] == 0) continue;
        const StateGroup* group =
            package->FindGroup(currentMode, package->inputBindings[i].command.View());
        // The same command name can belong to different groups in different modes. A held binding
        // without a group in the current mode wants nothing.
        if (group != nullptr) context.wantedStates.Union(group->bits);
    }
    // 2. Paths and input motion of a controlled character.
    if (ExternallyControlled(*this)) {
        if (path.valid != 0 && path.arrived == 0 && hooks->PathWantsJump(*this))
            context.commandStates.Set(kStateJump);
        const bool moveMode = (mode->actionFlags & kModeActionMove) != 0;
        Vector3f move = {0.0f, 0.0f, 0.0f};
        // Path movement comes before input. In a move mode both want the single move state;
        // otherwise a path wants forward, while input picks states by sign: a move of x 1 and z 1
        // wants both kStateFw and kStateLt.
        if (GetPathMove(move)) {
            context.wantedStates.Set(moveMode ? kStateMove : kStateFw);
        } else if (GetInputMotion(move)) {
            if (moveMode) {
                context.wantedStates.Set(kStateMove);
            } else {
                if (move.z > 0.0f) context.wantedStates.Set(kStateFw);
                if (move.z < 0.0f) context.wantedStates.Set(kStateBk);
                if (move.x > 0.0f) context.wantedStates.Set(kStateLt);
                if (move.x < 0.0f) context.wantedStates.Set(kStateRt);
            }
        }
    }
    // 3. Turning.
    if ((mode->actionFlags & kModeActionTurn) != 0) {
        if ((state.turnFlags & kTurnWanted) != 0) context.wantedStates.Set(kStateTurn);
        if ((state.turnFlags & kTurnCommanded) != 0) context.commandStates.Set(kStateTurn);
    }
    // 4. Jumps and deaths the mode does not have.
    if ((mode->actionFlags & kModeActionJump) == 0) DropCommand(WordZero(kStateJump));
    if ((mode->actionFlags & kModeActionDie) == 0)
        DropCommand(WordZero(kStateDie));
    else if (IsDead())
        context.commandStates.Set(kStateDie);
    // 5. Falling and landing.
    if ((package->dynamics.flags & kDynamicsAlignFloor) != 0 &&
        (animState.flags & kEventFlagNoLand) == 0)
        context.wantedStates.Set(hooks->VerticalMotion(*this) > 0.0f ? kStateLand : kStateFall);
    // 6. Queued commands.
    for (int32_t i = 0; i < state.commands.count; ++i) {
        const CommandEntry& entry = state.commands[i];
        // The states of all entries are merged, so a link may need bits from several queued
        // commands. The extra states count as wanted even for an entry without a group.
        if (entry.group != nullptr) context.commandStates.Union(entry.group->bits);
        context.wantedStates.Union(entry.extraStates);
    }
    // 7. Forced states.
    context.wantedStates.Union(state.forcedStates);
}

// Input comes first and the path is the fallback. Speed covers all three axes and is given even
// without a model; heading stays 0 unless both the facing and the move have a usable horizontal
// part.
void Character::GetMoveDirection(float& heading, float& speed) {
    heading = 0.0f;
    speed = 0.0f;
    Vector3f move = {0.0f, 0.0f, 0.0f};
    if (!GetInputDirection(move) && !GetPathMove(move)) return;
    speed = std::sqrt(move.x * move.x + move.y * move.y + move.z * move.z);
    if (model == nullptr) return;
    const Transform3d* root = model->JointTransform(0);
    if (root == nullptr) return;
    const double fx = root->axes.axisZ.x;
    const double fz = root->axes.axisZ.z;
    const double facing = fx * fx + fz * fz;
    const double moving = double(move.x) * move.x + double(move.z) * move.z;
    // These are squared lengths, so anything up to 0.1 long is too short to give an angle. The
    // negated form turns a NaN away too.
    if (!(facing > 0.01) || !(moving > 0.01)) return;
    // Signed angle about the up axis from the facing to the move.
    const double cross = fz * move.x - fx * move.z;
    const double dot = fx * move.x + fz * move.z;
    // Facing along z and moving along x gives a cross of 1 and a dot of 0, so a heading of a
    // quarter turn, positive towards x.
    heading = float(std::atan2(cross, dot));
}

// ---------------------------------------------------------------------------
// Attributes and flags

float Character::ChannelWeight(int32_t channel) const {
    if (package == nullptr) return 0.0f;
    float r = 0.0f;
    float a = 0.0f;
    bool any = false;
    // Layers are blended from 4 down to 0, each lower one filling only what the higher ones leave
    // open. If layer 4 has value 1 at weight 0.5 and the next has value 0 at weight 1, the result
    // is 0.5 and coverage reaches 1, which ends the loop. The shoot layer, 5, is not part of it.
    for (int32_t i = 4; i >= 0; --i) {
        const ClipSequencePlayer& layer = anim.Layer(i);
        if ((layer.State() & kPlayerActive) == 0) continue;
        const float w = layer.WeightNow();
        // A weight that is not a number counts as none.
        if (!(w > 0.0f)) continue;
        const double time = layer.Clock();
        float v = RangeValue(*package, layer.SlotA(), time, channel);
        // During a crossfade both slots count: a value of 1 in slot A and 0 in slot B at blend
        // 0.25 gives 0.75.
        if (layer.SlotB() != nullptr) {
            const float f = float(layer.Blend());
            v = v * (1.0f - f) + RangeValue(*package, layer.SlotB(), time, channel) * f;
        }
        if (!any) {
            r = v;
            a = w;
            any = true;
        } else {
            const float next = a + w * (1.0f - a);
            r = v * (1.0f - a / next) + r * a / next;
            a = next;
        }
        if (a >= 1.0f) break;
    }
    return std::isfinite(r) ? r : 0.0f;
}

// Starts from the defaults of package and mode, then goes through the attributes in order.
// Movement bits add up, while for the other values the last matching attribute wins. The result
// depends on states, flags and clip phases, so it has to run again after any of them changes.
void Character::ApplyModeAttributes() {
    const StateMode* mode = CurrentModeOf(*this);
    if (package == nullptr || mode == nullptr) return;
    const bool modeForm = package->stateTableForm == kModeForm;
    state.movementBits = 0;
    state.airSpeed = package->dynamics.airSpeed;
    state.bodyMass = package->dynamics.bodyMass;
    state.blockType = 0;
    state.comboMode = 0;
    state.storeIndex = -1;
    state.viewSetup = mode->viewSetup;
    state.hitAdmission[0] = mode->admitLightTime;
    state.hitAdmission[1] = mode->admitMiddleTime;
    state.hitAdmission[2] = mode->admitLightCount;
    state.hitAdmission[3] = mode->admitMiddleCount;
    // Called once the mode's four values are in place, so the driver works on them and not on
    // those of the previous pass.
    if (driver != nullptr) driver->HitAdmission(state.hitAdmission);
    // A count that differs means the uses belong to another mode's handlers. They start again from
    // zero, or stay empty when memory runs out, and the loops below are bounded by what is there.
    if (state.handlerUses.count != mode->handlers.count) {
        state.handlerUses.clear();
        if (mode->handlers.count > 0 && state.handlerUses.Grow(mode->handlers.count) >= 0)
            for (HandlerUse& use : state.handlerUses) use = HandlerUse();
    }
    for (HandlerUse& use : state.handlerUses) {
        // The last pass is kept so that the end of this method can tell which handlers have just
        // begun or ended.
        use.previous = use.current;
        use.current = 0;
    }
    const StateBits& states = state.currentStates;
    for (const StateAttribute& attribute : mode->attributes) {
        if (attribute.filter == nullptr) continue;
        bool matches = false;
        if (modeForm) {
            matches = MatchesGroup(states, *attribute.filter);
        } else {
            const StateBits* matched = nullptr;
            matches = MaskedGroupMatch(attribute.mask, *attribute.filter, states, &matched);
        }
        if (!matches || Meets(attribute.rejectFlags, state.flags)) continue;
        // A channel of -1 sets no condition. The negated comparison makes a weight that is not a
        // number fail.
        if (attribute.channel != -1 && !(ChannelWeight(attribute.channel) >= kChannelThreshold))
            continue;
        state.movementBits |= attribute.movement;
        // Each field has a value that means no opinion: a type other than number, 0, -1 or null.
        // Such a field leaves the earlier result alone, so an attribute cannot set blockType back
        // to 0.
        if (attribute.airSpeed.type == kScriptNumber) state.airSpeed = attribute.airSpeed.number;
        if (attribute.bodyMass.type == kScriptNumber) state.bodyMass = attribute.bodyMass.number;
        if (attribute.blockType != 0) state.blockType = attribute.blockType;
        if (attribute.comboMode != 0) state.comboMode = attribute.comboMode;
        if (attribute.store != -1) state.storeIndex = attribute.store;
        if (attribute.viewSetup != nullptr) state.viewSetup = attribute.viewSetup;
        if (attribute.handler >= 0 && attribute.handler < state.handlerUses.count)
            ++state.handlerUses[attribute.handler].current;
    }
    hooks->SetBodyMass(*this, state.bodyMass);
    for (int32_t h = 0; h < state.handlerUses.count && h < mode->handlers.count; ++h) {
        const HandlerUse use = state.handlerUses[h];
        // Handlers run on edges only. Going from 0 to 2 matching attributes runs the program with
        // active 1, from 2 to 1 runs nothing, and from 1 to 0 runs it with active 0.
        if ((use.previous == 0) == (use.current == 0)) continue;
        if (mainModule == nullptr) continue;
        const TextRef name = mode->handlers[h].name.View();
        if (!mainModule->HasProgram(name)) continue;
        mainModule->SetGlobalNumber(TextRef("active"), use.current != 0 ? 1.0f : 0.0f);
        mainModule->RunProgram(name);
        // The handler's program may have removed the character, so the remaining handlers are not
        // run.
        if (IsRemoved()) return;
    }
}

bool Character::RecomputeFlags() {
    // Built from scratch each time, so a flag falls as soon as its bound script value returns to
    // 0, unless the channel flags also hold it.
    StateBits flags = state.channelFlags;
    for (const FlagBinding& binding : state.flagBindings)
        if (binding.node != nullptr && binding.node->type == kScriptNumber &&
            binding.node->number != 0.0f)
            flags.Set(binding.flag);
    const bool changed = flags != state.flags;
    state.flags = flags;
    // Attributes can be rejected by flags, so they are worked out again before the movement bits
    // are read below.
    if (changed) ApplyModeAttributes();
    if (package != nullptr && package->stateTableForm == kModeForm) {
        if ((state.movementBits & kMoveGravity) != 0)
            animState.flags &= ~kEventFlagGround;
        else
            animState.flags |= kEventFlagGround;
    }
    return changed;
}

// ---------------------------------------------------------------------------
// Modes

void Character::EnterMode(int32_t mode, bool force) {
    const int32_t modeCount = package != nullptr ? package->modes.count : 0;
    if (mode < 0) return;
    // Cleared even when the character is already in that mode, since the request is then
    // fulfilled.
    state.pendingMode = -1;
    if (!force && mode == currentMode) return;
    currentMode = mode;
    // The uses are set to zero for the new mode, so the next ApplyModeAttributes sees each
    // matching handler as newly begun and runs it.
    state.handlerUses.clear();
    if (mode < modeCount && package->modes[mode].handlers.count > 0 &&
        state.handlerUses.Grow(package->modes[mode].handlers.count) >= 0)
        for (HandlerUse& use : state.handlerUses) use = HandlerUse();
    OnModeChanged(mode);
}

void Character::SelectMode(int32_t mode, bool atOnce) {
    // A mode the package lacks is never entered, now or later.
    if (package == nullptr || mode < 0 || mode >= package->modes.count) return;
    // Without atOnce the mode merely waits: RunLinks offers it as the target mode.
    state.pendingMode = mode;
    if (atOnce) {
        state.pendingMode = -1;
        EnterMode(mode, false);
    }
    // Raised in both cases. When a link's program has made the call, the runner sees the flag
    // after the run and passes the mode on.
    characterFlags |= kCharacterModeChanged;
}

void Character::RestartMode(int32_t appearEntry) {
    if (package == nullptr || appearEntry < 0 || appearEntry >= package->appearEntries.count)
        return;
    state.currentStates = StateBits();
    state.pendingMode = -1;
    // The character goes back to mode 0 first. The appear entry's replace group may then name
    // another mode by its key.
    if (currentMode != 0) EnterMode(0, false);
    state.groundAlignment = 1;
    state.noAlignment = 0;
    state.storeIndex = appearEntry;
    // The layers are stopped without a fade before the appear link starts, so the animations its
    // actions play are not cut off again.
    for (const int32_t layer : kRestartLayers) hooks->StopLayer(*this, layer, 0.0f);
    const AppearEntry& entry = package->appearEntries[appearEntry];
    const StateGroup* replace = entry.link.replaceGroup;
    // A group with alternatives names no single set to start in, so the states then stay empty and
    // the mode stays 0. A negative key means the group belongs to no mode.
    if (replace != nullptr && replace->alternatives.count == 0) {
        if (replace->key >= 0) EnterMode(replace->key, false);
        state.currentStates = replace->bits;
    }
    OnModeRestarted();
    state.runner.Start(&entry.link, nullptr);
    // These locals take the mode the runner reports and are not read again. A mode action also
    // sets pendingMode, from which RunLinks can later pick it up.
    int32_t source = currentMode;
    int32_t target = currentMode;
    state.runner.Step(*this, &source, &target);
    ApplyModeAttributes();
}

bool Character::LinkIdHas(int32_t id, uint32_t bit) const {
    return id >= 0 && id < state.linkIdWords.count && (state.linkIdWords[id] & bit) != 0;
}

bool Character::IsDead() const {
    // Health of exactly 0 still counts as alive, and so does a character without a game state.
    return gameState != nullptr && gameState->Health() < 0.0f;
}

// ---------------------------------------------------------------------------
// The action runner

void LinkActionRunner::ReleaseProgram() {
    if (program == nullptr) return;
    ProgramInstance* held = program;
    // Cleared before Release, so anything that reaches this runner meanwhile finds no program to
    // release a second time.
    program = nullptr;
    held->Release();
}

void LinkActionRunner::DropNotify(Character* holder) {
    if (notify == nullptr) return;
    notify->bits |= kNotifyUndelivered;
    // The holder is cleared only if it is the one given, so another character's claim on the
    // notify is left in place.
    if (notify->holder == holder) notify->holder = nullptr;
    notify = nullptr;
}

void LinkActionRunner::Start(const StateLink* next, CommandNotify* given) {
    Character* holder = notify != nullptr ? notify->holder : nullptr;
    if (given != nullptr && given != notify) {
        // The runner carries one notify, so a new one pushes out the old, which is marked as
        // undelivered.
        DropNotify(holder);
        notify = given;
    }
    // A notify is kept only if the new link has a kLinkNotify action with its name. This also
    // tests one carried over from the link before, which is dropped when the new link cannot
    // deliver it.
    if (notify != nullptr) {
        bool delivered = false;
        if (!notify->name.IsEmpty() && next != nullptr)
            for (const LinkAction& action : next->actions)
                if (action.kind == kLinkNotify && action.text.Equals(notify->name.View()))
                    delivered = true;
        if (!delivered) DropNotify(notify->holder);
    }
    link = next;
    nextAction = 0;
    // A program still held belongs to the link before. Left in place, the next Step would resume
    // it and count it as an action of the new link.
    ReleaseProgram();
}

// Unlike DropNotify, this lets the notify go without marking it as undelivered.
void LinkActionRunner::Reset() {
    ReleaseProgram();
    if (notify != nullptr && notify->holder != nullptr) notify->holder = nullptr;
    notify = nullptr;
    link = nullptr;
    nextAction = 0;
}

// True means that a program is unfinished and Step must be called again; false means that the link
// is done or there was none. The mode pointers carry mode changes to the caller, which then has to
// enter the mode.
bool LinkActionRunner::Step(Character& character, int32_t* sourceMode, int32_t* targetMode) {
    if (link == nullptr) return false;
    CharacterPackage* package = character.package;
    const auto afterRun = [&] {
        // A program can change bound values and select a mode, so both are picked up after each
        // run. Without a targetMode to write to, the pending mode is dropped. The changed flag is
        // cleared so that one change is reported once.
        character.RecomputeFlags();
        if ((character.characterFlags & kCharacterModeChanged) == 0) return;
        const int32_t mode =
            character.state.pendingMode != -1 ? character.state.pendingMode : character.currentMode;
        if (targetMode != nullptr)
            *targetMode = mode;
        else
            character.state.pendingMode = -1;
        character.characterFlags &= ~kCharacterModeChanged;
    };
    // A program that waited: resume it before anything else.
    if (program != nullptr) {
        if (!program->IsStopped()) {
            // Still waiting, so nothing has changed and the flags need no new look.
            if (program->IsWaiting()) return true;
            program->Resume();
            afterRun();
            if (!program->IsStopped()) return true;
        }
        ReleaseProgram();
        // The code action returned without moving on when its program first waited, so it is
        // counted here, once the program has stopped.
        ++nextAction;
    }
    while (link != nullptr && nextAction < link->actions.count) {
        const int32_t index = nextAction;
        const LinkAction& action = link->actions[index];
        const TextRef text = action.text.View();
        switch (action.kind) {
            case kLinkPose:
                // The flag is false for a pose that opens the link and true for one that follows
                // other actions.
                character.hooks->SetPose(character, text, index != 0);
                break;
            case kLinkMove:
            case kLinkMove3:
            case kLinkShoot: {
                const int32_t layer = action.kind == kLinkMove    ? kMoveLayer
                                      : action.kind == kLinkMove3 ? kMove3Layer
                                                                  : kShootLayer;
                character.hooks->PlayAnimation(character, layer, text, kActionBlendTime);
                break;
            }
            case kLinkCode: {
                ScriptModule* module = nullptr;
                if (link->script >= 0 && link->script < character.modules.count)
                    module = character.modules[link->script];
                // The main module stands in when the link's own script is missing or lacks the
                // program.
                if (module == nullptr || !module->HasProgram(text)) module = character.mainModule;
                ProgramInstance* started = module != nullptr ? module->StartProgram(text) : nullptr;
                if (started == nullptr) break;
                // The runner's own reference, given back by ReleaseProgram. It keeps the program
                // alive between steps while it waits.
                ++started->referenceCount;
                program = started;
                // The arguments are set before the first Resume, so the program finds them from
                // its first instruction. A name without a value, or the reverse, is ignored.
                for (int32_t a = 0;
                     a < action.argumentNames.count && a < action.argumentValues.count; ++a)
                    SetVariable(*started, *module, action.argumentNames[a].View(),
                                action.argumentValues[a].value);
                started->Resume();
                afterRun();
                // nextAction stays on this action, so the next Step resumes the program before
                // going on to later actions. The null test covers a run that has emptied the
                // runner.
                if (program != nullptr && !program->IsStopped()) return true;
                ReleaseProgram();
                break;
            }
            case kLinkControl:
            case kLinkPoseControl: {
                const ControlEntry* found = nullptr;
                if (package != nullptr)
                    for (const ControlEntry& entry : package->controls)
                        if (found == nullptr && entry.name.Equals(text)) found = &entry;
                if (found != nullptr)
                    character.hooks->ChooseMoveClip(character, found,
                                                    action.kind == kLinkPoseControl);
                // Recorded even when no control entry has that name.
                character.state.controlLink = link;
                break;
            }
            case kLinkMode: {
                const int32_t mode = package != nullptr ? package->FindModeIndex(text) : -1;
                if (mode < 0) break;
                // With both pointers given the caller enters the mode, as RunLinks does after
                // storing the new states.
                if (sourceMode != nullptr && targetMode != nullptr) {
                    *sourceMode = mode;
                    *targetMode = mode;
                } else {
                    character.EnterMode(mode, false);
                }
                // Set after EnterMode, which clears pendingMode.
                character.state.pendingMode = mode;
                break;
            }
            case kLinkNotify:
                // Named notifies go to the driver under the same condition as the report in
                // EvaluateLinks, which follows once Step has returned.
                if (DriverAttached(character) && !ExternallyControlled(character))
                    character.driver->OnStateLink(link, text);
                break;
            case kLinkLandControl:
                if (package != nullptr) {
                    for (const LandControl& entry : package->landControls) {
                        if (!entry.name.Equals(text)) continue;
                        character.hooks->ChooseLanding(character, entry);
                        break;
                    }
                }
                break;
            case kLinkAlignGround:
                character.state.groundAlignment = 0;
                break;
            case kLinkAlignNone:
                character.state.noAlignment = 1;
                break;
            case kLinkEvent:
                character.animState.flags &= ~kEventFlagAir1;
                break;
            default:
                break;
        }
        // The remaining actions are skipped for a removed character, but the clean-up below still
        // runs.
        if (character.IsRemoved()) break;
        ++nextAction;
    }
    // The runner is idle again. Its notify is left set, and the next Start or Reset decides what
    // becomes of it.
    ReleaseProgram();
    link = nullptr;
    nextAction = 0;
    return false;
}

// ---------------------------------------------------------------------------
// Link tests and diagnostics

bool StateFormLinkMatches(const Character& character, const TransitionContext& context,
                          const StateLink& link) {
    if (!SwitchAvailable(link, context, character)) return false;
    if (link.id != -1 && character.LinkIdHas(link.id, kLinkIdHidden)) return false;
    if (link.source == nullptr || link.target == nullptr) return false;
    // Both modes must agree before the sets are compared, because bits from 32 up mean different
    // named states in different modes.
    if (context.sourceMode != link.source->key || context.targetMode != link.target->key)
        return false;
    const StateBits* source = nullptr;
    const StateBits* target = nullptr;
    if (!MaskedGroupMatch(link.sourceMask, *link.source, context.currentStates, &source))
        return false;
    if (!MaskedGroupMatch(link.targetMask, *link.target, context.wantedStates, &target))
        return false;
    // Equal sets within one mode would be a move to where the character already is. The same sets
    // in two different modes still count as a transition.
    return *source != *target || context.sourceMode != context.targetMode;
}

const char* StateLink::Explain(const Character& character, const TransitionContext& context,
                               const StateLink& link) {
    // Gives the first reason found, so a link that fails several tests shows only the earliest.
    // The order of the tests therefore decides what is reported.
    if (link.id != -1 && character.LinkIdHas(link.id, kLinkIdHidden)) return kExplainHide;
    if (!SwitchAvailable(link, context, character)) return kExplainSwitch;
    // A character without a package is explained by the rules of the state form.
    const bool modeForm =
        character.package != nullptr && character.package->stateTableForm == kModeForm;
    if (!modeForm) {
        if (link.source == nullptr || context.sourceMode != link.source->key)
            return kExplainSourceMode;
        if (link.target == nullptr || context.targetMode != link.target->key)
            return kExplainTargetMode;
        const StateBits* source = nullptr;
        const StateBits* target = nullptr;
        if (!MaskedGroupMatch(link.sourceMask, *link.source, context.currentStates, &source))
            return kExplainSourceFilter;
        if (!MaskedGroupMatch(link.targetMask, *link.target, context.wantedStates, &target))
            return kExplainTargetFilter;
        if (*source == *target && context.sourceMode == context.targetMode)
            return kExplainNoChanges;
    } else {
        if (link.source == nullptr || !MatchesGroup(context.currentStates, *link.source))
            return kExplainState;
        if (!CommandTest(link, context)) return kExplainCommand;
    }
    if ((link.flags & kLinkFlagReject) != 0) return kExplainReject;
    if (Meets(link.rejectFlags, character.state.flags)) return kExplainRejectFlag;
    // A flag held only in state.flags got past SwitchAvailable above, but EvaluateLinks would not
    // fire the link, so it has a reason of its own.
    if (link.switchFlag == -1 || context.switchFlags.Test(link.switchFlag)) return kExplainOk;
    return kExplainSwitchFlag;
}

}  // namespace character
