// What every character of one kind shares: the animations taken from the
// kind's model with their events, the tables of its package files (events,
// effect, matrix, control, animation, state and action tables), its script
// images and weapons, and what the post-load step derives from the model
// (spheres, head joint, root height). Built once on the main thread when
// the first character of the kind is made, then shared read-only; only
// FindGeometryMask adds to it later.
//
// The readers of each table fill their own members; every record here owns
// what it holds, so Destroy and ComputeMemoryUse cover the whole package.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "character/rules_link.h"
#include "character/state_groups.h"
#include "geometry/transform34f.h"
#include "model/animation/clip_matrix_joint_sampler.h"
#include "model/animation/clip_sequence.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"
#include "script/vm/script_value.h"

namespace runtime {
class Path;
struct CharacterRecord;
struct ContentServices;
struct LoadedElement;
struct SphereRecord;
struct SkeletonData;
}  // namespace runtime

namespace script {
struct DataTable;
struct ManifestGroup;
struct ResourceManifest;
struct ScriptImage;
struct TableNode;
}  // namespace script

namespace shell {
class KeyTable;
struct ModelHandlerType;
}  // namespace shell

namespace geometry {
class ViewSetupEditor;
}

namespace model {
class ClipSequencePlayer;
}

namespace character {

struct StateCompileContext;

// Joint masks the package makes: one block holding the mask and a weight
// per joint (all 0). Null when memory runs out.
JointMask* NewJointMask(TextRef name, int32_t jointCount);
void FreeJointMask(const JointMask* mask);

// One event of one animation.
struct AnimationEventSlot {
    uint32_t mask = kEventForward | kEventRepeating;
    float phase = 0.0f;  // 0..1 of the clip
    String text;
    int32_t reserved = 0;     // copied as the hit count of sequence events
    int32_t timedEvent = -1;  // index of its timed event, -1 when none
};

inline void ReleaseArrayItem(AnimationEventSlot& slot) {
    slot.text.Release();
}

// One per model clip, in clip order.
struct PackageAnimation {
    double length = 0.0;  // animation time units per whole phase at speed 1
    TextRef name;         // the clip's name inside the model data
    float speed = 1.0f;
    float blendTime = 0.2f;
    float secondBlendTime = 0.2f;
    baseArray<AnimationEventSlot> events;
    baseArray<int32_t> rangeEvents;
    uint32_t groupMask = 0;  // bit g: member of animation group g
    int32_t diagonal = -1;
    const BlendMatrix* blendMatrix = nullptr;  // owned; see FreeBlendMatrix
    baseArray<float> directionTurns;
};

// A blend matrix the package reader made: the record, its points and its
// triangles each in a block of the current heap.
void FreeBlendMatrix(const BlendMatrix* matrix);

inline void ReleaseArrayItem(PackageAnimation& animation) {
    animation.events.clear();
    animation.rangeEvents.clear();
    FreeBlendMatrix(animation.blendMatrix);
    animation.blendMatrix = nullptr;
    animation.directionTurns.clear();
}

// An event the animations fire: one of the model's clip events, or an
// entry of an events table.
struct TimedEvent {
    const TableNode* entry = nullptr;  // the entry's value nodes; null for model events
    int32_t modelEvent = -1;           // the model's action track, -1 for table events
    int32_t kind = 0;
    int32_t sign = 0;
    int32_t index = -1;        // the flag index of a flag event
    int32_t eventsTable = -1;  // -1 for model events
    const ManifestGroup* sound = nullptr;
    baseArray<String> codeTexts;
    baseArray<String> extraTexts;
};

inline void ReleaseArrayItem(TimedEvent& event) {
    event.codeTexts.clear();
    event.extraTexts.clear();
}

// An event that holds between phases of the animations that list it.
struct RangeEvent {
    const TableNode* entry = nullptr;
    int32_t kind = 0;
    String text;
    int32_t index = -1;
    int32_t eventsTable = -1;
    const ManifestGroup* sound = nullptr;
    baseArray<float> times;  // pairs: start phase, end phase
};

inline void ReleaseArrayItem(RangeEvent& event) {
    event.text.Release();
    event.times.clear();
}

// Maps the phase of one animation group onto another's (a walk handing over
// to a run at the matching foot): key i of `from` maps to key i of `to`.
struct PhaseAlignment {
    baseArray<float> from;
    baseArray<float> to;
    int32_t firstGroup = 0;
    int32_t secondGroup = 0;
};

inline void ReleaseArrayItem(PhaseAlignment& alignment) {
    alignment.from.clear();
    alignment.to.clear();
}

struct TransformAlignment {
    int32_t firstGroup = 0;
    int32_t secondGroup = 0;
};

// What an attribute block of the state table applies while its filter holds.
struct StateAttribute {
    int32_t line = 0;
    const StateGroup* filter = nullptr;
    StateBits mask;
    StateBits rejectFlags;
    uint32_t movement = 0;
    // A value given or not: the type word is 0 when the block sets none.
    struct Value {
        int32_t type = 0;
        float number = 0.0f;
    };
    Value airSpeed;
    Value bodyMass;
    int32_t blockType = 0;
    int32_t comboMode = 0;
    int32_t store = -1;    // appear entry index
    int32_t channel = -1;  // flag index
    int32_t handler = -1;  // index into the mode's handlers
    const ViewSetupEditor* viewSetup = nullptr;
};

struct ModeHandler {
    String name;
    int32_t previousUses = 0;
    int32_t uses = 0;
};

inline void ReleaseArrayItem(ModeHandler& handler) {
    handler.name.Release();
}

struct HitReaction {
    const StateGroup* group = nullptr;
    int32_t impactClass = 0;
};

// One mode of the state table; the array index is the mode index.
struct StateMode {
    int32_t index = 0;
    String name;
    uint32_t action1Mask = 0;
    uint32_t action2Mask = 0;
    uint32_t actionFlags = 0;
    uint32_t triggerFlags = 0;
    float turnSpeed = 5.0f;
    float turnStart = 1.2f;  // radians
    float brakeDelay = 0.2f;
    float viewDistance = 4.0f;
    const ViewSetupEditor* viewSetup = nullptr;
    // Light and middle hits: time, then count.
    float admitLightTime = 0.0f;
    float admitMiddleTime = 0.0f;
    float admitLightCount = 0.0f;
    float admitMiddleCount = 0.0f;
    baseArray<StateAttribute> attributes;
    baseArray<ModeHandler> handlers;
    baseArray<HitReaction> hitReactions;
};

inline void ReleaseArrayItem(StateMode& mode) {
    mode.name.Release();
    mode.attributes.clear();
    mode.handlers.clear();
    mode.hitReactions.clear();
}

// Action codes of a link, stored in its records and dispatched on when
// the link is taken.
enum LinkActionCode : int32_t {
    kLinkPose = 0,
    kLinkMove = 1,
    kLinkMove3 = 3,
    kLinkShoot = 5,
    kLinkCode = 256,
    kLinkControl = 257,
    kLinkMode = 258,
    kLinkPoseControl = 259,
    kLinkNotify = 260,
    kLinkLandControl = 261,
    kLinkAlignGround = 512,
    kLinkAlignNone = 513,
    kLinkEvent = 769,
};

struct LinkArgument {
    ScriptValue value;
};

inline void ReleaseArrayItem(LinkArgument& argument) {
    argument.value.Clear();
}

// What a link does when taken; only code actions carry arguments.
struct LinkAction {
    int32_t kind = 0;
    String text;  // pose, animation, program, mode or control name
    baseArray<String> argumentNames;
    baseArray<LinkArgument> argumentValues;
};

inline void ReleaseArrayItem(LinkAction& action) {
    action.text.Release();
    action.argumentNames.clear();
    action.argumentValues.clear();
}

class Character;
struct TransitionContext;

// A transition between states.
struct StateLink {
    // Why the link would not be taken now: the first reason, or "ok".
    static const char* Explain(const Character& character, const TransitionContext& context,
                               const StateLink& link);

