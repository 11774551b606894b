// The character natives of identity and health, player slots, location,
// poses, layers and sound bones.
#include <new>

#include "character/animation_request.h"
#include "character/character_package.h"
#include "character/script_character_support.h"
#include "character/sound_link.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_flags.h"
#include "model/instance/model_instance.h"
#include "runtime/base/text_builder.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_module.h"

namespace character {

namespace {

// The layers the natives play on.
constexpr int32_t kMoveLayer = 1;
constexpr int32_t kScriptLayer = 3;
constexpr int32_t kItemsLayer = 4;
// The same index as kRotationLayer, so a clip played here turns the joints it covers on top of the
// lower layers' pose.
constexpr int32_t kShootLayer = 5;
// The fade PlayOn gives every clip it starts, and PlayClear's fade when the script passes none.
constexpr float kScriptFade = 0.2f;

// A layer index from a number argument; -1 (reported as a bad argument)
// outside the character's layers.
int32_t LayerArgument(NativeCall* call, int32_t i, int32_t otherwise) {
    // A missing or non-numeric argument is no error and takes the default. With six layers, 5 is
    // accepted, while 6 or -1 is reported and answers -1.
    if (!IsNumberArgument(call, i)) return otherwise;
    const int32_t layer = SaturatedInteger(NumberArgument(call, i));
    if (layer >= 0 && layer < kCharacterLayers) return layer;
    ReportBadArgument(call, i);
    return -1;
}

// The common path of the natives that start a clip. A negative layer comes from LayerArgument,
// which has already reported it, so it is dropped silently here. With answer set, the script also
// gets the event of the layer the clip was started on.
void PlayOn(NativeCall* call, int32_t layer, int32_t nameArgument, bool answer) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr || layer < 0) return;
    c->PlayAnimation(layer, TextArgument(call, nameArgument), kScriptFade);
    if (answer) AnswerEvent(call, c->ChannelEvent(layer, true));
}

// Null covers both a bad character argument and a character without a game state; the health and
// armor natives then change nothing and answer nothing.
CharacterGameState* GameStateOf(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    return c != nullptr ? c->gameState : nullptr;
}

}  // namespace

int32_t CharacterId(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c != nullptr && c->package != nullptr) AnswerText(call, c->package->name.View());
    return 0;
}

int32_t WriteDriver(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    // Anything but a text as the second argument takes the driver away.
    if (!IsTextArgument(call, 1)) {
        c->SetDriver(nullptr);
        return 0;
    }
    const TextRef name = TextArgument(call, 1);
    AiDriver* driver = Rules().CreateDriver(name, *c);
    // An unknown name is reported and the present driver stays, because SetDriver has not been
    // called yet.
    if (driver == nullptr) {
        Report(call, kMsgMissing, name);
        return 0;
    }
    c->SetDriver(driver);
    // A driver given to an already frozen model must start frozen too. A character without a model
    // counts as not frozen.
    driver->SetFrozen(c->model != nullptr && (c->model->flags & kModelFrozen) != 0);
    return 0;
}

int32_t SetControl(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    // Without a number the character goes to slot 0. A number outside 0 to kPlayerSlots - 1 is
    // reported and no slot changes.
    const int32_t slot = IsNumberArgument(call, 1) ? SaturatedInteger(NumberArgument(call, 1)) : 0;
    if (slot < 0 || slot >= kPlayerSlots) {
        ReportBadArgument(call, 1);
        return 0;
    }
    Rules().SetPlayerCharacter(slot, c);
    return 0;
}

int32_t WriteArmor(NativeCall* call) {
    if (CharacterGameState* state = GameStateOf(call)) state->SetArmor(NumberArgument(call, 1));
    return 0;
}

int32_t ReadHealth(NativeCall* call) {
    if (CharacterGameState* state = GameStateOf(call)) AnswerNumber(call, state->Health());
    return 0;
}

