// The demo's deckhand, loaded from the data the build compiles: the model
// through the model catalog and its character row, the package files under
// script\characters\.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/action_table.h"
#include "character/character_package.h"
#include "character/events_table.h"
#include "character/kill_fragment.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"
#include "runtime/content/model_catalog.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "script/shells/content_links.h"
#include "script/table/table_cache.h"
#include "script/vm/script_image.h"
#include "shell/app/handler_registry.h"
#include "support/line_recorder.h"

using namespace character;

#ifdef DEMO_DATA_FOLDER

namespace {

std::string Str(TextRef text) {
    return std::string(text.data != nullptr ? text.data : "", size_t(text.length));
}

}  // namespace

TEST(DeckhandDemo, LoadsFromTheBuiltData) {
    test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
    const Path savedRoot = g_projectFolders.dataFolder;
    g_projectFolders.dataFolder = Path(("C:" + std::string(DEMO_DATA_FOLDER)).c_str());
    TableCache cache;
    TableCacheServices cacheServices;
    cacheServices.takeBlob = [](void* blob, uint32_t size) {
        return ScriptImage::FromBlock(blob, size) != nullptr;
    };
    cacheServices.releaseBlob = [](void* blob) { static_cast<ScriptImage*>(blob)->Release(); };
    const TableCacheServices savedCacheServices = SetTableCacheServices(cacheServices);
    ContentServices services;
    AddScriptContentServices(&services);
    AddCharacterContentServices(&services);
    const ContentServices savedServices = SetContentServices(services);
    const DataSet savedContext = g_dataContext;
    InitShellHandlerRegistry();  // the kinds' default row is the class
    g_dataContext.tableCache = &cache;
    ModelCatalog* catalog = LoadModelCatalog();
    ASSERT_NE(catalog, nullptr);
    g_dataContext.models = catalog;
    catalog->LoadCharacterTable();

    const int32_t kind = catalog->Lists()->characterNames.Find("deckhand");
    ASSERT_GE(kind, 0);
    CharacterPackage* p = GetCharacterPackage(kind);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(GetCharacterPackage(kind), p);  // loaded once
    EXPECT_EQ(Str(p->name.View()), "deckhand");
    EXPECT_EQ(Str(p->displayTitle.View()), "Deckhand");
    EXPECT_EQ(p->characterClass, g_handlerRegistry.FindModelType(TextRef()));
    ASSERT_NE(p->characterClass, nullptr);

    std::vector<std::string> clips;
    for (const PackageAnimation& a : p->animations) clips.push_back(Str(a.name));
    EXPECT_EQ(clips,
              (std::vector<std::string>{"idle", "walk", "run", "turn", "jump", "fall", "land",
                                        "upper", "aim_ul", "aim_u", "aim_ur", "aim_l", "aim_c",
                                        "aim_r", "aim_dl", "aim_d", "aim_dr", "slash"}));
    // The model's clip events come first, then the events table's steps.
    const PackageAnimation& walk = p->animations[1];
    ASSERT_EQ(walk.events.count, 4);
    EXPECT_FLOAT_EQ(walk.events[0].phase, 0.25f);
    EXPECT_FLOAT_EQ(walk.events[1].phase, 0.75f);
    int32_t modelEvents = 0;
    for (const TimedEvent& event : p->timedEvents) modelEvents += event.modelEvent >= 0 ? 1 : 0;
    EXPECT_EQ(modelEvents, 2);
    EXPECT_EQ(Str(walk.events[2].text), "step");
    EXPECT_EQ(p->timedEvents[walk.events[3].timedEvent].eventsTable, 0);
    // The upper body's shot span and the jump's grunt at frame 4 of 20.
    const PackageAnimation& upperBody = p->animations[7];
    ASSERT_EQ(upperBody.rangeEvents.count, 1);
    const RangeEvent& shot = p->rangeEvents[upperBody.rangeEvents[0]];
    EXPECT_EQ(Str(shot.text), "fire");
    ASSERT_EQ(shot.times.count, 2);
    EXPECT_FLOAT_EQ(shot.times[1], 0.6f);
    const PackageAnimation& jump = p->animations[4];
    ASSERT_EQ(jump.events.count, 2);
    EXPECT_FLOAT_EQ(jump.events[1].phase, 0.2f);
    EXPECT_NE(p->timedEvents[jump.events[1].timedEvent].sound, nullptr);

    // The package script and the gear script the clips entry brings.
    ASSERT_EQ(p->scriptImages.count, 2);
    for (const ScriptImage* image : p->scriptImages) EXPECT_NE(image, nullptr);
    ASSERT_EQ(p->eventsTables.count, 1);
    EXPECT_EQ(Str(p->eventsTables[0].path.View()), "script\\characters\\deckhand.table");
    ASSERT_NE(p->eventsTables[0].sounds, nullptr);

    EXPECT_EQ(p->headJoint, 2);
    EXPECT_EQ(p->eyeSphere, 0);
    EXPECT_EQ(p->secondSphere, 1);
    EXPECT_EQ(p->highestSphereNumber, 1);
    EXPECT_FLOAT_EQ(p->rootHeight, 0.95f);
    const JointMask* upper = p->FindGeometryMask("upper");
    ASSERT_NE(upper, nullptr);
    EXPECT_TRUE(p->MaskCoversJoint(upper, 2));   // head
    EXPECT_FALSE(p->MaskCoversJoint(upper, 5));  // left leg
    // The effect table: a body of 80 aligned to the floor, with linked
    // contact; rope and endless bullets in stock, the boat hook an option.
    EXPECT_EQ(p->dynamics.flags, kDynamicsAlignFloor);
    EXPECT_EQ(p->dynamics.bodyMass, 80.0f);
    EXPECT_EQ(p->dynamics.maxBallisticSpeed, 6.5f);
    ASSERT_NE(p->inventory, nullptr);
    ASSERT_EQ(p->inventory->stockAmounts.count, 2);
    EXPECT_EQ(p->inventory->stockAmounts[1], kInfiniteStock);
    ASSERT_EQ(p->inventory->optionIds.count, 1);
    EXPECT_EQ(Str(p->inventory->optionIds[0].View()), "hook");
    EXPECT_EQ(Str(p->inventory->optionTitles[0].View()), "Boat hook");
    // Forward, back, jump, fire, run and use.
    EXPECT_EQ(p->inputBindings.count, 6);
    // The state table, compiled by the build: one mode of the mode form,
    // its keys and groups, and the appear entry.
    EXPECT_EQ(p->stateTableForm, kModeForm);
    ASSERT_EQ(p->modes.count, 1);
    EXPECT_EQ(p->modes[0].actionFlags, 0x303u);
    ASSERT_EQ(p->modes[0].hitReactions.count, 2);
    EXPECT_EQ(p->modes[0].hitReactions[1].group, p->FindGroup(0, "stagger"));
    ASSERT_NE(p->FindGroup(0, "strafing"), nullptr);
    EXPECT_EQ(p->FindGroup(0, "strafing")->alternatives.count, 2);
    EXPECT_FLOAT_EQ(p->FindGroup(0, "hauling")->buffer, 0.5f);
    EXPECT_EQ(p->FindAppearEntry("stand"), 0);
    // Walk and run hand over at the matching foot; land blends in fast.
    ASSERT_EQ(p->phaseAlignments.count, 2);
    EXPECT_EQ(p->phaseAlignments[1].firstGroup, 1);
    EXPECT_EQ(p->transformAlignments.count, 1);
    EXPECT_EQ(p->animations[1].groupMask, 1u);
    EXPECT_FLOAT_EQ(p->animations[6].blendTime, 0.1f);
    EXPECT_FLOAT_EQ(p->animations[2].speed, 1.1f);
    // The aim grid: nine clips of one length, eight triangles.
    const BlendMatrix* aim = p->animations[12].blendMatrix;
    ASSERT_NE(aim, nullptr);
    EXPECT_EQ(aim->pointCount, 9);
    EXPECT_EQ(aim->triangleIndexCount, 24);
    EXPECT_EQ(aim->controller, 1);
    // Steering: nine turns for walk and run, an eight-way move with
    // skews, and the jump's landing.
    EXPECT_EQ(p->animations[1].directionTurns.count, 9);
    EXPECT_EQ(p->animations[2].directionTurns.count, 9);
    ASSERT_EQ(p->controls.count, 2);
    EXPECT_EQ(p->controls[0].angles.count, 8);
    EXPECT_EQ(p->controls[0].skews.count, 8);
    EXPECT_FLOAT_EQ(p->controls[0].idleTolerance, 0.3f);
    ASSERT_EQ(p->landControls.count, 1);
    EXPECT_EQ(Str(p->landControls[0].name.View()), "jump");
    EXPECT_EQ(p->landControls[0].links.count, 2);
    // The action table: "climb" holds the ladder of the model's shared
    // block and snaps to it.
    ASSERT_EQ(p->actions.count, 1);
    EXPECT_EQ(Str(p->actions[0].name.View()), "climb");
    EXPECT_EQ(p->actions[0].slot[0], 0);
    EXPECT_EQ(p->actions[0].slot[1], 0);
    EXPECT_EQ(p->actions[0].first.mode, kAlignSnap);
    // Three fragment groups: cut at the trunk, arms and legs fall apart.
    baseArray<int32_t> labels;
    ASSERT_TRUE(LabelFragmentPieces(SkeletonView::Of(p->model), 0, labels));
    ASSERT_EQ(labels.count, 3);
    EXPECT_EQ(labels[0], -1);
    EXPECT_EQ(labels[1], 1);
    EXPECT_EQ(labels[2], 2);
    labels.clear();
    // The slash swings the right hand's blade: a "blade:hand" link on the
    // right arm, and a melee phase naming the cutlass.
    const SkeletonView skeleton = SkeletonView::Of(p->model);
    int32_t blades = 0;
    for (int32_t i = 0; i < skeleton.LinkCount(); ++i) {
        const LinkDefinition* link = skeleton.Link(i);
        if (link != nullptr && Str(link->name.View()) == "blade:hand" && link->joint == 4 &&
            link->kind == kLinkWithPoints)
            ++blades;
    }
    EXPECT_EQ(blades, 1);
    const PackageAnimation& slash = p->animations[17];
    std::vector<std::string> phases;
    for (const AnimationEventSlot& slot : slash.events) {
        const TimedEvent& event = p->timedEvents[slot.timedEvent];
        if (event.kind != kEventMelee) continue;
        phases.push_back(event.sign > 0 ? "melee" : "-melee");
        for (const String& weapon : event.extraTexts) phases.push_back(Str(weapon.View()));
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"melee", "cutlass", "-melee"}));
    EXPECT_GT(catalog->CharacterMemorySize(), int64_t(sizeof(CharacterPackage)));
    EXPECT_TRUE(log.lines.empty()) << log.Text();

    FreeModelCatalog(catalog);  // destroys the package through the services
    g_dataContext = savedContext;
    g_handlerRegistry.Clear();
    SetContentServices(savedServices);
    SetTableCacheServices(savedCacheServices);
    cache.Destroy();
    g_projectFolders.dataFolder = savedRoot;
}

#endif
