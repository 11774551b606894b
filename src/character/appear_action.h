// Appear actions: a character (the subject) placed precisely relative to a
// link of an auxiliary model (the held model, made in one of the subject
// model's attachment slots from the action's named slot record), together
// with an optional second character (the target). The characters are
// carried to their link positions by a root offset on animation layer 1 and
// join one group while the action holds them.
//
// The action's link definition is a `CharacterAction` of the subject's
// package: its slot pair names the held model (sub-element, sub-block), its
// first alignment motion gives the subject mode and the alignment transform,
// its second the target mode.
//
// The held model's link records are its named slot records: the subject's
// is named like the action, the target's like the action followed by
// "_target". A record lists the subject model's attachment slots to empty
// (+0), then the link's transform (twelve floats at +8).
//
// Subject, target and held model are counted by the action; each attached
// character points to the action, which is freed when the last one is
// released (or when a pending action is dropped or cancelled).
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "character/commands.h"
#include "geometry/transform3d.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/content/model_data.h"

namespace model {
class ModelInstance;
class ModelScene;
}  // namespace model

namespace character {

class Character;
struct CharacterAction;

// Subject modes (the first alignment's mode) and target modes (the
// second's); any mode other than none gives that character a motion.
constexpr int32_t kAppearStill = 0;
constexpr int32_t kAppearFollowTarget = 1;
constexpr int32_t kAppearKeepDistance = 2;
constexpr int32_t kAppearFaceTarget = 4;

// Flag bits of the definition word (the action's notify word): its
// command queued or taken lets it start (only an evaluation that carries
// the action takes a command queued with its token, and Start runs that
// evaluation); dropped or undelivered drops it.
constexpr uint32_t kAppearMayStart = kNotifyQueued | kNotifyTaken;
constexpr uint32_t kAppearDropBits = kNotifyDropped | kNotifyUndelivered;

// The held model's flag while an action holds it.
constexpr uint32_t kModelHeldByAction = 0x400000;
// Creation flag of the models a link makes on the held model.
constexpr uint32_t kLinkModelFlags = 0x200000;

// States.
constexpr int32_t kAppearNew = 0;
constexpr int32_t kAppearAligning = 1;
constexpr int32_t kAppearTakenOver = 2;

// The suffix of the target's link record.
inline constexpr char kTargetLinkSuffix[] = "_target";

// A link record of the held model.
using AppearLink = NamedSlotRecord;

struct AppearAction {
    AppearAction() = default;
    AppearAction(const AppearAction&) = delete;
    AppearAction& operator=(const AppearAction&) = delete;

    // A new action for subject (counted) and target (counted, may be null),
    // appended to the subject's scene's pending list; null when memory runs
    // out or there is no subject or action.
    static AppearAction* Create(Character* subject, Character* target,
                                const CharacterAction* action);

    // The definition word: this action's own notify word.
    uint32_t DefinitionFlags() const { return notify.bits; }
    bool Start();
    bool StartAligned();
    void Step(Character& character);
    // Answers true when the action was deleted.
    bool Release(Character& character);
    void ReleaseOnTransition(Character& character);
    // Of whichever of subject and target is that character or has that
    // model; false when neither.
    bool SetReleaseFlag(const void* modelOrCharacter, bool value);
    // 0 subject, 1 target: the character's previous action releases it and
    // it points to this one.
    void Attach(Character& character, int32_t role);
    // Releases whatever is attached and frees the action (also a pending one).
    void ReleaseAll();
    void CreateLinkModels(const RelArray<int32_t>& slots);
    void RemoveLinkModels(const RelArray<int32_t>& slots);
    // Places the character at the link's transform seen through the
    // placement.
    bool PlaceAtLink(Character& character, const AppearLink& link);

    // 0 subject, 1 target, -1 neither.
    int32_t RoleOf(const Character& character) const;
    Character* Member(int32_t role) const { return role == 0 ? subject : target; }
    const AppearLink* Link(int32_t role) const { return role == 0 ? subjectLink : targetLink; }

    CommandNotify notify;
    String name;
    Character* subject = nullptr;        // counted
    Character* target = nullptr;         // counted
    ModelInstance* heldModel = nullptr;  // counted
    const CharacterAction* action = nullptr;
    // Models made for links, by attachment slot of the held model.
    baseArray<ModelInstance*> createdModels;
    uint8_t releaseFlags[2] = {0, 0};
    uint8_t pendingFlags[2] = {0, 0};
    uint8_t attached[2] = {0, 0};
    Transform3d placement = {};
    const AppearLink* subjectLink = nullptr;
    const AppearLink* targetLink = nullptr;
    int32_t state = kAppearNew;
    // The scene whose pending list holds the action; null once it started.
    model::ModelScene* scene = nullptr;

    // Takes the action off its scene's pending list.
    void LeavePendingList();

private:
    bool Bind();
    bool PrepareTarget();
    bool Align();
    void StartMotion(Character& character, const AppearLink& link);
    void RemoveHeldModel();
    void PlaceHeldModel();
    // The last step of Release: frees the action when nobody is attached.
    bool FreeIfUnused();
};

// The placement an action gives its held model (the alignment of a new
// action): base and link chosen by the modes, base turned or moved as the
// subject mode asks; false when the link's transform cannot be inverted.
bool AppearPlacement(int32_t subjectMode, int32_t targetMode, const Transform3d& subjectRoot,
                     const Transform3d& targetRoot, const Transform3d& subjectLink,
                     const Transform3d& targetLink, Transform3d& placement);

// The link record's transform.
Transform3d AppearLinkTransform(const AppearLink& link);

// The scene's per-frame pass over its pending appear actions: a definition
// with a drop bit drops the action; a started one leaves the list, its
// subject moved before its target in the character list; one that fails
// stays for the next frame.
void StepPendingAppearActions(model::ModelScene& scene);
// The scene's teardown: every pending action is dropped.
void DropPendingAppearActions(model::ModelScene& scene);
// A character leaving the scene: pending actions that name it are dropped,
// and its attached action releases it.
void CancelAppearActions(Character& character);

}  // namespace character
