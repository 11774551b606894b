// One actor of a scene: a model instance (its body) bound to a character
// package (its kind), posed by its own `CharacterAnim`, driven each frame by
// the scene through `Tick`, `Update` and `EvaluatePose`, and answering its
// model through `CharacterHandler`.
//
// A removed character stays allocated on the scene's deferred-delete list
// while it is counted, while its model has users and while the path finder
// may still touch its path command (state word 1, 2 or 4).
#pragma once

#include <cstdint>

#include "character/character_anim.h"
#include "character/character_namespace.h"
#include "character/commands.h"
#include "character/path_request.h"
#include "character/query_filters.h"
#include "character/rules_link.h"
#include "character/state_groups.h"
#include "character/state_machine.h"
#include "character/weapon_state.h"
#include "geometry/geometry_filter.h"
#include "geometry/transform3d.h"
#include "model/body/impulse_record.h"
#include "model/instance/damage_info.h"
#include "model/instance/model_handler.h"
#include "model/model_scene.h"
#include "runtime/base/base_array.h"
#include "runtime/base/command.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/perf_timer.h"
#include "runtime/files/data_stream.h"

namespace effects {
struct TrailSource;
}  // namespace effects

namespace geometry {
struct ModelBody;
}  // namespace geometry

namespace model {
class ObjectLink;
struct JointMask;
}  // namespace model

namespace runtime {
struct MeshCapsule;
}  // namespace runtime

namespace script {
struct ScriptEvent;
struct ScriptModule;
}  // namespace script

namespace character {

class AiDriver;
class Character;
class CharacterGameState;
class CharacterPackage;
class SoundSource;
struct CharacterAction;
struct StateLink;
struct TimedEvent;
struct ControlEntry;
struct LandControl;
struct InventoryOffer;
struct InventoryItem;
struct InventorySaveRecord;
struct StateMode;

// Characters that act as one unit; owned jointly by its members, who are
// at least two.
struct CharacterGroup {
    baseArray<Character*> members;
};

struct AppearAction;

// What a shot fires from: the weapon model, else a link source with an
// offset (the muzzle lies at the offset's translation, and points along its
// third axis, in the link's world frame).
struct WeaponModelPair {
    WeaponModelPair() { offset.SetScaledIdentity(1.0); }

