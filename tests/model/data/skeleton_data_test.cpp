/*
 * Tests how a model's joints, joint order and names are read, and which damage keeps a block from
 * loading. Most tests alter the description from ArmModel, install the result and then ask for the
 * element by name, reading it through SkeletonView or SkeletonData; Install therefore has to come
 * before Element. Bad joint tables go through BlockPasses as well as through loading, so that both
 * must agree. The last test needs no installed models: it overwrites single words in the finished
 * bytes, and so depends on the block's exact layout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "model/data/model_fixture.h"
#include "model/data/skeleton_view.h"
#include "model_block_writer/model_block_writer.h"
#include "runtime/content/model_data.h"

using namespace model;

namespace {

// The length comes from the string, so an empty name is passed as length 0 with a valid pointer.
TextRef Ref(const std::string& text) {
    return TextRef(text.data(), static_cast<int32_t>(text.size()));
}

class SkeletonDataTest : public ModelFixture {};

TEST_F(SkeletonDataTest, LoadedJointsKeepTheirRecordsAndOrder) {
    tools::ModelDesc arm = ArmModel();
    // Set explicitly so that entry j can be expected to be joint j below.
    arm.order = std::vector<int32_t>{0, 1, 2};
    Install({{"arm", arm}});
    const LoadedElement* element = Element("arm");
    ASSERT_NE(element, nullptr);
    const SkeletonView view = SkeletonView::Of(element);
    ASSERT_EQ(view.JointCount(), 3);
    ASSERT_EQ(view.OrderCount(), 3);
    for (int32_t j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        const tools::JointDesc& desc = arm.joints[size_t(j)];
        EXPECT_EQ(view.Parent(j), desc.parent);
        EXPECT_EQ(view.JointFlags(j), desc.flags);
        EXPECT_EQ(view.OrderEntry(j), j);
        // Compares the 12 floats byte for byte: the values must come through the writer and the
        // loader unchanged, with no tolerance.
        EXPECT_EQ(memcmp(view.Joint(j)->rest, desc.rest.data(), sizeof(float) * 12), 0);
    }
    // Indices outside the arrays answer none.
    for (const int32_t bad : {-1, 3, 1 << 30}) {
        // The bad indices are one below the range, the first past it, and one so large that its
        // byte offset no longer fits 32 bits.
        EXPECT_EQ(view.Joint(bad), nullptr);
        EXPECT_EQ(view.Parent(bad), -1);
        EXPECT_EQ(view.OrderEntry(bad), -1);
        EXPECT_EQ(view.JointFlags(bad), 0u);
    }
}

// Lookups by name: equal length and bytes, first match from the start index.
TEST_F(SkeletonDataTest, NameLookups) {
    tools::ModelDesc arm = ArmModel();
    tools::ModelDesc rooted = ArmModel();
    // Gives a joint other than the first the name "root", to set a real name against the special
    // meaning tested below.
    rooted.joints[2].name = "root";
    // The duplicate shows which match wins and where a later start resumes; "wal" between them
    // shows that a leading part of a name is no match.
    arm.clips = {{"walk"}, {"wal"}, {"walk"}};
    arm.subElements = {"shared\\anims"};
    Install({{"arm", arm}, {"rooted", rooted}});
    const LoadedElement* element = Element("arm");
    const LoadedElement* rootedElement = Element("rooted");
    ASSERT_NE(element, nullptr);
    ASSERT_NE(rootedElement, nullptr);
    const SkeletonData* skeleton = element->block->Skeleton();

    // No joint of the arm is called "root", yet that name answers joint 0. In the second model
    // joint 2 really has the name, and the real name wins. A null element answers -1 even for
    // "root".
    struct Case {
        const LoadedElement* element;
        std::string name;
        int32_t joint;
    } joints[] = {
        {element, "shoulder", 0},   {element, "elbow", 1},       {element, "hand", 2},
        {element, "han", -1},       {element, "hands", -1},      {element, "Hand", -1},
        {element, "", -1},          {element, "root", 0},        {element, "roo", -1},
        {rootedElement, "root", 2}, {rootedElement, "hand", -1}, {nullptr, "root", -1},
    };
    for (const Case& c : joints) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SkeletonData::FindJoint(c.element, Ref(c.name)), c.joint);
        // The view must give the same answers as the static lookup, also when it is made from a
        // null element.
        EXPECT_EQ(SkeletonView::Of(c.element).FindJoint(Ref(c.name)), c.joint);
    }

    const ResourceNameTable& clips = skeleton->clipNames;
    // A search from 1 skips the "walk" at 0 and finds the one at 2. A start of 3, equal to the
    // count, finds nothing, and a negative start such as -5 searches from the beginning.
    struct NameCase {
        std::string name;
        int32_t start;
        int32_t found;
    } names[] = {
        {"walk", 0, 0}, {"walk", 1, 2},   {"walk", 3, -1}, {"wal", 0, 1},
        {"wa", 0, -1},  {"walks", 0, -1}, {"walk", -5, 0},
    };
    for (const NameCase& c : names) {
        SCOPED_TRACE(c.name + " from " + std::to_string(c.start));
        EXPECT_EQ(clips.Find(Ref(c.name), c.start), c.found);
        EXPECT_EQ(clips.FindText(int32_t(c.name.size()), c.name.data(), c.start), c.found);
    }
}

// The load check of joints and the order list: a block whose parents leave
// the table or run in a circle, or whose order list names a joint outside
// the table, twice, or before its parent, is refused, logged and not loaded.
TEST_F(SkeletonDataTest, BadJointsAndOrderListsAreRefusedAtLoad) {
    // The name serves as failure text, as the element's name when installed, and as the text
    // looked for in the log, so it must be distinct for each case.
    struct Case {
        const char* name;
        std::function<void(tools::ModelDesc&)> change;
        bool passes;
    } cases[] = {
        {"written order", [](tools::ModelDesc&) {}, true},
        {"order leaves a joint out",
         [](tools::ModelDesc& m) {
             // Joint 2 is listed without its parent, joint 1. That passes, because a parent has to
             // come first only if it is listed at all; compare the order 0, 2, 1 below.
             m.order = {{0, 2}};
         },
         true},
        {"empty order", [](tools::ModelDesc& m) { m.order = std::vector<int32_t>{}; }, true},
        {"two roots in any order",
         [](tools::ModelDesc& m) {
             // With joint 1 made a root, only joint 2 still has a parent, and 1 does come before
             // 2. Joint 0 may then stand last.
             m.joints[1].parent = -1;
             m.order = {{1, 2, 0}};
         },
         true},
        {"parent past the table", [](tools::ModelDesc& m) { m.joints[2].parent = 3; }, false},
        {"parent below -1", [](tools::ModelDesc& m) { m.joints[1].parent = -2; }, false},
        {"own parent", [](tools::ModelDesc& m) { m.joints[1].parent = 1; }, false},
        {"parents in a circle",
         [](tools::ModelDesc& m) {
             // Closes the chain: 0 hangs from 2, 2 from 1 and 1 from 0. No order can put every
             // parent first here.
             m.joints[0].parent = 2;
             m.order = {{0, 1, 2}};
         },
         false},
        {"a circle the order leaves out",
         [](tools::ModelDesc& m) {
             // Joints 1 and 2 become each other's parent while the order names only joint 0, so
             // the circle has to be found from the parents and not by walking the order.
             m.joints[1].parent = 2;
             m.order = {{0}};
         },
         false},
        {"order entry past the table",
         [](tools::ModelDesc& m) {
             m.order = {{0, 1, 3}};
         },
         false},
        {"negative order entry",
         [](tools::ModelDesc& m) {
             // As a parent -1 means none, but as an order entry it is no joint.
             m.order = {{-1, 0, 1}};
         },
         false},
        {"joint listed twice",
         [](tools::ModelDesc& m) {
             // The entry count equals the joint count, so only tracking which joints were already
             // seen reveals the repeat.
             m.order = {{0, 1, 1}};
         },
         false},
        {"more entries than joints",
         [](tools::ModelDesc& m) {
             m.order = {{0, 1, 2, 0}};
         },
         false},
        {"child before its parent",
         [](tools::ModelDesc& m) {
             m.order = {{0, 2, 1}};
         },
         false},
    };
    std::vector<NamedModel> models;
    for (const Case& c : cases) {
        tools::ModelDesc model = ArmModel();
        c.change(model);
        // Checks the bytes directly first; the same model is then installed to see that loading
        // follows the same verdict.
        EXPECT_EQ(BlockPasses(tools::ModelBlockBytes(model)), c.passes) << c.name;
        models.push_back({c.name, model});
    }
    Install(models);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied before each load, so that a name found afterwards was logged by this case.
        log_.lines.clear();
        const LoadedElement* element = Element(c.name);
        EXPECT_EQ(element != nullptr, c.passes);
        // Works in both directions: a refused model must be named in the log, and one that loads
        // must not be.
        EXPECT_EQ(Logged().find(c.name) != std::string::npos, !c.passes) << Logged();
    }
}

// Byte damage the writer cannot express: the header, the joint table, the
// names and their joint indices must lie inside the block.
TEST(SkeletonDataCheck, RefusesFieldsOutsideTheBlock) {
    const std::vector<uint8_t> good = tools::ModelBlockBytes(ArmModel());
    // If the untouched block failed, every refusal below would prove nothing.
    ASSERT_TRUE(BlockPasses(good));
    int32_t skeleton = 0;
    // The word at byte 16 is the skeleton's offset, counted from that word itself. A stored 48
    // would put the skeleton at byte 64, which is why 16 is added.
    memcpy(&skeleton, good.data() + 16, 4);
    skeleton += 16;
    // Copies through memcpy because a position in a byte vector need not be aligned for an
    // int32_t.
    auto word = [](std::vector<uint8_t>& b, size_t at, int32_t value) {
        memcpy(b.data() + at, &value, 4);
    };
    auto read = [](const std::vector<uint8_t>& b, size_t at) {
        int32_t value;
        memcpy(&value, b.data() + at, 4);
        return value;
    };
    // The edits write offsets and counts directly. The first moves the header to 200 bytes before
    // the end, so it starts inside the block; -64 puts it at byte -48. A joint count of 0x10000000
    // makes a table whose byte size no longer fits 32 bits.
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"header past the end",
         [&](std::vector<uint8_t>& b) { word(b, 16, int32_t(b.size()) - 16 - 200); }},
        {"header before the block", [&](std::vector<uint8_t>& b) { word(b, 16, -64); }},
        {"header misaligned", [&](std::vector<uint8_t>& b) { word(b, 16, read(b, 16) + 2); }},
        {"joint count too large",
         [&](std::vector<uint8_t>& b) { word(b, size_t(skeleton) + 8, 0x10000000); }},
        {"order count too large",
         [&](std::vector<uint8_t>& b) { word(b, size_t(skeleton) + 16, 1000); }},
        {"joint name text outside",
         [&](std::vector<uint8_t>& b) {
             // Follows the offset stored 28 bytes into the skeleton, again counted from its own
             // field: a stored 100 leads to skeleton + 128. The edit then spoils the first word
             // found there, not the field that led to it.
             const size_t names = size_t(skeleton) + 28 + size_t(read(b, size_t(skeleton) + 28));
             word(b, names, 1 << 20);
         }},
        {"joint indices missing",
         [&](std::vector<uint8_t>& b) { word(b, size_t(skeleton) + 36, 0); }},
        {"joint index past the table",
         [&](std::vector<uint8_t>& b) {
             // Reached in the same way from the field at 36. Adding 4 selects the second index,
             // and 3 is the first number past the three joints.
             const size_t indices = size_t(skeleton) + 36 + size_t(read(b, size_t(skeleton) + 36));
             word(b, indices + 4, 3);
         }},
        {"joint indices outside",
         [&](std::vector<uint8_t>& b) { word(b, size_t(skeleton) + 36, int32_t(b.size())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own copy, so only one field is wrong at a time.
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        EXPECT_FALSE(BlockPasses(bytes));
    }
}

}  // namespace
