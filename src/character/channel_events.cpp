// Channel events: the package's timed events as a layer passes them.
//
// A channel entry is the layer's `SequenceEvent`:
//   kind word   = the flag word; bit value 2 (kEventForward) marks a timed
//                 event; when a channel stops, every entry's word becomes
//                 16 (kEventAhead, not reached yet) or 8 (kEventPassed);
//   due flag    = the hit count the layer's clock leaves on the entry;
//   event index = the key, the package's timed event (-1 none);
//   name        = the entry's text ("#signal" names a signal).
#include <cmath>
#include <limits>

#include "character/character.h"
#include "character/character_package.h"
#include "character/events_table.h"
#include "character/package_table_values.h"
#include "character/rules_link.h"
#include "runtime/base/log_hook.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_event.h"
#include "script/vm/script_module.h"

namespace character {

namespace {

constexpr char kSignalName[] = "#signal";
constexpr char kStepSoundProgram[] = "step_sound";
constexpr char kIdGlobal[] = "id";
constexpr char kMissingWeapon[] = "missing: ";
// The type code of an objectSymbol script value.
constexpr int32_t kObjectSymbolType = 0xE0000;
// A step sound plays only above this channel weight.
constexpr float kStepWeight = 0.5f;
// A step ends this long after the next event it must not skip.
constexpr double kEventMargin = 1.0 / 65536.0;
// Goal event of a fire phase that ends.
constexpr int32_t kGoalEventFireEnd = 8;
// The channels whose event-held flags are rebuilt.
constexpr int32_t kFirstRebuiltChannel = 1;
constexpr int32_t kLastRebuiltChannel = 3;

// Gives null when there is no package, when the key is -1 and when the key lies past the table.
// The pointer leads into the package's table, not into the layer, so it does not depend on the
// entry that named it.
const TimedEvent* EventOf(const CharacterPackage* package, const SequenceEvent& entry) {
    if (package == nullptr || entry.key < 0 || entry.key >= package->timedEvents.count)
        return nullptr;
    return &package->timedEvents[entry.key];
}

bool ValidLayer(int32_t channel) {
    return channel >= 0 && channel < kCharacterLayers;
}

// Compares the whole word instead of testing a bit: a stopped channel's entries hold exactly 8 or
// 16, while an entry of a running clip carries other values and must not match.
bool StoppedEntry(const SequenceEvent& entry) {
    return entry.flags == kEventPassed || entry.flags == kEventAhead;
}

}  // namespace

// Runs each entry whose hit count is set, in list order: signal first, then the built-in kind, the
// model event and the scripts. The layer and its event count are read again on every pass, because
// hooks and scripts may change the list in between.
void Character::FireChannelEvents(int32_t channel) {
    if (!ValidLayer(channel)) return;
    for (int32_t i = 0; i < anim.Layer(channel).Sequence().events.count; ++i) {
        SequenceEvent& entry = anim.Layer(channel).Sequence().events[i];
        if (entry.hitCount == 0) continue;
        // Zeroed before anything runs, so a nested call does not fire the entry again. A count of
        // 3 still fires it once.
        entry.hitCount = 0;
        // What runs below may change the layer: keep what the entry says.
        const String name = entry.name;
        const TimedEvent* event = EventOf(package, entry);
        // The signal comes before the two checks below, so it goes off even for an entry with key
        // -1 or one whose events table is disabled.
        if (!name.IsEmpty()) OnChannelSignal(channel, name.View());
        if (event == nullptr) continue;
        // Table -1 means the event belongs to no table and passes. An index at or beyond the end
        // of the enabled list counts as disabled.
        if (event->eventsTable != -1 && (event->eventsTable >= state.eventsTableEnabled.count ||
                                         state.eventsTableEnabled[event->eventsTable] == 0))
            continue;
        if (event->kind != kEventNone) DispatchChannelEvent(channel, *event);
        if (event->modelEvent != -1) hooks->ApplyModelEvent(*this, event->modelEvent);
        ScriptModule* tableModule = nullptr;
        if (event->eventsTable >= 0 && event->eventsTable < package->eventsTables.count) {
            const int32_t image = package->eventsTables[event->eventsTable].image;
            if (image >= 0 && image < modules.count) tableModule = modules[image];
        }
        for (const String& code : event->codeTexts) {
            ScriptModule* module = tableModule;
            // Chosen anew for each code text: the table's module wins if it has the program,
            // otherwise the main module is tried. One event can thus start programs in both.
            if (module == nullptr || !module->HasProgram(code.View())) module = mainModule;
            ProgramInstance* program =
                module != nullptr ? module->StartProgram(code.View()) : nullptr;
            if (program == nullptr) continue;
            // The id is stored between start and resume, so the resumed program finds it. A
            // variable of the program's own takes the sound group, or the entry's name when the
            // event has no sound.
            if (ScriptElementSlot* id = program->FindVariable(TextRef(kIdGlobal))) {
                if (event->sound != nullptr)
                    program->SetObject(id, kObjectSymbolType,
                                       const_cast<ManifestGroup*>(event->sound));
                else
                    program->SetString(id, name.View());
            } else if (event->sound == nullptr) {
                // Without such a variable the name goes to the module's global, which programs of
                // that module share and the next such event overwrites. An event with a sound
                // leaves the global alone.
                module->SetGlobalString(TextRef(kIdGlobal), name.View());
            }
            program->Resume();
            // The script may have removed the character; the remaining code texts, entries and the
            // final flag pass are then skipped.
            if (IsRemoved()) return;
        }
        // Repeated here because the hooks above can run for an event that has no code texts.
        if (IsRemoved()) return;
    }
    RecomputeFlags();
}

void Character::DispatchChannelEvent(int32_t channel, const TimedEvent& event) {
    // Zero counts as a switch-off, matching the sign tests in ApplyPendingSwitchOffs and
    // InferChannelFlags.
    const bool on = event.sign > 0;
    switch (event.kind) {
        case kEventMelee:
            if (on) {
                characterFlags |= kCharacterMeleePhase;
                state.meleePhases.clear();
                state.attackStart = 1;
                for (const String& weapon : event.extraTexts) {
                    // A weapon that is not found is logged and passed over; the others in the list
                    // are still set.
                    if (FindWeapon(weapon.View(), 0) == nullptr) {
                        const String line = String::Concat(TextRef(kMissingWeapon), weapon.View());
                        LogLine(0, line.Data() != nullptr ? line.Data() : "");
                        continue;
                    }
                    hooks->SetMeleeWeapon(*this, weapon.View());
                }
            } else {
                // Called while the melee bit is still set. RefreshChannelFlags calls the same hook
                // after the bit is gone, so the hook cannot rely on either state.
                hooks->EndMeleePhase(*this);
                characterFlags &= ~kCharacterMeleePhase;
            }
            break;
        case kEventStep: {
            // The sign plays no part for steps. The weight must be strictly above the limit, so
            // two layers blended at exactly 0.5 are both silent.
            const bool weighty =
                ValidLayer(channel) && anim.Layer(channel).WeightNow() > kStepWeight;
            if (groundMaterial != -1 && weighty && mainModule != nullptr)
                mainModule->RunProgram(TextRef(kStepSoundProgram));
            break;
        }
        case kEventJump0:
            hooks->SetRootMotionMode(*this, 0);
            break;
        case kEventGround:
            if (on) {
                animState.flags |= kEventFlagGround;
            } else {
                // Cleared before the hook runs, so the root motion update already sees the flag
                // off.
                animState.flags &= ~kEventFlagGround;
                hooks->UpdateRootMotion(*this);
            }
            break;
        case kEventAir:
            if (on)
                animState.flags |= kEventFlagAir;
            else
                animState.flags &= ~kEventFlagAir;
            break;
        case kEventFlag:
            if (on) {
                state.channelFlags.Set(event.index);
            } else {
                state.channelFlags.Clear(event.index);
                state.switchFlags.Set(event.index);
                // The clear above may be too much if another channel still holds the same flag.
                // The rebuild sets it again in that case; for a channel outside 1 to 3 it returns
                // at once and the clear stands.
                RefreshChannelFlags(channel);
            }
            break;
        case kEventFire:
            if (on) {
                characterFlags |= kCharacterFirePhase;
            } else {
                characterFlags &= ~kCharacterFirePhase;
                if (driver != nullptr) driver->SendGoalEvent(kGoalEventFireEnd);
            }
            break;
        case kEventAir1:
            if (on)
                animState.flags |= kEventFlagAir1;
            else
                animState.flags &= ~kEventFlagAir1;
            break;
        default:
            break;
    }
}

// Keeps one script event per channel. A signal entry wakes and releases the current one, then puts
// a fresh one in its place for the next signal.
void Character::OnChannelSignal(int32_t channel, TextRef entryName) {
    if (!ValidLayer(channel) || !SameText(entryName, kSignalName)) return;
    ScriptEvent*& slot = channelEvents[channel];
    if (slot != nullptr) {
        slot->Signal();
        slot->Release();
        // Emptied before the scene is asked for a new event, so an early return leaves null and
        // not a released pointer.
        slot = nullptr;
    }
    ScriptContext* context = scene != nullptr ? scene->ScriptContext() : nullptr;
    if (context == nullptr || context->events == nullptr) return;
    ScriptEvent* fresh = context->events->NewEvent();
    if (fresh == nullptr) return;
    // The character's own reference, given back by the Release above at the next signal.
    fresh->AddRef();
    slot = fresh;
}

// Rebuilds the flags that events hold on channels 1 to 3 from the entries still in their
// sequences, then reports the phases that ended. Other channels are ignored.
void Character::RefreshChannelFlags(int32_t channel) {
    if (channel < kFirstRebuiltChannel || channel > kLastRebuiltChannel) return;
    const uint32_t oldState = characterFlags;
    const uint32_t oldEvent = animState.flags;
    uint32_t stateFlags = oldState;
    uint32_t eventFlags = oldEvent;
    // The flag set is rebuilt from nothing, whereas the two words start from their old values: a
    // melee, fire, ground or air bit stays unless a stopped entry switches it off.
    state.channelFlags = StateBits();
    // All switch-offs come before any inference. If channel 3 stopped short of its melee end while
    // channel 1 has one ahead, the bit is cleared and then set again; in a single loop channel 3
    // would have the last word.
    for (int32_t c = kFirstRebuiltChannel; c <= kLastRebuiltChannel; ++c)
        ApplyPendingSwitchOffs(c, stateFlags, eventFlags);
    for (int32_t c = kFirstRebuiltChannel; c <= kLastRebuiltChannel; ++c)
        InferChannelFlags(c, stateFlags, eventFlags);
    RecomputeFlags();
    constexpr uint32_t kStateHeld = kCharacterMeleePhase | kCharacterFirePhase;
    constexpr uint32_t kEventHeld = kEventFlagGround | kEventFlagAir | kEventFlagAir1;
    // Only the held bits are taken from the working copies, so what RecomputeFlags changed in the
    // other bits survives.
    characterFlags = (characterFlags & ~kStateHeld) | (stateFlags & kStateHeld);
    animState.flags = (animState.flags & ~kEventHeld) | (eventFlags & kEventHeld);
    // The hooks and the goal event below fire only on a change from on to off; a bit that was
    // already off, or that inference kept on, causes no call.
    if ((oldEvent & kEventFlagGround) != 0 && (animState.flags & kEventFlagGround) == 0)
        hooks->UpdateRootMotion(*this);
    if ((oldState & kCharacterMeleePhase) != 0 && (characterFlags & kCharacterMeleePhase) == 0)
        hooks->EndMeleePhase(*this);
    if ((oldState & kCharacterFirePhase) != 0 && (characterFlags & kCharacterFirePhase) == 0 &&
        driver != nullptr)
        driver->SendGoalEvent(kGoalEventFireEnd);
}

// Carries out the switch-offs that a stopped channel never reached, since otherwise their flags
// would stay on for good. Passed entries and unreached switch-ons have no effect.
void Character::ApplyPendingSwitchOffs(int32_t channel, uint32_t& stateFlags,
                                       uint32_t& eventFlags) {
    if (!ValidLayer(channel)) return;
    ClipSequence& sequence = anim.Layer(channel).Sequence();
    // Walks backwards because removing entry i shifts the later ones down, and those are already
    // done.
    for (int32_t i = sequence.events.count - 1; i >= 0; --i) {
        const SequenceEvent& entry = sequence.events[i];
        if (!StoppedEntry(entry)) continue;
        const TimedEvent* event = entry.flags == kEventAhead ? EventOf(package, entry) : nullptr;
        if (event != nullptr && event->sign <= 0) {
            switch (event->kind) {
                case kEventGround:
                    eventFlags &= ~kEventFlagGround;
                    break;
                case kEventAir:
                    eventFlags &= ~kEventFlagAir;
                    break;
                case kEventAir1:
                    eventFlags &= ~kEventFlagAir1;
                    break;
                case kEventMelee:
                    stateFlags &= ~kCharacterMeleePhase;
                    break;
                case kEventFire:
                    stateFlags &= ~kCharacterFirePhase;
                    break;
                case kEventFlag:
                    state.channelFlags.Clear(event->index);
                    break;
                default:
                    break;
            }
        }
        // Every stopped entry goes, whether it acted or not, so a later rebuild cannot apply it
        // twice.
        sequence.RemoveEvents(i, 1);
    }
}

// Works out which flags a running channel holds now from what lies ahead of its clock, by
// comparing the nearest switch-on and switch-off of each kind. It only sets flags, so channels add
// up in any order.
void Character::InferChannelFlags(int32_t channel, uint32_t& stateFlags, uint32_t& eventFlags) {
    if (!ValidLayer(channel)) return;
    const ClipSequencePlayer& layer = anim.Layer(channel);
    if ((layer.State() & kPlayerActive) == 0) return;
    constexpr float kNever = std::numeric_limits<float>::infinity();
    // Kinds ground, melee and fire, then one pair per flag index.
    enum { kGround, kMelee, kFire, kKinds };
    float on[kKinds] = {kNever, kNever, kNever};
    float off[kKinds] = {kNever, kNever, kNever};
    float flagOn[kStateBitCount];
    float flagOff[kStateBitCount];
    for (int32_t f = 0; f < kStateBitCount; ++f) flagOn[f] = flagOff[f] = kNever;
    const double now = layer.Clock();
    for (const SequenceEvent& entry : layer.Sequence().events) {
        // Strictly later than the clock: an event exactly at the current time counts as passed.
        if ((entry.flags & kEventForward) == 0 || !(double(entry.time) > now)) continue;
        const TimedEvent* event = EventOf(package, entry);
        if (event == nullptr) continue;
        float* onSlot = nullptr;
        float* offSlot = nullptr;
        switch (event->kind) {
            case kEventGround:
                onSlot = &on[kGround];
                offSlot = &off[kGround];
                break;
            case kEventMelee:
                onSlot = &on[kMelee];
                offSlot = &off[kMelee];
                break;
            case kEventFire:
                onSlot = &on[kFire];
                offSlot = &off[kFire];
                break;
            case kEventFlag:
                // Guards the two per-flag arrays; an index outside them skips the entry.
                if (event->index < 0 || event->index >= kStateBitCount) continue;
                onSlot = &flagOn[event->index];
                offSlot = &flagOff[event->index];
                break;
            default:
                continue;
        }
        float& slot = event->sign > 0 ? *onSlot : *offSlot;
        if (entry.time < slot) slot = entry.time;
    }
    // On now: a switch-off lies ahead and no switch-on comes before it.
    const auto heldNow = [](float switchOn, float switchOff) {
        // With a switch-off at 1.2 and no switch-on ahead, the flag is on. With a switch-on at 0.5
        // before it, the flag is still off. Equal times count as on, and without a switch-off
        // nothing is inferred.
        return switchOff != kNever && !(switchOn < switchOff);
    };
    if (heldNow(on[kGround], off[kGround])) eventFlags |= kEventFlagGround;
    if (heldNow(on[kMelee], off[kMelee])) stateFlags |= kCharacterMeleePhase;
    if (heldNow(on[kFire], off[kFire])) stateFlags |= kCharacterFirePhase;
    for (int32_t f = 0; f < kStateBitCount; ++f)
        if (heldNow(flagOn[f], flagOff[f])) state.channelFlags.Set(f);
}

// Shortens the step so that the clock lands just past the nearest event ahead. At clock 2.0 with
// events at 2.25 and 2.5, a step of 1.0 becomes 0.25 plus the margin. The step is never
// lengthened.
void Character::LimitStepToNextEvent(int32_t channel, double& step) const {
    if (!ValidLayer(channel)) return;
    const ClipSequencePlayer& layer = anim.Layer(channel);
    for (const SequenceEvent& entry : layer.Sequence().events) {
        const TimedEvent* event = EventOf(package, entry);
        // Step and sound events do not limit the step, so one step may pass several of them.
        if (event == nullptr || event->kind == kEventNone || event->kind == kEventStep ||
            event->kind == kEventSound)
            continue;
        const double d = double(entry.time) - layer.Clock();
        // The margin carries the clock beyond the event, so the strict comparison in
        // InferChannelFlags no longer sees it as ahead.
        if (d > 0.0 && d + kEventMargin < step) step = d + kEventMargin;
    }
}

}  // namespace character