    int32_t kind = 0;    // mode form: 1 command, 2 states entered, 3 states left
    uint32_t flags = 0;  // bit 0 debug, bit 1 reject without argument
    int32_t line = 0;
    int32_t id = -1;     // link id index
    int32_t script = 0;  // script image of the table it was read from
    const StateGroup* source = nullptr;
    const StateGroup* target = nullptr;
    StateBits sourceMask = StateBits::AllSet();
    StateBits targetMask = StateBits::AllSet();
    const StateGroup* addGroup = nullptr;
    const StateGroup* removeGroup = nullptr;
    const StateGroup* replaceGroup = nullptr;
    const StateGroup* stateGroup = nullptr;
    StateBits rejectFlags;
    StateBits unusedFlags;
    int32_t switchFlag = -1;
    const StateGroup* acceptedState = nullptr;
    float acceptedValue = 0.0f;
    baseArray<LinkAction> actions;
};

inline void ReleaseArrayItem(StateLink& link) {
    link.actions.clear();
}

// A named way into the state machine for a character placed in the scene.
struct AppearEntry {
    StateLink link;
    String name;
};

inline void ReleaseArrayItem(AppearEntry& entry) {
    ReleaseArrayItem(entry.link);
    entry.name.Release();
}

// A control row: animations by the input direction they answer.
struct ControlEntry {
    String name;
    baseArray<int32_t> animations;
    baseArray<float> angles;  // radians, one per animation
    baseArray<float> skews;   // may be shorter than the angles; missing ones are 0
    float idleTolerance = 0.5f;
};

inline void ReleaseArrayItem(ControlEntry& control) {
    control.name.Release();
    control.animations.clear();
    control.angles.clear();
    control.skews.clear();
}

struct LandLink {
    int32_t link = 0;
    float path = 0.0f;
};

struct LandControl {
    String name;
    baseArray<int32_t> animations;  // -1 for an entry without an animation
    baseArray<LandLink> links;      // one per animation entry
};

inline void ReleaseArrayItem(LandControl& control) {
    control.name.Release();
    control.animations.clear();
    control.links.clear();
}

// How an action moves the character towards its target.
struct AlignMotion {
    float a = 0.0f;
    float range = 1.0f;
    int32_t mode = 0;       // 0 none, 1 snap, 2 snap to target, 3 final position, 4 turn
    Transform34f end = {};  // set by "final_pos" only
};

// A row of an action table.
struct CharacterAction {
    String name;
    String model;
    String type;
    String area;
    String filter;
    int32_t slot[2] = {-1, -1};
    int32_t source = -1;       // the script the table belongs to
    int32_t targetModel = -1;  // in the model catalog
    AlignMotion first;
    AlignMotion second;
    int32_t word = 0;
    float weight = 0.5f;
};

inline void ReleaseArrayItem(CharacterAction& action) {
    action.name.Release();
    action.model.Release();
    action.type.Release();
    action.area.Release();
    action.filter.Release();
}

// Input binding kinds.
constexpr int32_t kBindingCommand = 0;
constexpr int32_t kBindingShift = 1;
constexpr int32_t kBindingTrigger = 2;

// Player input turned into a state-table command.
struct InputBinding {
    String command;
    int32_t reserved = 0;
    int32_t keySlot = -1;  // action slot of the key table
    uint32_t modifierMask = 0;
    int32_t kind = kBindingCommand;
    const TableNode* node = nullptr;  // the "option" entry
    int32_t defaultKeySlot = -1;
    int32_t defaultKind = kBindingCommand;
};

inline void ReleaseArrayItem(InputBinding& binding) {
    binding.command.Release();
}

// The items a character of the kind can carry, grouped into options.
struct InventoryDefinition {
    HashedStringArray itemNames;
    baseArray<float> itemLimits;     // one per item, default 1
    baseArray<int32_t> itemOptions;  // one per item, -1: in no option
    baseArray<String> optionIds;
    baseArray<String> optionTitles;
    baseArray<String> stockNames;
    baseArray<float> stockAmounts;  // kInfiniteStock: no limit
};

// "infinite" in a stock line.
constexpr float kInfiniteStock = 3.4028235e38f;

// Dynamics flag bits.
constexpr uint32_t kDynamicsBlockView = 1;
constexpr uint32_t kDynamicsNoLinkedContact = 2;
constexpr uint32_t kDynamicsSpecialFloor = 4;
constexpr uint32_t kDynamicsAlignFloor = 8;

struct CharacterDynamics {
    uint32_t flags = 0;
    float airSpeed = 3.0f;
    float jumpHeight = 1.75f;
    float bodyMass = 1.0f;
    float landDistance = 1.0f;
    float gravity = 19.6f;
    float maxBallisticSpeed = 6.05f;
    float maxAscend = 0.6f;
    float maxDescend = 0.4f;
};

// An events file a script image of the package declared.
struct EventsTable {
    String path;
    DataTable* table = nullptr;  // one use held
    ResourceManifest* sounds = nullptr;
    int32_t image = -1;
};

inline void ReleaseArrayItem(EventsTable& table) {
    table.path.Release();
}

// The sphere records of the model's skeleton.
struct SphereList {
    int32_t count = 0;
    const SphereRecord* records = nullptr;
};

// Result flags of a request.
constexpr uint32_t kRequestContinue = 0x1;  // ends with "...": extend the last clip
constexpr uint32_t kRequestRepeat = 0x2;    // the last clip repeats whole cycles
constexpr uint32_t kRequestFollows = 0x4;   // begins with "...|" or "...,"

// State-table forms.
constexpr int32_t kStateForm = 0;
constexpr int32_t kModeForm = 1;

class CharacterPackage {
public:
    CharacterPackage() = default;
    CharacterPackage(const CharacterPackage&) = delete;
    CharacterPackage& operator=(const CharacterPackage&) = delete;
    ~CharacterPackage() { Destroy(); }