    ModelInstance* model = nullptr;
    ObjectLink* link = nullptr;
    Transform3d offset;
};

// Sound sources that follow one joint of the body.
struct SoundBone {
    int32_t joint = -1;
    String jointName;
    baseArray<SoundSource*> sources;  // each counted
};

inline void ReleaseArrayItem(SoundBone& bone) {
    bone.jointName.Release();
    bone.sources.clear();
}

// A "blade:" or "trail:" link of the body or of an attachment slot's model,
// its points in the joint's own frame. Its trail source (the ends as the
// trail samples them) and the motion trail linked to it are the link's
// own: made on the first swing that leaves a trail, freed with the link.
struct BladeLink {
    String name;  // without the "blade:" or "trail:" prefix
    Vector3f position = {0.0f, 0.0f, 0.0f};
    Vector3f secondPoint = {0.0f, 0.0f, 0.0f};
    float values[2] = {0.0f, 1.0f};
    Vector3f thirdPoint = {0.0f, 0.0f, 0.0f};
    int32_t joint = -1;
    int32_t slot = -1;  // -1: the body
    uint8_t flag = 0;   // 1 while the blade swings (position: base, second point: tip)
    uint8_t blade = 0;  // 1 for "blade:" links: it cuts; trail links only leave a trail
    effects::TrailSource* trail = nullptr;  // owned, with its trail; null: none yet
    // Where base and tip were in the world at the last sweep.
    Vector3f previousBase = {0.0f, 0.0f, 0.0f};
    Vector3f previousTip = {0.0f, 0.0f, 0.0f};
};

// Frees the link's trail (off its scene's list first) and trail source.
void ReleaseBladeTrail(BladeLink& link);

inline void ReleaseArrayItem(BladeLink& link) {
    link.name.Release();
    ReleaseBladeTrail(link);
}

// The state machine's run-time members; the state machine fills them.
struct StateMachineBlock {
    StateBits currentStates;
    uint32_t turnFlags = 0;
    // The last combined heading and speed the turning asked for.
    float turnRequest[2] = {0.0f, 0.0f};
    uint32_t movementBits = 0;
    float airSpeed = 0.0f;
    int32_t blockType = 0;
    int32_t comboMode = 0;
    int32_t storeIndex = -1;
    const void* viewSetup = nullptr;
    uint8_t groundAlignment = 1;
    // The already-placed byte: set, a placement takes the transform as it
    // stands (no floor alignment, no path).
    uint8_t noAlignment = 0;
    WeaponState* meleeItem = nullptr;  // the melee item's weapon state
    int32_t weaponOption = -1;
    baseArray<int32_t> meleePhases;
    void* meleeWeaponState = nullptr;
    void* heldMeleeObject = nullptr;
    uint8_t attackStart = 0;
    LinkActionRunner runner;
    baseArray<uint32_t> linkIdWords;
    baseArray<HandlerUse> handlerUses;
    baseArray<uint8_t> eventsTableEnabled;
    StateBits channelFlags;
    StateBits flags;
    StateBits switchFlags;
    uint32_t rejectedModes = 0;
    int32_t pendingMode = -1;
    float hitAdmission[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    uint8_t targetLock = 0;
    // The automatic fire, which holds the current weapon.
    AutoFireState autoFire;
    // What drives the links: queued commands, one held byte per input
    // binding, the states scripts force and the flags bound to script
    // values.
    CommandQueue commands;
    baseArray<uint8_t> heldBindings;
    StateBits forcedStates;
    baseArray<FlagBinding> flagBindings;
    float bodyMass = 0.0f;
    // The link whose control action chose the move clips last.
    const StateLink* controlLink = nullptr;
};

// Pose, aim and root motion.
struct CharacterAnimState {
    uint32_t flags = 0;
    double airTime = 0.0;
    double nearGroundTime = 0.0;
    double rootMotionTime = 0.0;
    double ragdollStart = 0.0;
    float descent = 0.0f;
    int32_t rootMotionMode = 1;
    float groundOffset = 0.0f;
    uint8_t walkable = 0;
    Vector3f launchDirection = {0.0f, 0.0f, 0.0f};
    Vector3f rootStep = {0.0f, 0.0f, 0.0f};
    float fallCap = 0.0f;
    void* carrier = nullptr;
    Vector3f externalVelocity = {0.0f, 0.0f, 0.0f};
    float physicsValues[3] = {0.0f, 0.0f, 0.0f};
    CharacterGroup* group = nullptr;

