/*
 * Keeps a character's pending commands and tells their requesters what became of them. Input
 * bindings, named calls and aligned actions all end in a queue entry for a state group; queueing a
 * group first drops an entry with the same bits, so a repeated request replaces the older one. An
 * entry leaves by being taken, dropped or expired, and the first two outcomes are written to the
 * requester's notify word. Each notify object points back to its holder, which lets either side go
 * first.
 */
#include "character/commands.h"

#include <cmath>
#include <cstring>

#include "character/appear_action.h"
#include "character/character.h"
#include "character/character_package.h"
#include "model/instance/model_instance.h"
#include "runtime/base/mt_random.h"

namespace character {

namespace {

// A random direction that is never zero: up to this many draws, then
// straight ahead.
constexpr int32_t kDirectionDraws = 4;

// Matches the whole set, not an overlap: a group with bits 0x3 is not found by 0x1.
int32_t FindEntry(const CommandQueue& queue, const StateBits& set) {
    for (int32_t i = 0; i < queue.count; ++i)
        if (queue[i].group != nullptr && queue[i].group->bits == set) return i;
    return -1;
}

StateBits WordSet(uint32_t word) {
    StateBits set;
    set.words[0] = word;
    return set;
}

}  // namespace

// ---------------------------------------------------------------------------
// The queue

CommandEntry* CommandQueue::Append() {
    // Growth works on a copy of the pointer, so a failed resize leaves data and capacity as they
    // were. A successful one may move the block, which makes earlier entry pointers and references
    // invalid.
    if (count == capacity) {
        const int32_t room = capacity + kCommandQueueStep;
        CommandEntry* moved = data;
        if (ResizeBlock(&moved, sizeof(CommandEntry) * size_t(room)) == nullptr) return nullptr;
        data = moved;
        capacity = room;
    }
    CommandEntry* entry = &data[count++];
    *entry = CommandEntry();
    return entry;
}

// Order is not kept: removing place 1 from A, B, C, D leaves A, D, C. A reference to place i then
// shows another entry, so callers finish with the entry first or copy it.
void CommandQueue::RemoveAt(int32_t i) {
    if (i < 0 || i >= count) return;
    data[i] = data[count - 1];
    --count;
}

void CommandQueue::Free() {
    if (data != nullptr) MemFree(data);
    data = nullptr;
    count = 0;
    capacity = 0;
}

// ---------------------------------------------------------------------------
// Notify objects

CommandNotify::~CommandNotify() {
    // The holder is the only way back to the queue and the runner, so it has to stay set as long
    // as either still points here. One removal is enough because EnqueueCommand detaches a notify
    // object before queueing it again.
    if (holder == nullptr) return;
    Character& character = *holder;
    for (int32_t i = 0; i < character.state.commands.count; ++i) {
        if (character.state.commands[i].notify != this) continue;
        character.state.commands.RemoveAt(i);
        break;
    }
    character.state.runner.ForgetNotify(this);
    holder = nullptr;
    name.Release();
}

void CommandNotify::Detach(Character& character) {
    CommandQueue& queue = character.state.commands;
    for (int32_t i = 0; i < queue.count; ++i) {
        if (queue[i].notify != this) continue;
        queue.RemoveAt(i);
        break;
    }
    // While the runner still refers to this object the holder stays, so that the destructor can
    // make the runner forget it.
    if (holder == &character && character.state.runner.notify != this) holder = nullptr;
    bits = 0;
}

// ---------------------------------------------------------------------------
// Queueing, taking, dropping

double Character::CommandClock() const {
    return model != nullptr ? model->time.time : 0.0;
}

// Queues a group after clearing whatever stands in its way: the notify object's earlier entry,
// then an entry for the same bits. When the queue cannot grow, the answer is false, but those
// entries are already gone and the notify word is 0.
bool Character::EnqueueCommand(const StateGroup* group, CommandNotify* notify, const void* token,
                               const StateBits* extraStates) {
    // A null group never enters the queue.
    if (group == nullptr) return false;
    if (notify != nullptr) {
        // Held by another character: that one lets go first.
        if (notify->holder != nullptr && notify->holder != this) {
            Character* other = notify->holder;
            notify->Detach(*other);
            other->state.runner.ForgetNotify(notify);
            // Cleared by hand because Detach may have kept it for the other character's runner.
            notify->holder = nullptr;
        }
        notify->Detach(*this);
    }
    // The replaced entry's requester, if it has one, sees kNotifyDropped.
    DropCommand(group->bits);
    CommandEntry* entry = state.commands.Append();
    if (entry == nullptr) return false;
    entry->group = group;
    if (extraStates != nullptr) entry->extraStates = *extraStates;
    entry->notify = notify;
    entry->token = token;
    entry->time = CommandClock();
    if (notify != nullptr) {
        notify->bits |= kNotifyQueued;
        notify->holder = this;
    }
    return true;
}

// Looks the name up among the groups of the current mode only; without a package or a match
// nothing is queued and the older entries stay.
bool Character::ExecuteCommand(TextRef name, CommandNotify* notify, const void* token,
                               const StateBits* extraStates) {
    const StateGroup* group = package != nullptr ? package->FindGroup(currentMode, name) : nullptr;
    if (group == nullptr) return false;
    return EnqueueCommand(group, notify, token, extraStates);
}

bool Character::ExecuteCommandBits(uint32_t word, CommandNotify* notify, const void* token,
                                   const StateBits* extraStates) {
    if (package == nullptr) return false;
    const StateBits set = WordSet(word);
    for (const StateGroup* group : package->stateGroups)
        if (group != nullptr && group->key == currentMode && group->bits == set)
            return EnqueueCommand(group, notify, token, extraStates);
    return false;
}

namespace {

// The notify word is updated before the removal, since entry is a reference to a place that
// RemoveAt overwrites. The queued bit stays set, so a dropped command reads 0x1 | 0x4 = 0x5.
void DropAt(Character& character, int32_t at) {
    CommandEntry& entry = character.state.commands[at];
    if (CommandNotify* notify = entry.notify) {
        notify->bits |= kNotifyDropped;
        if (notify->holder == &character && character.state.runner.notify != notify)
            notify->holder = nullptr;
    }
    character.state.commands.RemoveAt(at);
}

}  // namespace

bool Character::DropCommand(const StateBits& set) {
    const int32_t at = FindEntry(state.commands, set);
    if (at < 0) return false;
    DropAt(*this, at);
    return true;
}

bool Character::DropCommandBit(uint32_t word) {
    return DropCommand(WordSet(word));
}

bool Character::TakeCommand(const StateBits& set, CommandEntry* out) {
    const int32_t at = FindEntry(state.commands, set);
    if (at < 0) return false;
    // A copy, because the removal puts another entry in this place and the caller still needs this
    // one.
    CommandEntry entry = state.commands[at];
    state.commands.RemoveAt(at);
    if (entry.notify != nullptr) {
        entry.notify->bits |= kNotifyTaken;
        if (entry.notify->holder == this && state.runner.notify != entry.notify)
            entry.notify->holder = nullptr;
    }
    if (out != nullptr) *out = entry;
    return true;
}

bool Character::TakeFreshCommand(const StateBits& set, double age, CommandEntry* out) {
    const int32_t at = FindEntry(state.commands, set);
    if (at < 0) return false;
    if (age > 0.0 && age < CommandClock() - state.commands[at].time) {
        DropAt(*this, at);
        return true;
    }
    TakeCommand(set, out);
    return false;
}

void Character::ExpireCommands() {
    const double now = CommandClock();
    for (int32_t i = 0; i < state.commands.count;) {
        const CommandEntry& entry = state.commands[i];
        // A buffer of 0 or less keeps the entry until something else takes or drops it. With a
        // buffer of 0.25, an entry queued at 4 stays at 4.25 and goes at 4.5.
        const double buffer = entry.group != nullptr ? entry.group->buffer : 0.0;
        if (buffer > 0.0 && buffer < now - entry.time) {
            // The last entry moves here: look at this place again.
            DropAt(*this, i);
        } else {
            ++i;
        }
    }
}

// Works from the end, so no entry has to be moved into a freed place.
void Character::DropAllCommands() {
    while (state.commands.count > 0) DropAt(*this, state.commands.count - 1);
}

// Any shared bit in word 0 is enough here, unlike the exact match used for taking and dropping.
bool Character::HasCommandBits(uint32_t word) const {
    for (int32_t i = 0; i < state.commands.count; ++i)
        if (state.commands[i].group != nullptr && (state.commands[i].group->bits.words[0] & word))
            return true;
    return false;
}

// Restarts the entry's age, so its buffer counts from now. The null check matters: entries queued
// without a requester carry a null notify and would all match.
void Character::TouchCommand(const CommandNotify* notify) {
    if (notify == nullptr) return;
    for (int32_t i = 0; i < state.commands.count; ++i)
        if (state.commands[i].notify == notify) state.commands[i].time = CommandClock();
}

// Asks whether a link would accept the command now, without queueing it. In mode form the first
// link found decides alone, and a rejected id on it means no. In state form the rejected links are
// passed over and the search goes on until a link's target has exactly the group's bits.
bool Character::CanExecuteCommand(TextRef name) {
    const StateGroup* group = package != nullptr ? package->FindGroup(currentMode, name) : nullptr;
    if (group == nullptr) return false;
    TransitionContext context;
    context.sourceMode = currentMode;
    context.targetMode = currentMode;
    context.currentStates = state.currentStates;
    if (package->stateTableForm == kModeForm) {
        context.commandStates = group->bits;
        const StateLink* link = FindFirstLink(context);
        return link != nullptr && !(link->id != -1 && LinkIdHas(link->id, kLinkIdRejected));
    }
    context.wantedStates = group->bits;
    for (const StateLink& link : package->stateLinks) {
        if (!StateFormLinkMatches(*this, context, link)) continue;
        if (link.id != -1 && LinkIdHas(link.id, kLinkIdRejected)) continue;
        if (link.target != nullptr && link.target->bits == group->bits) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Input bindings and the controller

bool Character::OnControlInput(int32_t keySlot, bool pressed) {
    if (package == nullptr) return false;
    for (int32_t i = 0; i < package->inputBindings.count; ++i) {
        const InputBinding& binding = package->inputBindings[i];
        if (binding.keySlot != keySlot) continue;
        if (binding.modifierMask != 0 &&
            (controller == nullptr || !controller->AcceptsModifiers(binding.modifierMask)))
            continue;
        ApplyControl(i, pressed);
        return true;
    }
    return false;
}

void Character::ApplyControl(int32_t index, bool pressed) {
    if (package == nullptr || index < 0 || index >= package->inputBindings.count) return;
    // The held states are sized on first use, one per binding, with new places at 0. If they
    // cannot grow, the input is ignored.
    if (state.heldBindings.count < package->inputBindings.count) {
        const int32_t old = state.heldBindings.count;
        if (state.heldBindings.Grow(package->inputBindings.count - old) < 0) return;
        for (int32_t i = old; i < state.heldBindings.count; ++i) state.heldBindings[i] = 0;
    }
    const InputBinding& binding = package->inputBindings[index];
    switch (binding.kind) {
        case kBindingCommand: {
            if (!pressed) return;
            // A command that names no group of the mode does nothing.
            const StateGroup* group = package->FindGroup(currentMode, binding.command.View());
            if (group == nullptr) return;
            if (currentMode >= 0 && currentMode < package->modes.count) {
                // A group with a hit reaction is never queued from a binding: the character reacts
                // as if struck from a random direction instead. An impact class of 0 does not
                // count as a reaction.
                for (const HitReaction& reaction : package->modes[currentMode].hitReactions) {
                    if (reaction.group != group || reaction.impactClass == 0) continue;
                    float direction[3] = {0.0f, 0.0f, 1.0f};
                    for (int32_t draw = 0; draw < kDirectionDraws; ++draw) {
                        const float x = RandomRange(-1.0f, 1.0f);
                        const float y = RandomRange(-1.0f, 1.0f);
                        const float z = RandomRange(-1.0f, 1.0f);
                        const float length = std::sqrt(x * x + y * y + z * z);
                        // A zero vector cannot be normalised, so it costs one draw; if all the
                        // draws fail, the direction stays (0, 0, 1).
                        if (!(length > 0.0f)) continue;
                        direction[0] = x / length;
                        direction[1] = y / length;
                        direction[2] = z / length;
                        break;
                    }
                    hooks->ReactToHit(*this, direction, reaction.impactClass);
                    return;
                }
            }
            // Queued without notify or token, so no requester is told its outcome and
            // StartAlignedAction leaves it in the queue.
            DropCommand(group->bits);
            CommandEntry* entry = state.commands.Append();
            if (entry == nullptr) return;
            entry->group = group;
            entry->time = CommandClock();
            return;
        }
        // A shift binding is on while the key is down; a trigger binding flips on each press and
        // ignores the release.
        case kBindingShift:
            state.heldBindings[index] = pressed ? 1 : 0;
            return;
        case kBindingTrigger:
            if (pressed) state.heldBindings[index] = state.heldBindings[index] != 0 ? 0 : 1;
            return;
        default:
            return;
    }
}

// Removing a controller only clears the pointer and the flag. Setting one restarts the current
// mode: the pending mode is cancelled and the handler uses are renewed before OnModeChanged runs.
// The queue is emptied last, so commands queued during that call go too.
void Character::SetController(CharacterController* next) {
    if (next == nullptr) {
        controller = nullptr;
        characterFlags &= ~kCharacterExternalControl;
        return;
    }
    controller = next;
    characterFlags |= kCharacterExternalControl;
    state.pendingMode = -1;
    state.handlerUses.clear();
    if (package != nullptr && currentMode >= 0 && currentMode < package->modes.count &&
        package->modes[currentMode].handlers.count > 0 &&
        state.handlerUses.Grow(package->modes[currentMode].handlers.count) >= 0)
        for (HandlerUse& use : state.handlerUses) use = HandlerUse();
    OnModeChanged(currentMode);
    DropAllCommands();
}

// ---------------------------------------------------------------------------
// Aligned actions

AppearAction* Character::BeginAlignedAction(CommandNotify* notify, TextRef actionName,
                                            Character* other) {
    if (package == nullptr) return nullptr;
    for (const CharacterAction& action : package->actions)
        if (action.name.Equals(actionName)) return StartAlignedAction(notify, &action, other);
    return nullptr;
}

// Commands that carry a token belong to earlier aligned actions and are dropped first, even when
// action is null, so a null action just cancels them.
AppearAction* Character::StartAlignedAction(CommandNotify* notify, const CharacterAction* action,
                                            Character* other) {
    for (int32_t i = 0; i < state.commands.count;) {
        if (state.commands[i].token != nullptr)
            DropAt(*this, i);
        else
            ++i;
    }
    if (action == nullptr) return nullptr;
    AppearAction* appear = hooks->StartAlignedAction(*this, notify, action, other);
    if (appear == nullptr) return nullptr;
    // The action follows its command through its own notify word, which
    // lives as long as it does; a requester's word could go first.
    if (const StateGroup* group =
            package != nullptr ? package->FindGroup(currentMode, action->name.View()) : nullptr)
        EnqueueCommand(group, &appear->notify, action, nullptr);
    // Returned even if the mode has no group of the action's name or the command could not be
    // queued.
    return appear;
}

}  // namespace character
