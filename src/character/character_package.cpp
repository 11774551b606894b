/*
 * Keeps up the data of a character's package: it resets it, adds up the heap memory it holds and
 * looks up entries by name. Init empties the package through Destroy and then stores the loaded
 * element, from which the mask methods read the skeleton. FindGeometryMask builds a joint mask on
 * first request with NewJointMask and keeps it in jointMasks until Destroy frees it. The code also
 * holds one global rules link, which Rules hands out and SetRulesLink swaps.
 */
#include "character/character_package.h"

#include <cstring>
#include <new>

#include "character/animation_request.h"
#include "model/data/skeleton_view.h"
#include "runtime/base/mspace.h"
#include "script/table/table_node.h"

namespace character {

namespace {

// Used while no rules link is set: each weapon name then loads nothing, and callers of Rules need
// no null test.
class StandInRules : public RulesLink {
public:
    const WeaponDefinition* LoadWeapon(TextRef) override { return nullptr; }
};

StandInRules g_standInRules;
RulesLink* g_rules = nullptr;

// Null and arena memory count as 0. The arena test comes first, so MemBlockSize is asked only
// about blocks outside the arena.
int64_t BlockBytes(const void* block) {
    return block != nullptr && !IsArenaMemory(block) ? int64_t(MemBlockSize(block)) : 0;
}

template <typename T>
int64_t ArrayBytes(const baseArray<T>& array) {
    // Measures the whole block, so spare room counts as well as the elements in use.
    return BlockBytes(array.data);
}

int64_t TextBytes(const String& text) {
    return CountedTextBytes(text);
}

int64_t TextsBytes(const baseArray<String>& texts) {
    int64_t total = ArrayBytes(texts);
    for (const String& text : texts) total += TextBytes(text);
    return total;
}

// Counts what the link points to. The StateLink itself lies inside its owner's storage and is
// counted there.
int64_t LinkBytes(const StateLink& link) {
    int64_t total = ArrayBytes(link.actions);
    for (const LinkAction& action : link.actions)
        total += TextBytes(action.text) + TextsBytes(action.argumentNames) +
                 ArrayBytes(action.argumentValues);
    return total;
}

}  // namespace

RulesLink& Rules() {
    return g_rules != nullptr ? *g_rules : g_standInRules;
}

// The link is borrowed, never deleted here. The previous one is returned so that a caller can put
// it back; null brings back the built-in rules.
RulesLink* SetRulesLink(RulesLink* link) {
    RulesLink* previous = g_rules;
    g_rules = link;
    return previous;
}

JointMask* NewJointMask(TextRef name, int32_t jointCount) {
    // A negative count becomes 0 and gives a mask with a name but no weights.
    if (jointCount < 0) jointCount = 0;
    void* block = nullptr;
    // The header and weights share one block: 40 joints need the header plus 160 bytes with 4-byte
    // floats.
    const size_t bytes = sizeof(JointMask) + sizeof(float) * size_t(jointCount);
    if (ResizeBlock(&block, bytes) == nullptr) return nullptr;
    // Sets all weights to 0. It must run before the mask is constructed, or it would wipe the
    // header.
    std::memset(block, 0, bytes);
    auto* mask = new (block) JointMask();
    mask->name = String::FromRef(name);
    mask->count = jointCount;
    // The weights start right behind the header, so they are freed with it and must not be freed
    // on their own.
    mask->weights = reinterpret_cast<const float*>(mask + 1);
    return mask;
}

// The mask was constructed in a raw block, so its destructor is called by hand to release the name
// before the memory is returned; a plain delete would not match the allocation.
void FreeJointMask(const JointMask* mask) {
    if (mask == nullptr) return;
    auto* owned = const_cast<JointMask*>(mask);
    owned->~JointMask();
    MemFree(owned);
}

// Unlike a joint mask, a matrix has three separate blocks. The header goes last because the other
// two pointers are read from it.
void FreeBlendMatrix(const BlendMatrix* matrix) {
    if (matrix == nullptr) return;
    MemFree(const_cast<BlendPoint*>(matrix->points));
    MemFree(const_cast<int32_t*>(matrix->triangles));
    MemFree(const_cast<BlendMatrix*>(matrix));
}

void CharacterPackage::Init(LoadedElement* element) {
    // Destroy first, so a package can be set up again without leaking; it also sets model to null,
    // so the assignment has to follow.
    Destroy();
    model = element;
}

void CharacterPackage::Destroy() {
    delete inventory;
    inventory = nullptr;
    // The array holds plain pointers, so clearing it alone would leak the masks.
    for (const JointMask* mask : jointMasks) FreeJointMask(mask);
    jointMasks.clear();
    DeleteGroups(stateGroups);
    displayTitle.Release();
    weapons.clear();
    inputBindings.clear();
    actions.clear();
    flagNames.clear();
    linkNames.clear();
    landControls.clear();
    controls.clear();
    modes.clear();
    debugLinks.clear();
    appearEntries.clear();
    stateLinks.clear();
    transformAlignments.clear();
    phaseAlignments.clear();
    rangeEvents.clear();
    timedEvents.clear();
    animations.clear();
    // Each loaded table gives up its reference here, while the entries that point to it still
    // exist.
    for (EventsTable& table : eventsTables)
        if (table.table != nullptr) table.table->Release();
    eventsTables.clear();
    eventsTableNames.clear();
    scriptImages.clear();
    name.Release();

    // From here on plain values return to their defaults, with -1 for no index. The element, class
    // and key table pointers are dropped without being freed.
    catalogIndex = -1;
    catalogEntry = nullptr;
    model = nullptr;
    characterClass = nullptr;
    keyTable = nullptr;
    stateTableForm = kStateForm;
    spheres = SphereList();
    dynamics = CharacterDynamics();
    eyeSphere = -1;
    secondSphere = -1;
    highestSphereNumber = -1;
    headJoint = -1;
    rootHeight = 0.0f;
    headOffset[0] = headOffset[1] = headOffset[2] = 0.0f;
}

// Adds each array's own block first, then what its elements hold outside it. The package object
// itself is not included, and of an events table only the entry and its path are.
int64_t CharacterPackage::ComputeMemoryUse() const {
    int64_t total = TextBytes(name) + TextBytes(displayTitle);
    total += ArrayBytes(scriptImages) + TextsBytes(eventsTableNames);
    total += ArrayBytes(eventsTables);
    for (const EventsTable& table : eventsTables) total += TextBytes(table.path);
    total += ArrayBytes(jointMasks);
    // One block covers the mask and its weights, since NewJointMask allocates them together.
    for (const JointMask* mask : jointMasks) total += BlockBytes(mask) + TextBytes(mask->name);
    total += ArrayBytes(animations);
    for (const PackageAnimation& animation : animations) {
        total += ArrayBytes(animation.events) + ArrayBytes(animation.rangeEvents) +
                 ArrayBytes(animation.directionTurns);
        for (const AnimationEventSlot& slot : animation.events) total += TextBytes(slot.text);
        if (const BlendMatrix* matrix = animation.blendMatrix)
            total +=
                BlockBytes(matrix) + BlockBytes(matrix->points) + BlockBytes(matrix->triangles);
    }
    total += ArrayBytes(timedEvents);
    for (const TimedEvent& event : timedEvents)
        total += TextsBytes(event.codeTexts) + TextsBytes(event.extraTexts);
    total += ArrayBytes(rangeEvents);
    for (const RangeEvent& event : rangeEvents)
        total += TextBytes(event.text) + ArrayBytes(event.times);
    total += ArrayBytes(phaseAlignments);
    for (const PhaseAlignment& alignment : phaseAlignments)
        total += ArrayBytes(alignment.from) + ArrayBytes(alignment.to);
    total += ArrayBytes(transformAlignments);
    total += ArrayBytes(stateLinks);
    for (const StateLink& link : stateLinks) total += LinkBytes(link);
    total += ArrayBytes(appearEntries);
    for (const AppearEntry& entry : appearEntries)
        total += LinkBytes(entry.link) + TextBytes(entry.name);
    total += ArrayBytes(debugLinks);
    total += GroupsMemoryUse(stateGroups);
    total += ArrayBytes(modes);
    for (const StateMode& mode : modes) {
        total += TextBytes(mode.name) + ArrayBytes(mode.attributes) + ArrayBytes(mode.handlers) +
                 ArrayBytes(mode.hitReactions);
        for (const ModeHandler& handler : mode.handlers) total += TextBytes(handler.name);
    }
    total += ArrayBytes(controls);
    for (const ControlEntry& control : controls)
        total += TextBytes(control.name) + ArrayBytes(control.animations) +
                 ArrayBytes(control.angles) + ArrayBytes(control.skews);
    total += ArrayBytes(landControls);
    for (const LandControl& control : landControls)
        total +=
            TextBytes(control.name) + ArrayBytes(control.animations) + ArrayBytes(control.links);
    total += TextsBytes(linkNames) + TextsBytes(flagNames);
    total += ArrayBytes(actions);
    for (const CharacterAction& action : actions)
        total += TextBytes(action.name) + TextBytes(action.model) + TextBytes(action.type) +
                 TextBytes(action.area) + TextBytes(action.filter);
    total += ArrayBytes(inputBindings);
    for (const InputBinding& binding : inputBindings) total += TextBytes(binding.command);
    total += ArrayBytes(weapons);
    if (inventory != nullptr) {
        const InventoryDefinition& items = *inventory;
        // The definition is a single object rather than an array, so its own size is added before
        // its lists. The name list's hashes are a further block.
        total += int64_t(sizeof(InventoryDefinition)) + TextsBytes(items.itemNames) +
                 BlockBytes(items.itemNames.hashes) + ArrayBytes(items.itemLimits) +
                 ArrayBytes(items.itemOptions) + TextsBytes(items.optionIds) +
                 TextsBytes(items.optionTitles) + TextsBytes(items.stockNames) +
                 ArrayBytes(items.stockAmounts);
    }
    return total;
}

int32_t CharacterPackage::FindModeIndex(TextRef modeName) const {
    for (int32_t i = 0; i < modes.count; ++i)
        if (modes[i].name.Equals(modeName)) return i;
    return -1;
}

int32_t CharacterPackage::FindAppearEntry(TextRef entryName) const {
    for (int32_t i = 0; i < appearEntries.count; ++i)
        if (appearEntries[i].name.Equals(entryName)) return i;
    return -1;
}

const JointMask* CharacterPackage::FindGeometryMask(TextRef maskName) {
    if (const JointMask* cached = FindJointMask(maskName, jointMasks)) return cached;
    const SkeletonView skeleton = SkeletonView::Of(model);
    const int32_t clip = skeleton.FindClip(maskName);
    const ClipRecord* record = skeleton.Clip(clip);
    // A clip that is missing or not marked as a mask gives null. Nothing is cached for it, so the
    // next request searches again.
    if (record == nullptr || record->mask == 0) return nullptr;
    const int32_t jointCount = skeleton.JointCount();
    JointMask* mask = NewJointMask(maskName, jointCount);
    if (mask == nullptr) return nullptr;
    auto* weights = const_cast<float*>(mask->weights);
    // Joints the clip has a track for get weight 1 and the others keep 0: with four joints and
    // tracks for 1 and 3, the weights are 0, 1, 0, 1.
    for (int32_t joint = 0; joint < jointCount; ++joint)
        if (skeleton.ClipTrack(clip, joint) >= 0) weights[joint] = 1.0f;
    // A mask that cannot be cached would have no owner, so it is freed and the caller gets null.
    if (jointMasks.Add(mask) < 0) {
        FreeJointMask(mask);
        return nullptr;
    }
    return mask;
}

// A joint is covered when it or a joint above it has a weight. If joint 5 hangs from 2 and only 2
// has a weight, the walk goes from 5 to 2 and answers true.
bool CharacterPackage::MaskCoversJoint(const JointMask* mask, int32_t joint) const {
    if (mask == nullptr) return false;
    const SkeletonView skeleton = SkeletonView::Of(model);
    // A parent chain is no longer than the joint count, even a broken one.
    for (int32_t steps = skeleton.JointCount(); joint >= 0 && steps > 0; --steps) {
        // The mask may have fewer weights than the skeleton has joints; a joint beyond its count
        // adds nothing, and the walk goes on to the parent.
        if (joint < mask->count && mask->weights[joint] > 0.0f) return true;
        joint = skeleton.Parent(joint);
    }
    return false;
}

}  // namespace character