    // Root-motion mode 1; times, descent, ground offset, launch direction,
    // root step, fall cap and the physics floats 0. Flags, ragdoll start,
    // walkable, carrier, external velocity and group stay.
    void ResetMotion();
};

// Animation-state flags.
constexpr uint32_t kAnimLaunch = 0x1;    // root motion makes the character airborne
constexpr uint32_t kAnimLanded = 0x2;    // landing held for more than kLandedAfter
constexpr uint32_t kAnimLanding = 0x4;   // a landing is under way
constexpr uint32_t kAnimAirborne = 0x8;  // falling, no ground snap
constexpr uint32_t kAnimAppearPlaced = 0x10;
constexpr uint32_t kAnimSteerAir = 0x20;   // cleared by UpdateRootMotion
constexpr uint32_t kAnimSteerLand = 0x40;  // cleared by ChooseLanding

// What debug switch 0x10 keeps of a character's distance query: the
// filter's point and its result.
struct QueryDebugRecord {
    Vector3d point = {};
    double bestSquared = 0.0;
    Vector3d delta = {};
    Vector3d normal = {};
    const GeometryShape* bestShape = nullptr;
    int32_t bestElement = -1;
};

// The queries kept so far and the scene time of each, index for index.
const baseArray<QueryDebugRecord>& DebugQueries();
const baseArray<double>& DebugQueryTimes();
void ClearDebugQueries();

// The state machine's hooks into the character's animation control, root
// motion and path (control_hooks.cpp); every character starts with them.
StateMachineHooks& CharacterControlHooks();

// The last hit a character took. Vectors carry the script vector tag once
// set (0: none).
constexpr int32_t kHitVectorTag = 8;
struct LastHitRecord {
    Vector3f direction = {0.0f, 0.0f, 0.0f};
    int32_t directionTag = 0;
    Vector3f point = {0.0f, 0.0f, 0.0f};
    int32_t pointTag = 0;
    int32_t volumeCode = -1;
    int32_t joint = -1;
};

// Hit types the reactions fall back through.
constexpr int32_t kHitTypeBump = 1;  // reacts as light, without the admission
constexpr int32_t kHitTypeLight = 2;
constexpr int32_t kHitTypeMiddle = 4;
constexpr int32_t kHitTypeHard = 5;

// The pushes of a hit: along the hit and, harder, against it, at the hit
// point; a hit without a direction lifts the root.
constexpr float kHitPushStrength = 35.0f;
constexpr float kHitSpinStrength = 210.0f;
constexpr float kHitLift = 50.0f;
// What flies off a dying character: pushed this hard, and ended after the
// first time with blood, else after the second.
constexpr float kDetachedPushStrength = 10.0f;
constexpr float kDetachedLifeWithBlood = 0.5f;
constexpr float kDetachedLife = 0.1f;
// A dying blow with this much break body or more gains a random part of
// kBreakBodyBonus when blood is on.
constexpr float kBloodyBreakBody = 3.0f;
constexpr float kBreakBodyBonus = 10.0f;
// A dropped bonus without bodies falls onto ground at most this far below.
constexpr double kBonusDropReach = 2.0;
// A body flag and part-state flag: the body's geometry is switched off.
constexpr uint32_t kBodyGeometryOff = 0x2;

// The character flags.
constexpr uint32_t kCharacterPlayer = 0x1;
constexpr uint32_t kCharacterRemoved = 0x80000000u;

class Character {
public:
    Character(CharacterPackage* package, ModelInstance* model);
    Character(const Character&) = delete;
    Character& operator=(const Character&) = delete;

    // Operations in slot order; the hooks keep their slots.
    virtual ~Character();
    // The running id.
    virtual int32_t AddToScene();
    virtual void Remove();
    virtual bool GetLocation(Vector3f& out, bool eyeLevel);
    virtual void Tick();
    virtual void EvaluatePose();
    virtual bool Update();
    virtual void SetController(CharacterController* controller);
    virtual void OnForcedTurn() {}
    virtual bool GetInputDirection(Vector3f& /*out*/) { return false; }
    virtual bool GetPathMove(Vector3f& out);
    virtual bool GetInputMotion(Vector3f& /*out*/) { return false; }
    virtual bool GetTurnAndSpeed(double dt, Vector3f& out);
    virtual bool GetInputAim(Vector3f& /*out*/) { return false; }
    virtual bool Hook14(int32_t /*a*/, int32_t /*b*/) { return false; }
    virtual void GetMoveDirection(float& heading, float& speed);
    virtual float GetEyeHeight();
    // Aim and fire (weapon_fire.cpp). FireWeapon hands a shot of the
    // current weapon state to the rules (nothing without a bound one);
    // GetWeaponModel fills an empty
    // pair's model from the script global named after the current weapon;
    // Aim answers where the camera's ray through the character meets
    // something (false without a camera).
    virtual void FireWeapon(const Vector3f& muzzle, const Vector3f& target);
    virtual bool GetWeaponModel(WeaponModelPair& pair);
    virtual bool Aim(Vector3f& out);
    virtual const WeaponDefinition* GetCurrentWeapon();
    virtual void AcquireTarget(bool /*on*/) {}
    virtual void OnHitTaken(DamageInfo& /*damage*/) {}
    virtual void UpdateAttack(double seconds);
    virtual void Refresh();
    virtual void RefreshPlayer() {}
    virtual void RefreshAi() {}
    virtual void Hook27() {}
    virtual void OnModeChanged(int32_t /*mode*/) {}
    virtual bool TestCustomLink(TransitionContext& /*context*/) { return false; }
    virtual void OnModeRestarted() {}
    virtual void UpdateLinkFlags(TransitionContext& context);
    virtual void Hook32(int32_t /*a*/, int32_t /*b*/, int32_t /*c*/) {}
    virtual void UpdateStateFormFlags(TransitionContext& /*context*/) {}
    virtual void SaveInventory(InventorySaveRecord& record);
    // Reads the record from data, then restores it; false (the inventory
    // untouched) when the record does not read.
    virtual bool RestoreInventory(DataStream& data, InventorySaveRecord& record);
    virtual void OnItemRemoved(InventoryItem& item);
    virtual void UpdateInventory();
    virtual void Hook38(int32_t /*a*/) {}

