// Reads arbitrary table text as each of a character package's tables that
// the state-table readers fill: the state table (both forms, group
// definitions, mode keys, imports that find nothing), an events table, the
// animation, matrix and control tables, all on one fixed package whose
// animations have two lengths. Whatever the text says, every record must
// stay inside what the package holds.
#include <cstdint>
#include <new>

#include "character/character_package.h"
#include "character/state_table_reader.h"
#include "runtime/base/log_hook.h"
#include "runtime/files/path.h"
#include "script/table/resource_manifest.h"
#include "script/table/table_node.h"

using namespace character;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void Quiet(uint32_t, const char*) {}

constexpr const char* kClips[] = {"idle",   "walk",  "run",    "jump",  "fall",  "land",
                                  "aim_ul", "aim_u", "aim_ur", "aim_l", "aim_c", "aim_r",
                                  "aim_dl", "aim_d", "aim_dr", "upper", "short"};

void CheckPackage(const CharacterPackage& package) {
    const int32_t animations = package.animations.count;
    for (const PackageAnimation& animation : package.animations) {
        for (const AnimationEventSlot& slot : animation.events)
            Check(slot.timedEvent >= 0 && slot.timedEvent < package.timedEvents.count);
        for (const int32_t range : animation.rangeEvents) {
            Check(range >= 0 && range < package.rangeEvents.count);
            Check(package.rangeEvents[range].times.count % 2 == 0);
        }
        if (const BlendMatrix* matrix = animation.blendMatrix) {
            Check(matrix->pointCount > 1 && matrix->triangleIndexCount % 3 == 0);
            for (int32_t i = 0; i < matrix->pointCount; ++i)
                Check(matrix->points[i].clip >= 0 && matrix->points[i].clip < animations);
            for (int32_t i = 0; i < matrix->triangleIndexCount; ++i)
                Check(matrix->triangles[i] >= 0 && matrix->triangles[i] < matrix->pointCount);
        }
        Check(animation.diagonal >= -1 && animation.diagonal <= 1);
    }
    for (const TimedEvent& event : package.timedEvents)
        Check(event.index >= -1 && event.index < package.flagNames.count);
    for (const ControlEntry& control : package.controls) {
        Check(control.animations.count == control.angles.count);
        Check(control.skews.count <= control.angles.count);
    }
    for (const LandControl& control : package.landControls)
        Check(control.animations.count == control.links.count);
    for (const PhaseAlignment& alignment : package.phaseAlignments)
        Check(alignment.from.count == alignment.to.count);
    Check(package.modes.count >= 1 && package.modes[0].name.IsEmpty());
    for (const StateGroup* group : package.stateGroups)
        Check(group->key >= -1 && group->key < package.modes.count);
    for (const StateMode& mode : package.modes)
        for (const HitReaction& reaction : mode.hitReactions)
            Check(reaction.impactClass >= 2 && reaction.impactClass <= 8);
    Check(package.flagNames.count <= kMaxFlagNames);
    Check(package.ComputeMemoryUse() > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    static const LogLineHook saved = SetLogLineHook(Quiet);
    (void)saved;
    auto* table = new DataTable();
    table->ParseText(String(reinterpret_cast<const char*>(data), int32_t(size)));
    table->AddRef();
    ResourceManifest sounds;
    SoundSet::Build(&sounds, *table);
    {
        CharacterPackage package;
        const int32_t count = int32_t(sizeof(kClips) / sizeof(kClips[0]));
        package.animations.Grow(count);
        for (int32_t i = 0; i < count; ++i) {
            auto* animation = new (&package.animations[i]) PackageAnimation();
            animation->name = TextRef(kClips[i]);
            animation->length = i + 1 == count ? 0.5 : 1.0;
        }
        for (const char* flag : {"aiming", "busy"}) package.FlagIndex(TextRef(flag));
        baseArray<Path> folders;
        folders.Grow(1);
        new (&folders[0]) Path("script\\fuzz");
        ReadStateTable(package, *table, TextRef("script\\fuzz\\crew.state.table"), folders);
        package.ReadMatrixTable(*table);
        package.ReadControlTable(*table);
        package.ReadAnimationTable(*table);
        package.eventsTables.Grow(1);
        EventsTable* events = new (&package.eventsTables[0]) EventsTable();
        events->path = String::FromCString("script\\fuzz\\crew.table");
        events->sounds = &sounds;
        table->AddRef();  // the package's use, released with it
        events->table = table;
        package.ReadEventsTable(0);
        CheckPackage(package);
    }
    table->Release();
    return 0;
}