    // Clears every member: empty lists and names, default dynamics, no
    // inventory, -1 for the sphere and joint indices.
    void Init(LoadedElement* element);
    // Releases everything the package owns and leaves it as Init left it.
    void Destroy();
    // Heap bytes of the package's own blocks.
    int64_t ComputeMemoryUse() const;

    // Reads the package's files in their fixed order; the caller has set
    // the catalog index, name, catalog entry, class and title after Init.
    // Problems are logged and cost only what they concern.
    void Load();
    // What the model gives after loading: spheres, head joint, root height
    // and head offset.
    void FinishLoad();

    // -1 when none (exact names).
    int32_t FindModeIndex(TextRef modeName) const;
    // The mode's index, adding a mode with the defaults when missing (-1
    // when memory runs out).
    int32_t FindOrAddMode(TextRef modeName);
    // The first group of the key with that name; null when none.
    StateGroup* FindGroup(int32_t key, TextRef groupName) const;
    // The flag's index, added when missing; -1 for a new name once 256 are
    // held (a held name is always found).
    int32_t FlagIndex(TextRef flagName);
    int32_t FindAppearEntry(TextRef entryName) const;
    // The joint mask of a mask clip of the model, made the first time it is
    // asked for; null when the model has no mask clip of that name.
    const JointMask* FindGeometryMask(TextRef maskName);
    // Whether the mask weighs the joint or one of its parents above 0.
    bool MaskCoversJoint(const JointMask* mask, int32_t joint) const;