    // A new model in the scene, the package's kind built on it, added to
    // the scene; null when the package index has none.
    static Character* Create(ModelScene* scene, int32_t packageIndex);
    // Asked by the deferred-delete list for a removed character.
    bool IsReleasable();

    void SetDriver(AiDriver* driver);
    const WeaponDefinition* FindWeapon(TextRef name, uint32_t flags) const;
    bool UseItem(const InventoryOffer& item, uint32_t flags);
    // Offers a pending item and a list to the game state; accepted ones
    // leave the record.
    bool ResetItemFlags(InventoryOffer* pending, baseArray<InventoryOffer>* list, bool apply);
    void SyncAttachments();
    // Full: evaluation, model, link sources and part geometry; short:
    // evaluation and part geometry.
    void RefreshSkeleton(bool full = true);

    // The item pose of that clip on the first override sampler, from its
    // start; a name that gives no clip does nothing.
    void SetupItems(TextRef name);

    void SetIdleAction(TextRef name, float weight);
    void ClearIdleActions();
    // A weighted draw over the positive weights; empty when none.
    String PickIdleAction();

    // Groups.
    bool IsSameParty(const ModelInstance* model) const;
    void MergeGroup(Character* other);
    void RemoveFromGroup(Character* other);
    CharacterGroup* Group() const { return animState.group; }

    // The state machine (state_machine.cpp). RunTransitions is one solver
    // call with the budget {layer, attack, path} in seconds.
    bool RunTransitions(double* budget);
    bool RunLinks(TransitionContext& context);
    bool EvaluateLinks(TransitionContext& context);
    const StateLink* FindFirstLink(const TransitionContext& context) const;
    void ApplyModeAttributes();
    float ChannelWeight(int32_t channel) const;
    bool RecomputeFlags();
    void EnterMode(int32_t mode, bool force);
    void SelectMode(int32_t mode, bool atOnce);
    void RestartMode(int32_t appearEntry);
    // The link-id word bits; false for an id outside the words.
    bool LinkIdHas(int32_t id, uint32_t bit) const;
    bool IsDead() const;

    // Commands (commands.cpp).
    bool EnqueueCommand(const StateGroup* group, CommandNotify* notify, const void* token,
                        const StateBits* extraStates);
    bool ExecuteCommand(TextRef name, CommandNotify* notify, const void* token,
                        const StateBits* extraStates);
    bool ExecuteCommandBits(uint32_t word, CommandNotify* notify, const void* token,
                            const StateBits* extraStates);
    bool DropCommand(const StateBits& set);
    bool DropCommandBit(uint32_t word);
    bool TakeCommand(const StateBits& set, CommandEntry* out);
    bool TakeFreshCommand(const StateBits& set, double age, CommandEntry* out);
    void ExpireCommands();
    void DropAllCommands();
    bool HasCommandBits(uint32_t word) const;
    void TouchCommand(const CommandNotify* notify);
    bool CanExecuteCommand(TextRef name);
    bool OnControlInput(int32_t keySlot, bool pressed);
    void ApplyControl(int32_t binding, bool pressed);
    AppearAction* BeginAlignedAction(CommandNotify* notify, TextRef actionName, Character* other);
    AppearAction* StartAlignedAction(CommandNotify* notify, const CharacterAction* action,
                                     Character* other);
    // The model clock commands are timed by.
    double CommandClock() const;

