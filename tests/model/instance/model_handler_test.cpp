// The plain model handler: its zone table, its health trigger from the
// model type's table node, the handler kind a type record names, and the
// operations it answers for the model.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/data/model_fixture.h"
#include "model/instance/health_trigger.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "script/table/table_node.h"
#include "shell/app/handler_registry.h"
#include "support/model_scene_fake.h"

using namespace model;

namespace {

// Checks a handler through the model that owns it: the fixture installs one "crate" element, Make
// creates a model from it, and the tests read zones, trigger, kind and position off m->handler.
// What a handler is to be built from, a table row or a kind row, goes into the shared type record
// before Make is called and is cleared afterwards. This counter goes up with each CountingFactory
// call, so a test zeroes it before counting.
int g_madeByRow = 0;

void* CountingFactory(void* owner) {
    ++g_madeByRow;
    return CreateBaseHandler(static_cast<ModelInstance*>(owner));
}

}  // namespace

class ModelHandlerTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        tools::ModelDesc crate = ArmModel();
        crate.joints[0].rest[10] = 0.75f;  // the root joint stands above the origin
        crate.partGroupNames = {"lid", "body", "hinge"};
        Install({{"crate", crate}});
        element_ = Element("crate");
        ASSERT_NE(element_, nullptr);
        ASSERT_NE(element_->type, nullptr);
    }
    void TearDown() override {
        // Tests point these two fields at objects on their own stack, so the type record has to
        // drop both before the fixture goes down.
        element_->type->row.Clear();
        element_->type->elementClass.Clear();
        for (ModelInstance* m : scene_.Models()) ModelInstance::Destroy(m);
        ModelFixture::TearDown();
    }
    ModelInstance* Make() { return ModelInstance::Create(&scene_, element_->index); }

    LoadedElement* element_ = nullptr;
    test_support::FakeModelScene scene_{nullptr};
};

TEST_F(ModelHandlerTest, PartTableHasAZonePerPartGroup) {
    ModelInstance* m = Make();
    ModelHandler* h = m->handler;
    ASSERT_EQ(h->ZoneCount(), 3);
    const char* names[] = {"lid", "body", "hinge"};
    for (int32_t i = 0; i < 3; ++i) {
        const DamageZone* zone = h->Zone(i);
        // A zone name is a pointer with a length, so the string is built from both and does not
        // rely on a terminating zero.
        EXPECT_EQ(std::string(zone->name, size_t(zone->nameLength)), names[i]);
        EXPECT_EQ(zone->flags, 0u);
        EXPECT_EQ(zone->filterCount, 0);
        EXPECT_EQ(zone->material, nullptr);
    }
    // With three zones the valid indices are 0 to 2; one past the end and a negative index both
    // give null.
    EXPECT_EQ(h->Zone(3), nullptr);
    EXPECT_EQ(h->Zone(-1), nullptr);
}

// In these cases a "damage" or "break_body" child is what brings a trigger into being. A repeated
// name takes the last value, so damage 10 and then 20 gives health 20, and a field without a child
// stays 0.
TEST_F(ModelHandlerTest, HealthTriggerFromTheTypeTable) {
    struct Child {
        const char* name;
        bool number;
        float value;
    };
    struct Case {
        std::vector<Child> children;
        bool made;
        float health;
        float minimumBreakBody;
    };
    const Case cases[] = {
        {{}, false, 0, 0},
        {{{"mass", true, 4}}, false, 0, 0},
        {{{"damage", true, 50}}, true, 50, 0},
        {{{"break_body", true, 3}}, true, 0, 3},
        {{{"damage", true, 10}, {"break_body", true, 1}, {"damage", true, 20}}, true, 20, 1},
        {{{"damage", false, 0}}, true, 0, 0},  // not a number: counts as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.children.size());
        script::TableNode node;
        for (const Child& child : c.children) {
            script::TableNode* n = node.AppendChild(String::FromCString(child.name));
            ASSERT_NE(n, nullptr);
            if (child.number) {
                n->value.type = script::kScriptNumber;
                n->value.number = child.value;
            }
        }
        // The row field is declared as a CatalogTableRow, but the trigger is built from a script
        // table node, hence the cast.
        ASSERT_TRUE(element_->type->row.Set(reinterpret_cast<CatalogTableRow*>(&node)));
        ModelInstance* m = Make();
        const HealthTrigger* trigger = m->handler->Trigger();
        ASSERT_EQ(trigger != nullptr, c.made);
        if (trigger != nullptr) {
            EXPECT_EQ(trigger->factor, 1.0f);
            EXPECT_EQ(trigger->health, c.health);
            EXPECT_EQ(trigger->minimumBreakBody, c.minimumBreakBody);
            EXPECT_EQ(trigger->weaponMask, 0u);
        }
        ModelInstance::Destroy(m);
        scene_.models.Compact();
        // The node lives for one pass of the loop, so the type record must let go of it here.
        element_->type->row.Clear();
    }
}

TEST_F(ModelHandlerTest, TheTypeRecordsKindRowMakesTheHandler) {
    shell::InitShellHandlerRegistry();
    RegisterBaseHandlerKind();
    const shell::ModelHandlerType* base = shell::g_handlerRegistry.FindModelType(TextRef("base"));
    ASSERT_NE(base, nullptr);
    ASSERT_NE(base->create, nullptr);

    ModelInstance* plain = Make();  // no row: the plain handler
    EXPECT_EQ(plain->handler->StaticDescriptor(), base);

    const shell::ModelHandlerType row = {"counting", &CountingFactory, nullptr, nullptr};
    // The plain model above already has its handler, so this row only affects models made from
    // here on.
    ASSERT_TRUE(element_->type->elementClass.Set(
        reinterpret_cast<ElementClass*>(const_cast<shell::ModelHandlerType*>(&row))));
    g_madeByRow = 0;
    ModelInstance* m = Make();
    EXPECT_EQ(g_madeByRow, 1);
    ASSERT_NE(m->handler, nullptr);
    EXPECT_EQ(m->handler->Model(), m);
    EXPECT_EQ(m->handler->ZoneCount(), 3);  // its Init ran
    // The registry is global and outlives this test, so the built-in kind goes back to a row
    // without a create function.
    shell::SetBuiltinModelHandlerType({"base", nullptr, nullptr, nullptr});
}

TEST_F(ModelHandlerTest, PlainOperations) {
    ModelInstance* m = Make();
    ModelHandler* h = m->handler;
    EXPECT_EQ(h->GetCharacter(), nullptr);
    Vector3d at;
    // Placing clears the model's own not-placed bit; the position is
    // refused only while the culling pass mirrors it.
    Transform3d t;
    t.SetScaledIdentity(1.0);
    t.translation.Set(2, 5, -1);
    ASSERT_TRUE(h->SetTransform(t, false));
    ASSERT_TRUE(h->GetPosition(at));
    EXPECT_EQ(at.y, 5.0);
    // The height is the position's y less the root joint's rest height, here 5 - 0.75 = 4.25.
    EXPECT_FLOAT_EQ(h->GetBaseHeight(), 5.0f - 0.75f);
    m->flags2 |= kModelNotPlacedMirror;
    EXPECT_FALSE(h->GetPosition(at));
}