    // The readers of the package's tables, in the order Load calls them;
    // each fills only its own members.
    void ReadEffectTable(const DataTable& table);
    void ReadMatrixTable(const DataTable& table);
    void ReadControlTable(const DataTable& table);
    void ReadAnimationTable(const DataTable& table);
    // The state table at path; folders[k] is the folder of script image k.
    void ReadDefinitions(TextRef path, const baseArray<Path>& folders);
    // The entries of the state table an import definition names, compiled
    // into the context of the table at path.
    void LoadStateTable(TextRef path, const baseArray<Path>& folders, const TableNode& definition,
                        StateCompileContext& context);
    void ReadEventsTable(int32_t index);
    void ReadActionTable(const DataTable& table, int32_t source);

    // Parses a request into the sequence after its current length and ors
    // the result flags. With fades on, each clip fades in over its blend
    // time and the default fade is 0.2; with fades off both are 0.
    void ResolveAnimation(ClipSequence& sequence, uint32_t& flags, TextRef request,
                          bool fadesOn) const;
    // The phase the `to` animation takes when a layer leaves `from` at
    // phase; out stays as it is when no alignment joins their groups.
    void MapPhase(int from, int to, float phase, float& out) const;

    int32_t catalogIndex = -1;
    String name;
    CharacterRecord* catalogEntry = nullptr;
    LoadedElement* model = nullptr;
    const ModelHandlerType* characterClass = nullptr;
    baseArray<ScriptImage*> scriptImages;  // 0: the package's own; null when missing
    baseArray<String> eventsTableNames;
    baseArray<EventsTable> eventsTables;
    baseArray<const JointMask*> jointMasks;  // owned (NewJointMask)
    baseArray<PackageAnimation> animations;
    baseArray<TimedEvent> timedEvents;
    baseArray<RangeEvent> rangeEvents;
    baseArray<PhaseAlignment> phaseAlignments;
    baseArray<TransformAlignment> transformAlignments;
    baseArray<StateLink> stateLinks;
    baseArray<AppearEntry> appearEntries;
    baseArray<int32_t> debugLinks;
    StateGroupList stateGroups;
    baseArray<StateMode> modes;
    baseArray<ControlEntry> controls;
    baseArray<LandControl> landControls;
    baseArray<String> linkNames;
    baseArray<String> flagNames;  // at most 256
    baseArray<CharacterAction> actions;
    KeyTable* keyTable = nullptr;
    baseArray<InputBinding> inputBindings;
    baseArray<const WeaponDefinition*> weapons;  // the game rules'
    int32_t stateTableForm = kStateForm;
    InventoryDefinition* inventory = nullptr;  // made with new
    String displayTitle;
    SphereList spheres;
    CharacterDynamics dynamics;
    int32_t eyeSphere = -1;
    int32_t secondSphere = -1;
    int32_t highestSphereNumber = -1;
    int32_t headJoint = -1;
    float rootHeight = 0.0f;
    float headOffset[3] = {0.0f, 0.0f, 0.0f};

private:
    void ReadAnimations();
    void ReadScriptMembers();
};

// The package of a kind of the character catalog, loaded the first time it
// is asked for; null when the kind or its model cannot be had.
CharacterPackage* GetCharacterPackage(int32_t kind);

// Sets the data layer's hooks that size and destroy packages.
void AddCharacterContentServices(ContentServices* services);

// Whether a file name taken from data stays inside the data folder: no
// root, drive, empty component or "..".
bool StaysInDataFolder(TextRef fileName);

}  // namespace character
