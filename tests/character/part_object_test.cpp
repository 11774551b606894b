// The part object of a hit: a zone's first or second material by the
// outcome, and the effects the material names, looked up in a material set
// the blob builder wrote (a malformed name index finds nothing).
#include <gtest/gtest.h>

#include <string>

#include "character/part_object.h"
#include "model/data/model_fixture.h"
#include "model/instance/damage_info.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "runtime/base/string_array.h"
#include "runtime/content/data_context.h"
#include "runtime/content/material_set.h"
#include "runtime/files/blob_builder.h"
#include "support/model_scene_fake.h"

using namespace character;

namespace {

// Three materials: the first names "blood" and "spark", the second none,
// the third a name index that lies outside the set.
class EffectMaterials {
public:
    // The entries and the name index are held as offsets and turned into addresses where needed,
    // because a later append may move the buffer.
    EffectMaterials() {
        EXPECT_TRUE(blob_.Start(int32_t(sizeof(MaterialSet))));
        const int32_t entries = blob_.Append(int32_t(3 * sizeof(runtime::MaterialEntry)));
        const int32_t index = blob_.Append(int32_t(sizeof(NameIndex)));
        HashedStringArray names;
        names.Add(String::FromCString("blood"));
        names.Add(String::FromCString("spark"));
        // The hashes are brought up to date before the names are written, since the blob stores
        // the hashed form.
        EXPECT_TRUE(names.UpdateHashes());
        EXPECT_TRUE(blob_.PutHashedNames(blob_.At(index), names));
        // Every append is done: the addresses below stay.
        set_ = reinterpret_cast<MaterialSet*>(blob_.At(0));
        // Taken after the names are written, so the size covers them as well.
        set_->size = uint32_t(blob_.Used());
        auto* entry = reinterpret_cast<runtime::MaterialEntry*>(blob_.At(entries));
        set_->materials.Set(3, entry);
        entry[0].effectNames.Set(blob_.At(index));
        // Stored raw instead of through Set(): 1 << 20 is 1048576, far past the size recorded
        // above. Entry 1 gets no index at all, so the two ways of finding nothing stay separate.
        entry[2].effectNames.value = 1 << 20;
    }

    MaterialSet* Set() const { return set_; }
    const runtime::MaterialEntry* Entry(int32_t i) const { return &set_->materials[uint32_t(i)]; }
    // The same under the handler's name for it.
    const model::MaterialEntry* ZoneEntry(int32_t i) const {
        return reinterpret_cast<const model::MaterialEntry*>(Entry(i));
    }

private:
    BlobBuilder blob_;
    MaterialSet* set_ = nullptr;
};

}  // namespace

class PartObjectTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        tools::ModelDesc m = ArmModel();
        m.partGroupNames = {"torso", "arm"};
        Install({{"crew", m}});
        saved_ = g_dataContext.materials;
        // The global points into a member of this fixture, so it is only good until TearDown puts
        // the saved set back.
        g_dataContext.materials = materials_.Set();
    }
    void TearDown() override {
        g_dataContext.materials = saved_;
        // The models go before the base class tears down, as they were created from the element it
        // installed.
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }

    test_support::FakeModelScene scene_;
    EffectMaterials materials_;
    MaterialSet* saved_ = nullptr;
};

TEST_F(PartObjectTest, OutcomePicksTheZoneMaterial) {
    ModelInstance* model = ModelInstance::Create(&scene_, ElementIndex("crew"));
    ASSERT_TRUE(model != nullptr && model->handler != nullptr);
    ModelHandler& handler = *model->handler;
    // The zones come from the part table, so this runs before any zone is touched; the two part
    // groups give two zones.
    handler.InitPartTable();
    ASSERT_EQ(handler.ZoneCount(), 2);
    handler.MutableZone(0)->material = materials_.ZoneEntry(0);
    handler.MutableZone(0)->secondMaterial = materials_.ZoneEntry(1);
    // Zone 1 gets a second material only, which shows that a missing first material is not
    // replaced by the second.
    handler.MutableZone(1)->secondMaterial = materials_.ZoneEntry(2);
    struct Row {
        int32_t code, outcome;
        const runtime::MaterialEntry* part;
    };
    // kHitApplies reads the first material, the blocked, parried and ignored outcomes the second.
    // Code 1 with kHitApplies is therefore null, and codes 2 and -1 are null because they lie
    // outside the two zones.
    const Row rows[] = {
        {0, kHitApplies, materials_.Entry(0)},
        {0, kHitBlocked, materials_.Entry(1)},
        {0, kHitParried, materials_.Entry(1)},
        {1, kHitApplies, nullptr},
        {1, kHitIgnored, materials_.Entry(2)},
        {2, kHitApplies, nullptr},
        {-1, kHitApplies, nullptr},
    };
    for (const Row& row : rows)
        EXPECT_EQ(PartObject(handler, row.code, row.outcome), row.part)
            << row.code << " " << row.outcome;
}

TEST_F(PartObjectTest, EffectNamesOfThePartObject) {
    struct Row {
        int32_t material;  // -1: none
        const char* name;
        int32_t effect;
    };
    // The effect is the name's position in the index, blood 0 and spark 1. An unknown name, a
    // material without names, the index outside the set and a null part give -1 alike.
    const Row rows[] = {
        {0, "blood", 0},  {0, "spark", 1},  {0, "dust", -1},
        {1, "blood", -1}, {2, "blood", -1}, {-1, "blood", -1},
    };
    for (const Row& row : rows) {
        const runtime::MaterialEntry* part =
            row.material >= 0 ? materials_.Entry(row.material) : nullptr;
        EXPECT_EQ(PartObjectEffect(part, TextRef(row.name)), row.effect)
            << row.material << " " << row.name;
    }
}