    // Channel events (channel_events.cpp); a channel is an animation layer.
    void FireChannelEvents(int32_t channel);
    void DispatchChannelEvent(int32_t channel, const TimedEvent& event);
    void OnChannelSignal(int32_t channel, TextRef entryName);
    void RefreshChannelFlags(int32_t channel);
    void ApplyPendingSwitchOffs(int32_t channel, uint32_t& stateFlags, uint32_t& eventFlags);
    void InferChannelFlags(int32_t channel, uint32_t& stateFlags, uint32_t& eventFlags);
    void LimitStepToNextEvent(int32_t channel, double& step) const;

    // The fixed-step update (character_update.cpp).
    // The root transform takes joint 0 as the last evaluation left it.
    void AdoptEvaluatedRoot();
    // The appear action's per-step update (appear_action.cpp).
    void StepAppearAction();

    // Root motion, turning and falling (root_motion.cpp).
    bool RootMotionEnabled() const;
    void StepAnimation(double dt);
    void UpdateRootMotion(bool force);
    void AccumulateDescent();
    void SetRootMotionMode(int32_t mode);
    void IntegrateFall(double dt);
    void ProbeGround();
    static float HeadingBetween(const Vector3f& from, const Vector3f& to);
    static float ElevationOf(const Vector3f& direction);
    float HeadingTo(const Vector3f& point);
    float GetHeadingToTarget();
    Vector3f GetMoveDirectionWorld() const;
    float MoveHeading(const Vector3f& direction) const;
    void TurnBy(float angle);
    // The eye sphere's physics body; null without an eye sphere or body.
    ModelBody* EyeSphereBody() const;
    // Whether the eye sphere's body touches anything.
    bool EyeSphereHasContacts() const;
    // The root's horizontal motion of the last step per second (what the
    // reach radius falls back on while the layers give no motion delta).
    float RootSpeed() const;

    // Animation control (anim_control.cpp).
    int32_t PlayAnimation(int32_t layer, TextRef name, float fade);
    int32_t SetPose(TextRef name, bool keep);
    void ChooseMoveClip(const ControlEntry* set, bool keep);
    void ChooseLanding(const LandControl* set);
    void StopLayer(int32_t layer, double fade);
    void ClearLayer(int32_t layer);
    script::ScriptEvent* ChannelEvent(int32_t layer, bool renew);
    void FireSlotEvent(int32_t track);
    void BindBladeLinks(ModelInstance* held, int32_t slot, int32_t firstJoint);
    void BindAllBladeLinks();
    void RefreshClip(int32_t clip);
    bool LayerHasEvent(int32_t layer, TextRef name);
    void SetLayerAction(int32_t layer, TextRef name);

    // Placement, movement and paths (character_path.cpp).
    int32_t RequestPath(const Vector3f& goal, const float (&extra)[3], float extraValue);
    void MoveTo(const Vector3f& point);
    void CancelPath();
    void PlaceAt(const Vector3f& point);
    bool SetPlacement(const Transform3d& t, bool relative);
    void FaceTowards(const Vector3f& direction);
    bool PathStep(double& budget);
    bool PathFollow();
    void Unplace();
    script::ScriptEvent* PathEvent();
    void RenewPathEvent();
    bool FinishPathEvent();
    // A pending restart mode of the state block restarts (the state
    // machine fills it in).
    void RestartPendingMode() {}

    // Turning, automatic fire and the inventory (weapon_state.cpp,
    // inventory.cpp, jump_probes.cpp).
    void UpdateTurnFlags(double step);
    // Advances automatic fire by step with the trigger held or not.
    void UpdateAutoFire(double step, bool firing);
    // Takes item index out of the inventory, leaving a pick-up in the
    // scene unless its flags forbid one.
    void RemoveItem(int32_t index);
    // The definition of the upgrade level the character owns.
    const WeaponDefinition* SelectWeaponLevel(const WeaponDefinition* weapon);
    // Whether the current mode's action 1 mask holds "fire".
    bool ModeAllowsFire() const;
    // The jump probe: 0 no jump, 1 a jump with nothing ahead, 2 a jump
    // onto something low.
    int32_t ProbeJump();
    // Whether a wall is near enough to jump off; out points away from it.
    bool ProbeWallJump(Vector3f& out);

