// Starting, holding, choosing and stopping the clips of a character's six
// layers: named animations, poses, move clips chosen from a set of
// directions, landings, the layers' script events, the model events of the
// skeleton's action tracks, and the body's blade and trail links.

#include <cmath>
#include <cstring>

#include "character/animation_request.h"
#include "character/character.h"
#include "character/character_package.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"
#include "runtime/base/log_hook.h"
#include "runtime/content/model_data.h"
#include "script/vm/script_context.h"
#include "script/vm/script_event.h"

namespace character {

namespace {

// Clip names are resolved by the package into a ClipSequence, which may then be turned, matched in
// phase and given its events before a layer plays it. Layers 1 and 2 form a pair for movement:
// anim.currentMoveLayer tells which was started last, layer2Ease.target steers the blend towards
// it, and path.move remembers the choice so that ChooseMoveClip can hold on to it. Layer 0 carries
// the pose, and SetPose leaves its name in modeText, where ChooseMoveClip finds its idle clip.
// Each layer also has a counted script event in channelEvents, released with a flag that says how
// it ended.
constexpr float kPi = 3.14159265358979f;
// Move clips cross-fade over this, and a landing fades in over it.
constexpr float kMoveFade = 0.2f;
// A move clip that runs without alignment may be replaced only in its
// last stretch.
constexpr double kLateChoice = 0.2;
// The nine cells of a directional entry: forward row 1, none 4, back 7.
constexpr int32_t kDirectionCells = 9;
// Landing costs: another root-motion mode, a drop higher than the entry's.
constexpr int32_t kLandModeCost = 10;
// Half the mode cost, so the mode decides first: a matching entry that is too low costs 5 and
// still beats another mode's entry at 10.
constexpr int32_t kLandHeightCost = 5;
// Action track kinds: an attachment drawn as a part, an effect event.
constexpr int32_t kTrackSlotPart = 6;
constexpr uint32_t kTrackDrawFlag = 8;
constexpr int32_t kTrackEffect = 11;
// Channel entry marks left by a clear: ahead of the clock, behind it.
constexpr uint32_t kEntryAhead = kEventAhead;
constexpr uint32_t kEntryPassed = kEventPassed;
// Link kinds and prefixes of the blade and trail links.
constexpr int32_t kLinkJointKind = 2;
constexpr int32_t kLinkValueKind = 2;
constexpr int32_t kBladePrefix = 6;

// Flags before releasing, because the release may drop the last reference. The caller's pointer is
// cleared through the reference parameter, so the same reference cannot be released twice.
void FlagAndRelease(script::ScriptEvent*& event, uint32_t flag) {
    if (event == nullptr) return;
    event->flags |= flag;
    event->Release();
    event = nullptr;
}

// Adds or subtracts full turns until the angle lies between -pi and pi: 3pi/2 becomes -pi/2. Meant
// for angles a few turns off at most, as each step removes one turn.
float WrapAngle(float a) {
    while (a > kPi) a -= 2.0f * kPi;
    while (a < -kPi) a += 2.0f * kPi;
    return a;
}

// The direction an entry angle stands for, and the angle of a direction.
Vector3f EntryDirection(float a) {
    return {std::sin(a), 0.0f, std::cos(a)};
}
// The inverse of EntryDirection, with x passed first so that angle 0 points along +z: (0, 0, 1)
// gives 0 and (1, 0, 0) gives pi/2.
float DirectionAngle(const Vector3f& d) {
    return std::atan2(d.x, d.z);
}

// Every slot of the request turns about the vertical axis by angle (as
// the root turns by it) and records the angle.
void TurnRequest(ClipSequence& request, float angle) {
    Basis3d turn;
    // The basis is built with the negated angle, while slot.turn below keeps the angle with its
    // own sign; the two must stay opposite.
    turn.SetAxisAngle(-double(angle), 0.0, 1.0, 0.0);
    for (ClipSlot& slot : request.slots) {
        slot.turn = angle;
        slot.hasAdjust = 1;
        slot.adjust.axes.axisX = {float(turn.axisX.x), float(turn.axisX.y), float(turn.axisX.z)};
        slot.adjust.axes.axisY = {float(turn.axisY.x), float(turn.axisY.y), float(turn.axisY.z)};
        slot.adjust.axes.axisZ = {float(turn.axisZ.x), float(turn.axisZ.y), float(turn.axisZ.z)};
        // A zero translation makes the adjustment a pure rotation.
        slot.adjust.translation = {0.0f, 0.0f, 0.0f};
    }
}

// Null for an empty request or a clip index outside the package. PlayAnimation takes either as
// nothing to play.
const PackageAnimation* FirstAnimation(const CharacterPackage& package,
                                       const ClipSequence& request) {
    if (request.slots.count == 0) return nullptr;
    const int32_t clip = request.slots[0].clip;
    return clip >= 0 && clip < package.animations.count ? &package.animations[clip] : nullptr;
}

bool ValidLayer(int32_t layer) {
    return layer >= 0 && layer < kCharacterLayers;
}

// The entry's layer offset: 0 or 1 (layer 1 or 2); -1 reads as 0.
int32_t MoveOffset(int32_t diagonal) {
    return diagonal == 1 ? 1 : 0;
}

}  // namespace

// Returns 1 when a clip was played or queued and 0 otherwise. A name that does not resolve still
// acts: it puts an empty sequence on the layer, and that is the one case where fade is used.
int32_t Character::PlayAnimation(int32_t layer, TextRef name, float fade) {
    if (!ValidLayer(layer) || package == nullptr) return 0;
    ClipSequence request;
    uint32_t flags = 0;
    package->ResolveAnimation(request, flags, name, true);
    const PackageAnimation* entry = FirstAnimation(*package, request);
    if (entry == nullptr) {
        ClipSequence empty;
        // Layer 1 stands for the whole move pair, so both layers are emptied and the shared state
        // goes back to layer 1. The remembered choice is reset too, since it no longer describes
        // what plays.
        if (layer == 1) {
            anim.Layer(1).Play(empty, 0.0f, fade);
            anim.Layer(2).Play(empty, 0.0f, fade);
            anim.layer2Ease.target = 0.0;
            anim.currentMoveLayer = 1;
            path.move.Reset();
        } else {
            anim.Layer(layer).Play(empty, 0.0f, fade);
        }
        FireChannelEvents(layer);
        return 0;
    }
    // An entry with its own list of turns picks one by the input direction; otherwise an entry
    // with groups may take over the turn already blended into the body.
    if (entry->directionTurns.count > 0) {
        Vector3f input = {0.0f, 0.0f, 0.0f};
        // A failed read counts as no input, whatever it left in the vector, and so selects the
        // middle cell 4.
        if (!GetInputMotion(input)) input = {0.0f, 0.0f, 0.0f};
        const int32_t row = input.z > 0.0f ? 1 : (input.z < 0.0f ? 7 : 4);
        // Row plus column: forward with x above 0 gives 1 - 1 = 0, no input gives 4, and back with
        // x below 0 gives 7 + 1 = 8.
        const int32_t cell = row + (input.x > 0.0f ? -1 : (input.x < 0.0f ? 1 : 0));
        // A short list gives no turn for the cells it lacks.
        if (cell < entry->directionTurns.count && cell < kDirectionCells &&
            entry->directionTurns[cell] != 0.0f)
            TurnRequest(request, entry->directionTurns[cell]);
    } else if (entry->groupMask != 0) {
        for (const TransformAlignment& item : package->transformAlignments) {
            // Shifting by 32 or more is undefined, so a group outside 0 to 31 counts as not named.
            // A mask of 6 names groups 1 and 2.
            const auto names = [&](int32_t group) {
                return group >= 0 && group < 32 && (entry->groupMask & (1u << group)) != 0;
            };
            if (!names(item.firstGroup) && !names(item.secondGroup)) continue;
            const float turn = anim.BlendedTurn();
            if (turn != 0.0f) TurnRequest(request, turn);
            // One matching alignment is enough, as the blended turn does not depend on which item
            // matched.
            break;
        }
    }
    if ((flags & kRequestContinue) != 0) request.ExtendLastSlot((flags & kRequestRepeat) != 0);
    if (layer == 1) {
        // An entry marked -1 runs on layer 1 alone, so whatever layer 2 still plays is faded out.
        if (entry->diagonal == -1) anim.Layer(2).FadeOut(kMoveFade);
        const int32_t a = MoveOffset(entry->diagonal);
        // The phase is taken from the move layer started last, so this has to run before Play
        // replaces that layer's sequence and before currentMoveLayer changes.
        SyncPhase(*package, request, anim.Layer(anim.currentMoveLayer));
        ExpandEvents(*package, request);
        anim.Layer(a + 1).Play(request, 0.0f, 0.0f);
        anim.currentMoveLayer = a + 1;
        // The ease heads for the layer just started: 0 for layer 1, 1 for layer 2.
        anim.layer2Ease.target = double(a);
        // A clip started by name was not picked by ChooseMoveClip, so its remembered choice must
        // not hold back the next pick.
        path.move.Reset();
    } else {
        SyncPhase(*package, request, anim.Layer(layer));
        ExpandEvents(*package, request);
        if ((flags & kRequestFollows) != 0)
            anim.Layer(layer).Queue(request, 0.0f);
        else
            anim.Layer(layer).Play(request, 0.0f, 0.0f);
    }
    // For a move clip this is channel 1, even when the clip itself went to layer 2.
    FireChannelEvents(layer);
    return 1;
}

// Returns 1 when the name resolved. An unresolved name still plays the empty request on layer 0
// and leaves modeText empty.
int32_t Character::SetPose(TextRef name, bool keep) {
    if (package == nullptr) return 0;
    ClipSequencePlayer& l0 = anim.Layer(0);
    const bool l0Active = (l0.State() & kPlayerActive) != 0;
    // The old pose counts as showing when it has weight, its clock has started and neither move
    // layer fully covers joint 0. Layer 2's weight is scaled by its ease: weight 1 at ease 0.5
    // gives 0.5, so the pose still shows.
    const bool hold = l0Active && l0.WeightNow() > 0.0f && l0.Clock() > 0.0 &&
                      anim.Layer(1).JointWeight(0) < 1.0f &&
                      anim.layer2Ease.time * anim.Layer(2).JointWeight(0) < 1.0;
    ClipSequence request;
    uint32_t flags = 0;
    // A pose that shows fades into the new one; else the new one cuts in.
    package->ResolveAnimation(request, flags, name, hold);
    const bool resolved = request.slots.count > 0;
    if (resolved) request.ExtendLastSlot(false);
    float offset = 0.0f;
    // With keep, the offset is the longest time that layers 1 to 3 need to reach full weight: 0.1,
    // 0.3 and 0 give 0.3.
    if (keep && l0Active)
        for (const int32_t i : {1, 2, 3})
            offset = std::fmax(offset, anim.Layer(i).TimeToFullWeight());
    l0.Play(request, offset, 0.0f);
    String text;
    if (resolved) {
        // The last slot is the one extended above, so its clip is the one that goes on running,
        // and its name is stored as the mode.
        const int32_t clip = request.slots[request.slots.count - 1].clip;
        if (clip >= 0 && clip < package->animations.count)
            text = String::FromRef(package->animations[clip].name);
    }
    modeText = text;
    return resolved ? 1 : 0;
}

// Finds the entry of set that best fits the wanted direction, then starts it unless the current
// choice is close enough to stay. With keep, the move layers and path.move are left alone, though
// the idle clip at the end may still be played.
void Character::ChooseMoveClip(const ControlEntry* set, bool keep) {
    MoveChoice& choice = path.move;
    Vector3f location;
    if (!GetLocation(location, false) || package == nullptr) {
        choice.Reset();
        // The set is remembered even without a location, so a later call with the same set is
        // treated as a continuation.
        choice.set = set;
        return;
    }
    // 2. The desired local direction d and speed s.
    Vector3f d = {0.0f, 0.0f, 0.0f};
    float s = 1.0f;
    Vector3f pathDirection;
    Vector3f aim;
    // A path takes precedence over direct input. Without an aim the body is taken to face along
    // the path, so the wanted direction is straight ahead.
    if (GetPathMove(pathDirection)) {
        if (GetInputAim(aim)) {
            const float h =
                HeadingBetween({aim.x - location.x, 0.0f, aim.z - location.z}, pathDirection);
            // The path direction as seen from the aim: a heading of 0 gives forward (0, 0, 1), and
            // pi/2 gives (-1, 0, 0).
            d = {-std::sin(h), 0.0f, std::cos(h)};
        } else {
            d = {0.0f, 0.0f, 1.0f};
        }
    } else if (!GetInputMotion(d)) {
        d = {0.0f, 0.0f, 0.0f};
        s = 0.0f;
    }
    d.y = 0.0f;
    // 3. The entry nearest the direction (the first on ties).
    const int32_t n = set != nullptr ? std::min(set->animations.count, set->angles.count) : 0;
    int32_t best = -1;
    Vector3f bestDirection = {0.0f, 0.0f, 1.0f};
    float value = 0.0f;
    if (s > 0.0f && n > 0) {
        float top = 0.0f;
        for (int32_t i = 0; i < n; ++i) {
            const Vector3f e = EntryDirection(set->angles[i]);
            // Entry directions have length 1, so the largest dot product marks the smallest angle,
            // and the length of d does not affect the order. With d = (0.6, 0, 0.8), angle 0
            // scores 0.8 and pi/2 scores 0.6, so angle 0 wins.
            const float dot = e.x * d.x + e.z * d.z;
            if (best < 0 || dot > top) {
                best = i;
                top = dot;
            }
        }
        bestDirection = EntryDirection(set->angles[best]);
        value = best < set->skews.count ? set->skews[best] : 0.0f;
    } else {
        s = 0.0f;
    }
    // 4. The maximum turn.
    const float maxTurn = set != nullptr ? set->idleTolerance : 0.0f;
    // The tolerance is a fraction of a half turn: 0.5 makes the character stand when its target
    // heading is more than pi/2 away. Zero or less turns the test off.
    if (maxTurn > 0.0f && maxTurn * kPi < std::fabs(GetHeadingToTarget())) s = 0.0f;
    // 5. Hysteresis against the current choice.
    const bool sameSet = set == choice.set;
    if (sameSet) {
        // Whether the end of an unaligned clip allows a new choice.
        bool late = false;
        if (choice.weight == 1.0f && choice.aligned == 0) {
            const ClipSequencePlayer& move = anim.Layer(1);
            const ClipSlot* slot = move.SlotA();
            // With the slot ending at 1.5 and the clock at 1.4, 0.1 is left, which is within 0.2
            // and allows a new choice. Without a slot it stays false and the call returns.
            late = slot != nullptr && double(slot->end) - move.Clock() <= kLateChoice;
            if (!late) return;
        } else if (s == choice.weight && bestDirection.x == choice.direction.x &&
                   bestDirection.z == choice.direction.z) {
            return;
        }
        if (s == choice.weight && n > 0 && s > 0.0f) {
            const float ad = DirectionAngle(d);
            const float current = std::fabs(WrapAngle(DirectionAngle(choice.direction) - ad));
            const float next = std::fabs(WrapAngle(DirectionAngle(bestDirection) - ad));
            // Stops flicker between neighbouring entries: the angles to the wanted direction must
            // differ by at least pi/2 divided by n, which is pi/8 for four entries.
            if (std::fabs(current - next) < (kPi / 2.0f) / float(n)) {
                // Within that margin the running clip simply goes on. If it is about to end, the
                // old entry is chosen again so that it restarts, provided its index still fits the
                // set.
                if (!late || choice.entry < 0 || choice.entry >= n) return;
                best = choice.entry;
                bestDirection = choice.direction;
                value = best < set->skews.count ? set->skews[best] : 0.0f;
            }
        }
    }
    // 6. The choice is played on the move layer.
    if (!keep) {
        choice.set = set;
        // Standing stores the same forward direction that the search starts from, so the next call
        // without motion compares equal and returns early.
        choice.direction = s > 0.0f ? bestDirection : Vector3f{0.0f, 0.0f, 1.0f};
        choice.entry = s > 0.0f ? best : -1;
        choice.weight = s;
        ClipSequence request;
        int32_t diagonal = 0;
        if (s > 0.0f) {
            // If this index lies outside the package, the request stays empty and the layer fades
            // over to nothing.
            const int32_t clip = set->animations[best];
            if (clip >= 0 && clip < package->animations.count) {
                const PackageAnimation& entry = package->animations[clip];
                uint32_t flags = 0;
                package->ResolveAnimation(request, flags, entry.name, true);
                for (ClipSlot& slot : request.slots) slot.turn = value;
                // A clip with groups is extended and may be replaced at any time, while one
                // without has its sync cleared and is held until its last stretch by the check
                // above.
                if (entry.groupMask != 0) {
                    request.ExtendLastSlot(false);
                    choice.aligned = 1;
                } else {
                    for (ClipSlot& slot : request.slots) slot.sync = 0;
                    choice.aligned = 0;
                }
                diagonal = entry.diagonal;
            }
        }
        const int32_t a = MoveOffset(diagonal);
        SyncPhase(*package, request, anim.Layer(anim.currentMoveLayer));
        ExpandEvents(*package, request);
        anim.Layer(a + 1).Play(request, 0.0f, kMoveFade);
        // Layer 2 - a is the other one of the pair: layer 2 when a is 0, layer 1 when a is 1.
        // Within the same set it keeps running, so the ease can blend between the two.
        if (!sameSet || diagonal == -1) anim.Layer(2 - a).FadeOut(kMoveFade);
        anim.currentMoveLayer = a + 1;
        anim.layer2Ease.target = double(a);
        FireChannelEvents(1);
    }
    // 7. Standing still in the same set: the mode's idle clip.
    if (s == 0.0f && sameSet) {
        ClipSequence idle;
        uint32_t flags = 0;
        package->ResolveAnimation(idle, flags, modeText.View(), true);
        if (idle.slots.count > 0) {
            const float turn = anim.BlendedTurn();
            if (turn != 0.0f) TurnRequest(idle, turn);
            idle.ExtendLastSlot(false);
            SyncPhase(*package, idle, anim.Layer(0));
            ExpandEvents(*package, idle);
            anim.Layer(0).Play(idle, 0.0f, 0.0f);
        }
    }
}

// Picks the landing with the lowest cost, the first on ties. In mode 2 with a drop of 2.5, an
// entry of mode 2 and height 2 costs 5, and one of mode 1 and height 4 costs 10, so the first
// wins.
void Character::ChooseLanding(const LandControl* set) {
    float h = animState.descent;
    // Without contacts the ground offset is taken off the drop: a descent of 3 with an offset of
    // 0.5 counts as 2.5.
    if (!EyeSphereHasContacts()) h -= animState.groundOffset;
    const int32_t m = animState.rootMotionMode;
    int32_t best = -1;
    int32_t lowest = 0;
    const int32_t n = set != nullptr ? std::min(set->links.count, set->animations.count) : 0;
    for (int32_t i = 0; i < n; ++i) {
        int32_t cost = 0;
        if (set->links[i].link != m) cost += kLandModeCost;
        if (h > set->links[i].path) cost += kLandHeightCost;
        if (best < 0 || cost < lowest) {
            best = i;
            lowest = cost;
        }
    }
    // Reset after the search has read them, and whether or not a landing was found, so the next
    // drop is measured from 0.
    animState.descent = 0.0f;
    animState.rootMotionMode = 1;
    const int32_t clip = best >= 0 ? set->animations[best] : -1;
    if (package != nullptr && clip >= 0 && clip < package->animations.count) {
        PlayAnimation(1, package->animations[clip].name, kMoveFade);
        return;
    }
    StopLayer(1, kMoveFade);
    // Without a landing clip there is nothing to steer, so the flag goes; when a clip is played,
    // it is left as it was.
    animState.flags &= ~kAnimSteerLand;
}

// Lets the layer fade out and ends its script event as discarded, not signalled, so the script can
// tell a stop from a finished clip.
void Character::StopLayer(int32_t layer, double fade) {
    if (!ValidLayer(layer)) return;
    anim.Layer(layer).FadeOut(float(fade));
    FlagAndRelease(channelEvents[layer], kEventDiscarded);
    RefreshChannelFlags(layer);
}

// Stops the layer at once, without a fade. An inactive layer is left untouched, its entries
// included.
void Character::ClearLayer(int32_t layer) {
    if (!ValidLayer(layer)) return;
    ClipSequencePlayer& player = anim.Layer(layer);
    if ((player.State() & kPlayerActive) == 0) return;
    baseArray<SequenceEvent>& entries = player.Sequence().events;
    if (entries.count > 0) {
        // Runs before the entries are marked and removed, while the layer's events can still be
        // fired.
        FireChannelEvents(layer);
        // Each entry's flags are overwritten by its place against the clock: at clock 0.8, an
        // entry at 1.0 is marked ahead and one at 0.5 passed. The channel flags are refreshed
        // before the entries go.
        for (SequenceEvent& entry : entries)
            entry.flags = double(entry.time) >= player.Clock() ? kEntryAhead : kEntryPassed;
        RefreshChannelFlags(layer);
        player.Sequence().RemoveEvents(0, entries.count);
    }
    player.Stop();
}

// Without renew this returns the current event, which may be null. With renew the old event is
// discarded and a new one stored, even if the layer has nothing left to play. The caller that
// keeps the returned pointer needs its own reference.
script::ScriptEvent* Character::ChannelEvent(int32_t layer, bool renew) {
    if (!ValidLayer(layer)) return nullptr;
    if (!renew) return channelEvents[layer];
    FlagAndRelease(channelEvents[layer], kEventDiscarded);
    script::ScriptContext* context = scene != nullptr ? scene->ScriptContext() : nullptr;
    script::ScriptEvent* event = context != nullptr ? context->NewEvent() : nullptr;
    if (event == nullptr) return nullptr;
    // This reference belongs to channelEvents and is the one FlagAndRelease gives back.
    event->AddRef();
    channelEvents[layer] = event;
    const ClipSequencePlayer& player = anim.Layer(layer);
    if ((player.State() & kPlayerActive) != 0 && !player.IsAtEnd()) return event;
    // An inactive or finished layer has nothing to wait for, so the new event is signalled and
    // released at once and the caller gets null.
    FlagAndRelease(channelEvents[layer], kEventSignalled);
    return nullptr;
}

// Acts on one action track of the body's skeleton: a slot part is added to the model's drawing
// when its draw flag is set, and an effect is passed to the action player. Other kinds do nothing.
void Character::FireSlotEvent(int32_t track) {
    if (model == nullptr || package == nullptr) return;
    const SkeletonData* skeleton = SkeletonView::Of(package->model).Data();
    if (skeleton == nullptr || track < 0 || uint32_t(track) >= skeleton->tracks.count) return;
    const ActionTrack& t = skeleton->tracks[uint32_t(track)];
    if (t.kind == kTrackSlotPart && (t.flags & kTrackDrawFlag) != 0) {
        SlotRenderRecord held;
        held.slot = t.index;
        model->AddSlotRenderPart(held);
    } else if (t.kind == kTrackEffect) {
        const TextRef effect = SkeletonView::Of(package->model).EffectNames().Name(t.index);
        if (effect.length == 0) {
            LogModelMessage(TextRef("action track names no effect entry"));
            return;
        }
        if (anim.actionPlayer == nullptr) return;
        ActionEffectEvent event;
        event.effect = String::FromRef(effect);
        // The effect is placed at the root's position at this moment, not at a joint.
        event.position = anim.RootTransform().translation;
        event.duration = t.duration;
        anim.actionPlayer->AppendEffectEvent(event);
    }
}

// Turns the blade and trail links of one model into records in bladeLinks. The slot is -1 for the
// body itself, and firstJoint shifts the model's joints into the body's numbering: joint 3 with
// firstJoint 40 is stored as 43.
void Character::BindBladeLinks(ModelInstance* held, int32_t slot, int32_t firstJoint) {
    if (held == nullptr) return;
    const SkeletonView view = SkeletonView::Of(held->element);
    // The body's pose lives in anim, while a held model brings its own evaluator, which may be
    // null.
    const SkeletonEvaluator* evaluator = held == model ? &anim : held->evaluator;
    for (int32_t i = 0; i < view.LinkCount(); ++i) {
        const LinkDefinition* link = view.Link(i);
        if (link == nullptr || link->kind != kLinkJointKind || link->joint < 0) continue;
        const TextRef name = link->name.View();
        // Checked before the compares, which read six bytes; both prefixes are exactly that long.
        if (name.length < kBladePrefix) continue;
        const bool blade = memcmp(name.data, "blade:", kBladePrefix) == 0;
        if (!blade && memcmp(name.data, "trail:", kBladePrefix) != 0) continue;
        const int32_t at = bladeLinks.Grow(1);
        if (at < 0) return;
        // Grow gives the index of the new element, and the record is constructed in place there. A
        // negative index means that it did not grow, and the remaining links are dropped.
        BladeLink* record = new (&bladeLinks[at]) BladeLink();
        record->name =
            String::FromRef(TextRef(name.data + kBladePrefix, name.length - kBladePrefix));
        record->joint = firstJoint + link->joint;
        record->slot = slot;
        record->blade = blade ? 1 : 0;
        // Stays the identity when there is no evaluator or the joint is out of its range, so the
        // points are then stored unchanged.
        Transform3d inverse;
        inverse.SetScaledIdentity(1.0);
        if (evaluator != nullptr && link->joint < evaluator->JointCount())
            inverse = evaluator->InverseRest(link->joint);
        // Moves a point from the model's rest pose into the space of its joint, computing in
        // double and storing as float.
        const auto local = [&](const float* p) {
            Vector3d v = {p[0], p[1], p[2]};
            inverse.TransformPointDouble(v);
            return Vector3f{float(v.x), float(v.y), float(v.z)};
        };
        // The block holds six floats, two points one after the other. Records without it keep
        // their default positions.
        if (const float* p = link->points.Get<const float>()) {
            record->position = local(p);
            record->secondPoint = local(p + 3);
        }
        if (const float* p = link->third.Get<const float>()) record->thirdPoint = local(p);
        if (link->valueKind == kLinkValueKind)
            if (const float* v = link->values.Get<const float>()) {
                record->values[0] = v[0];
                record->values[1] = v[1];
            }
    }
}

void Character::BindAllBladeLinks() {
    if (model == nullptr) return;
    BindBladeLinks(model, -1, 0);
    for (int32_t slot = 0; slot < model->slots.count; ++slot) {
        ModelInstance* held = model->slots[slot];
        if (held == nullptr) continue;
        // A held model lists the models it is linked to; the entry for this body gives the joint
        // offset. The break keeps a model listed twice from being bound twice.
        for (const LinkedModel& linked : held->linkedModels) {
            if (linked.model != model || linked.count <= 0) continue;
            BindBladeLinks(held, slot, linked.firstJoint);
            break;
        }
    }
}

// Reloads the clip's events in the sequences of all six layers, so that playing sequences pick up
// changed events without a restart.
void Character::RefreshClip(int32_t clip) {
    if (package == nullptr || clip < 0 || clip >= package->animations.count) return;
    for (int32_t i = 0; i < kCharacterLayers; ++i)
        ReloadEventsOfKey(*package, anim.Layer(i).Sequence(), clip);
}

bool Character::LayerHasEvent(int32_t layer, TextRef name) {
    if (!ValidLayer(layer)) return false;
    return anim.Layer(layer).FindEventForward(name, 2) >= 0;
}

// Swaps the clip in the layer's slots in place: the player is not restarted, and the slots keep
// their other values. An unknown name changes nothing.
void Character::SetLayerAction(int32_t layer, TextRef name) {
    if (!ValidLayer(layer) || package == nullptr) return;
    const int32_t clip = FindAnimation(name, package->animations);
    if (clip < 0) return;
    for (ClipSlot& slot : anim.Layer(layer).Sequence().slots) slot.clip = clip;
}

}  // namespace character