// Health written also sets the maximum.
int32_t WriteHealth(NativeCall* call) {
    if (CharacterGameState* state = GameStateOf(call)) {
        const float value = NumberArgument(call, 1);
        state->SetHealth(value);
        state->SetMaxHealth(value);
    }
    return 0;
}

int32_t WriteMaxHealth(NativeCall* call) {
    if (CharacterGameState* state = GameStateOf(call)) state->SetMaxHealth(NumberArgument(call, 1));
    return 0;
}

int32_t ReadMaxHealth(NativeCall* call) {
    if (CharacterGameState* state = GameStateOf(call)) AnswerNumber(call, state->MaxHealth());
    return 0;
}

int32_t WriteHealthRefill(NativeCall* call) {
    if (CharacterGameState* state = GameStateOf(call))
        state->SetHealthRefill(NumberArgument(call, 1));
    return 0;
}

// Reads player slot 0. An empty slot answers the number 0, so the script gets a value either way.
int32_t ControlCharacter(NativeCall* call) {
    Character* c = Rules().PlayerCharacter(0);
    if (c != nullptr)
        AnswerCharacter(call, c);
    else
        AnswerNumber(call, 0.0f);
    return 0;
}

// A player's program runs only for that player's character.
int32_t PlayerExecute(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    ScriptHandlerRef handler;
    call->TakeProgramArgument(1, handler);
    for (int32_t slot = 0; slot < kPlayerSlots; ++slot) {
        // The first slot that holds this character decides; later slots are not tried.
        if (Rules().PlayerCharacter(slot) != c) continue;
        ScriptModule* module = Rules().PlayerModule(slot);
        // The program must belong to this player's own module. An empty program, a slot without a
        // module or a program of another module leaves the loop and ends in the bad-context
        // report, as does a character no player controls.
        if (handler.IsEmpty() || module == nullptr || handler.module != module) break;
        // Start may give no instance; then nothing runs, and this is not reported.
        if (ProgramInstance* instance = handler.Start()) instance->Resume();
        return 0;
    }
    Report(call, kMsgBadContext);
    return 0;
}

int32_t WriteLocation(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr || c->IsRemoved()) return 0;
    const SceneWaypoint* waypoint = FindWaypoint(call, *c, TextArgument(call, 1));
    if (waypoint == nullptr) return 0;
    c->PlaceAt(waypoint->position);
    const Vector3f& d = waypoint->direction;
    // A waypoint with direction (0, 0, 0) gives no facing, so the character is moved but keeps the
    // way it looks.
    if (d.x != 0.0f || d.y != 0.0f || d.z != 0.0f) c->FaceTowards(d);
    return 0;
}

// Out of view, not out of the scene.
int32_t HideLocation(NativeCall* call) {
    if (Character* c = CharacterArgument(call, 0)) c->Unplace();
    return 0;
}

int32_t WritePose(NativeCall* call) {
    if (Character* c = CharacterArgument(call, 0)) c->SetPose(TextArgument(call, 1), false);
    return 0;
}

int32_t WriteHidePose(NativeCall* call) {
    if (Character* c = CharacterArgument(call, 0)) c->SetPose(TextArgument(call, 1), true);
    return 0;
}

int32_t PlayNamed(NativeCall* call) {
    PlayOn(call, kScriptLayer, 1, true);
    return 0;
}

// Stops the layer that PlayNamed and Move3 play on, with the fade from the second argument if
// there is one.
int32_t PlayClear(NativeCall* call) {
    if (Character* c = CharacterArgument(call, 0))
        c->StopLayer(kScriptLayer, NumberArgument(call, 1, kScriptFade));
    return 0;
}

// Asks for a layer's event without starting a clip, unlike PlayOnLayer. The script layer is used
// when no layer number is given.
int32_t PlayEvent(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    const int32_t layer = LayerArgument(call, 1, kScriptLayer);
    if (c != nullptr && layer >= 0) AnswerEvent(call, c->ChannelEvent(layer, false));
    return 0;
}

// The layer takes argument 1, so the clip name moves to argument 2.
int32_t PlayOnLayer(NativeCall* call) {
    PlayOn(call, LayerArgument(call, 1, kScriptLayer), 2, true);
    return 0;
}