    // Small operations.
    static bool DropIfRemoved(Character*& slot);
    bool IsCulled() const;
    bool IsIdle() const;
    bool JointTransformByName(Transform3d& out, TextRef name) const;
    static bool PruneFinishedSounds(baseArray<SoundSource*>& list);
    void LogModelMessage(TextRef text) const;
    // Keeps a copy of the query while the scene's debug switch 0x10 is on.
    void RecordQueryForDebug(const DistanceFilter& filter) const;
    void AddReference() { ++references; }
    // A counted holder lets go; the deferred-delete list frees the object.
    void ReleaseReference() { --references; }

    bool IsRemoved() const { return (characterFlags & kCharacterRemoved) != 0; }

    // Damage and death (damage.cpp). Keeps the hit as the last one and
    // queues the mode's reaction to its type, falling back from 3, 4, 5 to
    // 2 and from 6 on to 5; light and middle hits must first pass the
    // admission. False when nothing was queued.
    bool ReactToHit(const Vector3f& point, const Vector3f& direction, int32_t volumeCode,
                    int32_t joint, float power, int32_t hitType);
    // The impulse the last hit gives the bodies.
    ImpulseRecord HitImpulse() const;
    void ApplyHitImpulse();
    // The driver goes as dead, the generator link and the items go; the
    // items are offered as bonuses first.
    void ReleaseGameState();
    void DropBonuses();
    // Places a bonus model the rules' drop made for this character; false
    // when a model without bodies finds no ground below.
    bool PlaceDroppedBonus(ModelInstance* bonus);
    // Death without fragments: a physics copy takes the body when ragdolls
    // are on and a copy can be made, else the model is killed at the end of
    // the frame.
    void RagdollKill();
    // A physics copy of the body in its pose of this moment
    // (kill_fragment.cpp): its own model data and a SnapshotSkeleton, the
    // parts, materials and textures as the body shows them, placed at the
    // root with every ODE body's state taken over, on the scene's copy and
    // timed lists. Null when none can be made.
    ModelInstance* CopyModelSnapshot();
    // Cuts the body at the fragment group of the struck capsule: one copy
    // per piece the cut leaves, each showing and simulating only its own
    // groups; the character is removed. False for a removed character or a
    // capsule without a fragment group of this model.
    bool KillFragment(const MeshCapsule* capsule);
    // Hands the character's trigger and script module over to its copy and
    // takes the character out of play.
    void HandOverToCopy(ModelInstance* copy);
    // The end-of-frame pass kills the model.
    void KillWithoutRagdoll();
    void SetBodyWeapon(const WeaponDefinition& weapon);
    void ActivateGeomMask(const JointMask* mask, bool enable);

    // Aim and fire (weapon_fire.cpp). Shoot: the muzzle from the weapon
    // model or link, the target from Aim or the driver, the shot, its
    // sound, flash, shell and muzzle light, and the drivers told; false
    // when nothing was fired. GetNodeTransform: "gun" (the weapon model's
    // root), "root" or an unknown name (the character's root), else that
    // joint; false without a model.
    bool Shoot(WeaponModelPair pair);
    bool GetNodeTransform(Transform3d& out, TextRef name);

    // Melee (melee.cpp). The blades of the current weapon start swinging;
    // each attack update sweeps them (Melee) and the active body mask's
    // limbs (MeleeLimbs); every victim is struck once per attack.
    void StartBlades();
    int32_t Melee();
    void MeleeSweepTriangle(const Vector3f& p1, const Vector3f& p2, const Vector3f& p3,
                            const WeaponDefinition* weapon);
    void MeleeLimbs();
    void MeleeBodyHit(Character& target, const WeaponDefinition* weapon);
    // The end of the attack's item phase: trails finish, blades rest and the
    // hit list empties.
    void EndBlades();
    bool IsInAttackHits(const ModelInstance* victim) const;
    // The models struck in the running attack.
    ModelHitList attackHits;
    // The joint weights whose capsules the limb sweep swings; null: none.
    const JointMask* activeBodyMask = nullptr;
    // The weapon a "melee" event named for the running phase.
    const WeaponDefinition* meleePhaseWeapon = nullptr;

