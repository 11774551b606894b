/*
 * Feeds writer-built blocks to the runtime's block checks and to the catalog loader, and expects a
 * block to be refused just when an index or range in it points outside its table. The damaged
 * cases start from the same FullModel, which has to pass unchanged first, so a refusal can be put
 * down to the one change made. Index cases edit the description before it is written, while action
 * track cases overwrite four bytes of the finished block. The shared block test builds a container
 * around whole model blocks and reads it back through its relative offsets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "model/data/model_fixture.h"
#include "model/data/model_view.h"
#include "model/data/skeleton_view.h"
#include "model_block_writer/model_block_writer.h"

using namespace model;

namespace {

class ModelChecksTest : public ModelFixture {};

// Every index a record stores is checked when the element loads: a block
// with one out of range is logged and not loaded; -1 stands for none where
// the record allows it.
TEST_F(ModelChecksTest, StoredIndicesAreValidatedAtLoad) {
    using Change = std::function<void(tools::ModelDesc&)>;
    // FullModel's table sizes decide the bad values: three joints, two bodies, two materials, two
    // fragment groups, two slot model names and one sub-element. The first index past a table
    // equals its count, so 3 is a bad joint and 1 a bad clip source. Slot 0 starts its joint range
    // at 1: a count of 2 ends at 3 and fits, a count of 3 ends at 4 and does not.
    struct Case {
        const char* name;
        Change change;
        bool passes;
    } cases[] = {
        {"full model", [](tools::ModelDesc&) {}, true},
        {"sphere joint past the table", [](tools::ModelDesc& m) { m.spheres[0].joint = 3; }, false},
        {"sphere joint below -1", [](tools::ModelDesc& m) { m.spheres[0].joint = -2; }, false},
        {"body joint past the table", [](tools::ModelDesc& m) { m.bodies[0].joint = 3; }, false},
        {"body joint body past the table",
         [](tools::ModelDesc& m) { m.bodyJoints[0].secondBody = 2; }, false},
        {"body joint without a second body",
         [](tools::ModelDesc& m) { m.bodyJoints[0].secondBody = -1; }, true},
        {"slot joint past the table", [](tools::ModelDesc& m) { m.slots[0].joint = 3; }, false},
        {"slot model name past the table", [](tools::ModelDesc& m) { m.slots[1].modelName = 2; },
         false},
        {"slot without a model name", [](tools::ModelDesc& m) { m.slots[1].modelName = -1; }, true},
        {"slot joint range past the table", [](tools::ModelDesc& m) { m.slots[0].jointCount = 3; },
         false},
        {"slot joint range negative", [](tools::ModelDesc& m) { m.slots[0].jointCount = -1; },
         false},
        {"link joint past the table", [](tools::ModelDesc& m) { m.links[0].joint = 3; }, false},
        {"reference point joint past the table",
         [](tools::ModelDesc& m) { m.referencePoint->joint = 3; }, false},
        {"render part joint past the table",
         [](tools::ModelDesc& m) { m.renderParts[0].joint = 5; }, false},
        {"part state joint past the table", [](tools::ModelDesc& m) { m.partStates[0].joint = 3; },
         false},
        {"part state index negative",
         [](tools::ModelDesc& m) {
             // A part state's index list has no value for none, so -1 is refused here although a
             // slot's model name may hold it.
             m.partStates[0].indices = {0, -1};
         },
         false},
        {"attach point joint past the table",
         [](tools::ModelDesc& m) { m.meshes[0].attachPoints[1].joint = 3; }, false},
        {"capsule joint past the table",
         [](tools::ModelDesc& m) { m.meshes[0].capsules[0].joint = 3; }, false},
        {"capsule damage part past the materials",
         [](tools::ModelDesc& m) { m.meshes[0].capsules[0].damageParts = {2}; }, false},
        {"capsule fragment group past the groups",
         [](tools::ModelDesc& m) { m.meshes[0].capsules[0].fragmentGroup = 2; }, false},
        {"group material past the materials",
         [](tools::ModelDesc& m) { m.fragmentGroups[1].materials = {2}; }, false},
        {"group neighbour past the groups",
         [](tools::ModelDesc& m) { m.fragmentGroups[1].neighbours = {2}; }, false},
        {"group body past the bodies",
         [](tools::ModelDesc& m) { m.fragmentGroups[0].bodies = {2}; }, false},
        {"clip source past the sub-elements", [](tools::ModelDesc& m) { m.clips[1].source = 1; },
         false},
    };
    // One catalog holds all the cases, so this also shows that a refused model does not keep its
    // neighbours from loading.
    std::vector<NamedModel> models;
    for (const Case& c : cases) {
        tools::ModelDesc model = FullModel();
        c.change(model);
        EXPECT_EQ(BlockPasses(tools::ModelBlockBytes(model)), c.passes) << c.name;
        models.push_back({c.name, model});
    }
    Install(models);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the log before each load means that a name found in it was logged by this
        // case's own load.
        log_.lines.clear();
        EXPECT_EQ(Element(c.name) != nullptr, c.passes);
        EXPECT_EQ(Logged().find(c.name) != std::string::npos, !c.passes) << Logged();
    }
}

// An action's track range must lie in the track table; the writer lays
// them out back to back, so the range is damaged in the bytes.
TEST(ModelBlockCheck, ActionTrackRangeStaysInTheTable) {
    const std::vector<uint8_t> good = tools::ModelBlockBytes(FullModel());
    ASSERT_TRUE(BlockPasses(good));
    const auto* block = reinterpret_cast<const ModelData*>(good.data());
    // Gives the byte offset of an action's row from the block start. It is measured in the
    // undamaged block and holds in each copy, since the copies have the same layout.
    const auto actionAt = [&](int32_t i) {
        return static_cast<size_t>(
            reinterpret_cast<const uint8_t*>(&block->Skeleton()->actions[uint32_t(i)]) -
            good.data());
    };
    // FullModel has three tracks: action 0 owns tracks 0 and 1, and action 1 has first track 2 and
    // count 1. The first track is stored 8 bytes into the row and the count 12 bytes in. Setting
    // action 1's first track to 3 gives an end of 4, as does setting its count to 2. With
    // 0x7FFFFFFF, adding the count of 1 leaves the int32_t range, so the check must not rely on a
    // wrapped sum.
    struct Case {
        const char* name;
        size_t at;
        int32_t value;
    } cases[] = {
        {"first track past the table", actionAt(1) + 8, 3},
        {"first track negative", actionAt(0) + 8, -1},
        {"count past the table", actionAt(1) + 12, 2},
        {"count negative", actionAt(0) + 12, -1},
        {"sum overflows", actionAt(1) + 8, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        memcpy(bytes.data() + c.at, &c.value, 4);
        EXPECT_FALSE(BlockPasses(bytes));
    }
}

}  // namespace

namespace {

// The writer's shared blocks pass the shared block check with their own
// model blocks inside, and their slots hold the records given.
TEST(SharedBlockWriter, BlocksPassTheCheck) {
    tools::SharedDesc shared;
    shared.blocks = {ArmModel(), FullModel()};
    shared.slots = {{100, 101}, {}, {300}};
    const std::string file = tools::SharedElementFile(shared);
    // Blocks are read into aligned memory.
    std::vector<uint32_t> words((file.size() - 4 + 3) / 4);
    // The file's first four bytes come before the block and are left out. The word count is
    // rounded up, so a block of 10 bytes would get 3 words.
    memcpy(words.data(), file.data() + 4, file.size() - 4);
    const auto* block = reinterpret_cast<const SharedBlock*>(words.data());
    ASSERT_TRUE(SharedBlock::Check(block, block->size));
    ASSERT_EQ(block->blocks.count, 2u);
    const ModelData* inner = block->blocks[1].Get<const ModelData>();
    ASSERT_NE(inner, nullptr);
    // ArmModel sets no clips, so a count of 2 shows that this is the second block and that its own
    // offsets still resolve inside the container.
    EXPECT_EQ(SkeletonView::Of(inner).ClipCount(), 2);
    // The empty second slot still counts, which keeps the third one at index 2.
    ASSERT_EQ(block->slots.count, 3u);
    const auto* table = block->slots[0].Get<const uint8_t>();
    // The record array's header starts four bytes into the slot's data. It has to be used by
    // reference in place, because its offset is relative to where it is stored.
    const auto& records = *reinterpret_cast<const RelArray<CurveBlock>*>(table + 4);
    ASSERT_EQ(records.count, 2u);
    EXPECT_EQ(records[1].trackCount, 101);
}

}  // namespace