int32_t Move(NativeCall* call) {
    PlayOn(call, kMoveLayer, 1, false);
    return 0;
}

// Plays on the same layer as PlayNamed but answers no event.
int32_t Move3(NativeCall* call) {
    PlayOn(call, kScriptLayer, 1, false);
    return 0;
}

int32_t PlayShoot(NativeCall* call) {
    PlayOn(call, kShootLayer, 1, false);
    return 0;
}

int32_t MoveItems(NativeCall* call) {
    PlayOn(call, kItemsLayer, 1, false);
    return 0;
}

int32_t SetupItems(NativeCall* call) {
    if (Character* c = CharacterArgument(call, 0)) c->SetupItems(TextArgument(call, 1));
    return 0;
}

// The ground's step folder + "\" + the name, at the eye.
int32_t PlayStepSound(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    TextBuilder name;
    name.Append(TextRef("%s\\%s"))
        .ArgText(SoundCatalog().StepFolder(c->groundMaterial))
        .ArgText(TextArgument(call, 1));
    SoundSource* sound = SoundCatalog().PlayAt(name.Text(), EyeLocation(*c));
    if (sound == nullptr) {
        Report(call, kMsgMissing, name.Text());
        return 0;
    }
    if (call->result != nullptr) {
        call->result->SetObject(SoundCatalogLink::kScriptSoundType, sound);
        // The value takes its own count when it is kept.
    }
    // Gives back the reference that PlayAt handed over. It runs whether or not there is a result
    // to fill; skipping it would keep the sound alive for good.
    sound->ReleaseReference();
    return 0;
}

namespace {

// Answers the first bone with that name, as a pointer into soundBones. Do not hold it across a
// Grow of that array, which may move the elements.
SoundBone* FindSoundBone(Character& c, TextRef name) {
    for (SoundBone& bone : c.soundBones)
        if (bone.jointName.Equals(name)) return &bone;
    return nullptr;
}

}  // namespace

int32_t SetSoundMixer(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    // The count is tested before arguments[1] is read, and the type tag before the cast, since
    // object may point to something other than a sound.
    auto* sound = call->argumentCount > 1 && call->arguments[1].type == int32_t(kArgSoundValue)
                      ? static_cast<SoundSource*>(call->arguments[1].object)
                      : nullptr;
    if (c == nullptr || sound == nullptr) return 0;
    const TextRef name = TextArgument(call, 2);
    SoundBone* bone = FindSoundBone(*c, name);
    if (bone == nullptr) {
        Report(call, kMsgMissing, name);
        return 0;
    }
    // The bone's list holds its own reference, taken only when the sound was really added; a
    // failed Add leaves the count as it was.
    if (bone->sources.Add(sound) >= 0) sound->AddReference();
    return 0;
}

int32_t CreateSoundMixer(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    const int32_t at = c->soundBones.Grow(1);
    if (at < 0) return 0;
    // Grow provides the room and the bone is constructed in place there, before its fields are
    // assigned.
    SoundBone* bone = new (&c->soundBones[at]) SoundBone();
    // No joint until SetSoundMixerLink sets one.
    bone->joint = -1;
    // This is the name that SetSoundMixer and SetSoundMixerLink later find the bone by.
    bone->jointName = String::FromRef(TextArgument(call, 1));
    return 0;
}

int32_t SetSoundMixerLink(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    const TextRef boneName = TextArgument(call, 1);
    SoundBone* bone = FindSoundBone(*c, boneName);
    if (bone == nullptr) {
        Report(call, kMsgMissing, boneName);
        return 0;
    }
    const TextRef jointName = TextArgument(call, 2);
    const int32_t joint =
        c->model != nullptr ? SkeletonView::Of(c->model->element).FindJoint(jointName) : -1;
    // Reached with -1 when the skeleton lacks the joint and also when the character has no model.
    // A joint linked earlier is kept.
    if (joint < 0) {
        Report(call, kMsgMissingLinkSource, jointName);
        return 0;
    }
    // Only the index changes; jointName stays as it was created, so later lookups still use the
    // first name.
    bone->joint = joint;
    return 0;
}

}  // namespace character