    int32_t references = 0;
    DeferredNode deferredLink;
    CharacterPackage* package;
    baseArray<SoundBone> soundBones;
    baseArray<String> idleNames;
    baseArray<float> idleWeights;
    baseArray<float> idleUses;
    int32_t unknownIndex = -1;
    uint8_t unknownByte = 0;
    String modeText;
    int32_t currentMode = 0;
    StateMachineBlock state;
    Character* targetCharacter = nullptr;  // counted
    AppearAction* appearAction = nullptr;
    double startTime = 0.0;
    PathRequest path;
    baseArray<BladeLink> bladeLinks;
    uint32_t characterFlags = 0;
    baseArray<uint8_t> flagStorage;
    CharacterAnim anim;
    CharacterAnimState animState;
    AiDriver* driver = nullptr;
    int32_t runningId = 0;
    script::ScriptEvent* pathEvent = nullptr;  // counted
    script::ScriptEvent* channelEvents[kCharacterLayers] = {};
    PerfTimer tickTimer;
    ModelInstance* model = nullptr;  // counted
    CharacterGameState* gameState = nullptr;
    script::ScriptModule* mainModule = nullptr;  // counted
    baseArray<script::ScriptModule*> modules;    // each counted
    ModelScene* scene = nullptr;
    CharacterController* controller = nullptr;
    StateMachineHooks* hooks = &CharacterControlHooks();

    LastHitRecord lastHit;
    // The admission's samples: light hits (row 0) and middle hits (row 1).
    baseArray<HitSample> hitSamples[2];
    // The weapon the body itself strikes with; in use while its kind is set.
    WeaponDefinition bodyWeapon;

    // What the contacts code reads of the character: its push rank, its
    // place in the ordering, the material under it, this step's motion and
    // a vector the frame fills.
    int32_t pushRank = 0;
    float orderingValue = 0.0f;
    int32_t groundMaterial = -1;
    Vector3f motionDelta = {0.0f, 0.0f, 0.0f};
    Vector3f frameVector = {0.0f, 0.0f, 0.0f};

protected:
    // Leaves the scene's lists (every driver forgets the character first).
    void LeaveScene();
    // One module per package script in the scene's script context, each
    // started with the package's name; the first is the main module.
    void AddScriptModules();
};

// Differs only by the model's static flag.
class Character_static : public Character {
public:
    Character_static(CharacterPackage* package, ModelInstance* model);
};

// The model's side of a character.
class CharacterHandler : public ModelHandler {
public:
    CharacterHandler(ModelInstance* model, Character* character)
        : ModelHandler(model), character(character) {}

    void Init() override;
    void Clear() override;
    void RemoveIfEmpty() override {}
    void SetFrozen(bool frozen) override;
    TextRef TypeEntry() const override;
    Character* GetCharacter() const override { return character; }
    bool SetTransform(const Transform3d& t, bool relative) override;
    bool GetPosition(Vector3d& out) const override;
    float GetBaseHeight() const override;
    void SizeAttachmentSlots() override;
    // The ragdoll hand-over (ragdoll_handover.cpp).
    void AfterBodiesPlaced() override;
    void UpdatePartMatrices() override;
    void OnHit(DamageInfo& damage) override;
    void OnDamage(DamageInfo& damage) override;
    void OnPhysicsToggle(int32_t change) override;
    const void* StaticDescriptor() const override;

    Character* character;  // not counted
};

// What every character handler's StaticDescriptor answers.
const void* CharacterDescriptor();

// A kind's factory: builds the character on the model.
using CharacterFactory = Character* (*)(CharacterPackage* package, ModelInstance* model);
Character* CreateDefaultCharacter(CharacterPackage* package, ModelInstance* model);
Character* CreateStaticCharacter(CharacterPackage* package, ModelInstance* model);
// The factory of a package's kind: the "static" row's, else the default's.
CharacterFactory KindFactory(const CharacterPackage& package);

// The scene's deferred-delete pass: frees every removed character that is
// releasable; answers how many are still waiting.
int32_t CollectRemovedCharacters(ModelScene& scene);
// The scene's teardown of its characters: every character is removed,
// every path cancelled, the path finder drained, then the removed ones
// collected.
int32_t TearDownCharacters(ModelScene& scene);

}  // namespace character