// ---------------------------------------------------------------------------
// Timed events and durations

namespace character {

namespace {

// The first animation layer above the pose: the one whose clip FindEvent
// reads and PlayDuration measures.
constexpr int32_t kEventLayer = kMoveLayer;
constexpr int32_t kMainLayer = kMoveLayer;
constexpr char kEventTimeName[] = "p";

// Answers {"p": time}.
void AnswerEventTime(NativeCall* call, float time) {
    // When the array cannot be made, nothing is answered; otherwise elements[0] exists and can be
    // filled.
    if (!call->MakeResultArray(1)) return;
    ScriptElementSlot& slot = call->result->elements[0];
    slot.name = String::FromCString(kEventTimeName);
    slot.node->type = kScriptNumber;
    slot.node->number = time;
}

// The end of the last clip of the sequence, or of the one before it when
// the last one loops; -1 without clips.
float SequenceEnd(const ClipSequence& sequence) {
    int32_t last = sequence.slots.count - 1;
    // Steps back one slot at most. With slots ending at 1.5 and 3.0, the last one looping, the
    // answer is 1.5; a single looping clip still answers its own end.
    if (last > 0 && sequence.slots[last].loop != 0) --last;
    return last >= 0 ? sequence.slots[last].end : -1.0f;
}

// The named animation of the character's package resolved from its start.
bool ResolveNamed(Character& c, TextRef name, ClipSequence& sequence) {
    if (c.package == nullptr) return false;
    uint32_t flags = 0;
    c.package->ResolveAnimation(sequence, flags, name, false);
    // Events must be expanded before the sequence is handed back, because FindEventOf searches
    // sequence.events.
    ExpandEvents(*c.package, sequence);
    return sequence.slots.count > 0;
}

}  // namespace

int32_t FindEvent(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    const ClipSequencePlayer& layer = c->anim.Layer(kEventLayer);
    // Answers the time left until the event, not its place in the sequence: an event at 2.0 with
    // the clock at 0.5 gives 1.5. Without a match nothing is answered.
    const int32_t event = layer.FindEventForward(TextArgument(call, 1), kEventForward);
    if (event >= 0)
        AnswerEventTime(call, float(layer.Sequence().events[event].time - layer.Clock()));
    return 0;
}

int32_t PlayDuration(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    const ClipSequencePlayer& layer = c->anim.Layer(kMainLayer);
    const float end = SequenceEnd(layer.Sequence());
    // The time left on the layer: an end of 3.0 with the clock at 1.0 gives 2.0. A layer without
    // clips gives 0, and a clock past the end gives a negative number.
    AnswerNumber(call, end >= 0.0f ? float(end - layer.Clock()) : 0.0f);
    return 0;
}

// The animation name is argument 0 and the character argument 1. Nothing has to be playing: the
// answer is the event's time from the start of the resolved sequence.
int32_t FindEventOf(NativeCall* call) {
    Character* c = CharacterArgument(call, 1);
    ClipSequence sequence;
    if (c == nullptr || !ResolveNamed(*c, TextArgument(call, 0), sequence)) return 0;
    const TextRef name = TextArgument(call, 2);
    for (const SequenceEvent& event : sequence.events) {
        if (!event.name.Equals(name)) continue;
        AnswerEventTime(call, event.time);
        return 0;
    }
    return 0;
}

int32_t PlayDurationOf(NativeCall* call) {
    Character* c = CharacterArgument(call, 1);
    ClipSequence sequence;
    if (c == nullptr || !ResolveNamed(*c, TextArgument(call, 0), sequence)) {
        AnswerNumber(call, 0.0f);
        return 0;
    }
    // ResolveNamed has made sure there is at least one slot, so the -1 for an empty sequence
    // cannot come from here.
    AnswerNumber(call, SequenceEnd(sequence));
    return 0;
}

}  // namespace character
