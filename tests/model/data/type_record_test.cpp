#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/data/model_fixture.h"
#include "model/data/model_view.h"
#include "model_block_writer/model_block_writer.h"

using namespace model;

namespace {

std::vector<std::string> g_events;

TextRef Ref(const std::string& text) {
    return TextRef(text.data(), static_cast<int32_t>(text.size()));
}

// Type records "props", "props\crate" (two element groups and a texture
// switch), "weapons" (scripted by the test) and one named "".
tools::CatalogDesc TypeCatalog(const std::vector<std::string>& elements,
                               const std::vector<int32_t>& slots) {
    tools::CatalogDesc catalog;
    tools::TypeRecordDesc crate;
    crate.name = "props\\crate";
    crate.flags = 2;
    crate.groups = {{"lid_open", {"lid", "hinge"}, {kGroupHide, kGroupShow}},
                    {"only_body", {"body"}, {kGroupShowOnly}}};
    crate.switches = {{"paint", 1, {"red", "blue"}, {0, 1}}};
    crate.elementGroup = 1;
    catalog.types = {{"props", 1}, crate, {"weapons", 3}, {"", 4}};
    catalog.elements = elements;
    catalog.elementTypes = slots;
    return catalog;
}

// Every element a model with two texture slots.
tools::ModelDesc TwoSlots() {
    tools::ModelDesc model = ArmModel();
    model.textureSlots = {{}, {}};
    return model;
}

class TypeRecordTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        g_events.clear();
        ContentServices services;
        services.loadScriptModule = [](const String& file) {
            g_events.push_back("load " + std::string(file.View().data, size_t(file.View().length)));
            return reinterpret_cast<script::ScriptModule*>(0x3000);
        };
        services.runTopLevel = [](script::ScriptModule*) -> void* {
            g_events.push_back("run");
            return nullptr;
        };
        SetContentServices(services);
    }
};

TEST_F(TypeRecordTest, ElementsTakeTheRecordOfTheirSlotOrOfTheLongestLeadingName) {
    const std::vector<std::string> names = {
        "props\\crate\\big\\red", "props\\barrel", "misc\\thing",   "\\props",
        "weapons\\gun",           "props\\crate",  "weapons\\knife"};
    std::vector<NamedModel> models;
    for (const std::string& name : names) models.push_back({name, TwoSlots()});
    // The first six have a type slot; the gun's names "weapons".
    Install(models, TypeCatalog(names, {-1, -1, -1, -1, 2, -1}));
    ModelCatalog* catalog = Catalog();
    ASSERT_NE(catalog, nullptr);
    ModelTypeRecord* scripted = &catalog->types[2];
    ScriptRecord* script = catalog->FindOrAddRecord(TextRef("script\\gun.script"));
    scripted->script.Set(script);

    const ModelTypeRecord* fallback = &catalog->Lists()->defaultType;
    const struct {
        const char* name;
        const ModelTypeRecord* type;
    } cases[] = {
        {"props\\crate\\big\\red", &catalog->types[1]},
        {"props\\barrel", &catalog->types[0]},
        {"misc\\thing", fallback},
        // A leading backslash ends the search before the empty name.
        {"\\props", fallback},
        {"weapons\\gun", scripted},
        {"props\\crate", &catalog->types[1]},
        {"weapons\\knife", scripted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LoadedElement* element = Element(c.name);
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(element->type, c.type);
    }
    EXPECT_EQ(fallback->elementGroup, -1);
    EXPECT_EQ(fallback->scriptTable, -1);
    EXPECT_EQ(fallback->flags, 0u);

    // The gun's slot names the scripted record: its load counted the first
    // use and started the script; the knife found it by name and counted
    // none.
    EXPECT_EQ(script->useCount, 1);
    EXPECT_EQ(g_events, (std::vector<std::string>{"load script\\gun.script", "run"}));
    // Each later run counts another use and starts nothing: the gun by its
    // slot, the knife (past the slots) by the record it kept.
    catalog->ResolveTypeRecord(Element("weapons\\gun"));
    EXPECT_EQ(script->useCount, 2);
    catalog->ResolveTypeRecord(Element("weapons\\knife"));
    EXPECT_EQ(Element("weapons\\knife")->type, scripted);
    EXPECT_EQ(script->useCount, 3);
    // A name lookup counts none, also when it finds the scripted record.
    catalog->ResolveTypeRecord(Element("props\\barrel"));
    EXPECT_EQ(script->useCount, 3);
    EXPECT_EQ(g_events.size(), 2u);
}

TEST_F(TypeRecordTest, GroupSwitchAndSlotLookups) {
    const std::vector<std::string> names = {"props\\crate", "lamp"};
    tools::ModelDesc lamp = FullModel();
    Install({{"props\\crate", TwoSlots()}, {"lamp", lamp}}, TypeCatalog(names, {1}));
    const LoadedElement* crate = Element("props\\crate");
    const LoadedElement* lampElement = Element("lamp");
    ASSERT_NE(crate, nullptr);
    ASSERT_NE(lampElement, nullptr);
    const ModelTypeRecord* type = crate->type;

    const struct {
        std::string name;
        int32_t group, choice, slot;
    } cases[] = {
        {"lid_open", 0, -1, -1}, {"only_body", 1, -1, -1}, {"paint", -1, 0, -1},
        {"bulb", -1, -1, 0},     {"shade", -1, -1, 1},     {"lid_ope", -1, -1, -1},
        {"pain", -1, -1, -1},    {"bulbs", -1, -1, -1},    {"", -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindElementGroup(type, Ref(c.name)), c.group);
        EXPECT_EQ(FindTextureSwitch(crate, Ref(c.name)), c.choice);
        EXPECT_EQ(FindAttachmentSlot(lampElement, Ref(c.name)), c.slot);
        EXPECT_EQ(FindAttachmentSlot(crate, Ref(c.name)), -1);  // a model without slots
    }
    EXPECT_EQ(FindElementGroup(nullptr, TextRef("lid_open")), -1);
    EXPECT_EQ(FindTextureSwitch(static_cast<const LoadedElement*>(nullptr), TextRef("paint")), -1);

    EXPECT_EQ(GroupState(type, 0, 0), kGroupHide);
    EXPECT_EQ(GroupState(type, 0, 1), kGroupShow);
    EXPECT_EQ(GroupState(type, 1, 0), kGroupShowOnly);
    EXPECT_EQ(GroupState(type, 0, 2), kGroupKeep);
    EXPECT_EQ(GroupState(type, 2, 0), kGroupKeep);
    EXPECT_EQ(StartGroup(type), 1);
    EXPECT_EQ(StartGroup(lampElement->type), -1);
    EXPECT_EQ(SwitchSlot(type, 0, 2), 1);
    EXPECT_EQ(SwitchSlot(type, 0, 1), -1);
    EXPECT_EQ(SwitchSlot(type, 1, 2), -1);
    EXPECT_EQ(ChoiceSlot(type, 0, 1, 2), 1);
    EXPECT_EQ(ChoiceSlot(type, 0, 2, 2), -1);
    EXPECT_EQ(ChoiceSlot(type, 0, 1, 1), -1);
}

// A texture switch names a slot of the instance's block and, per choice, a
// slot of the element's own block: an element whose block lacks them is
// logged and not loaded.
TEST_F(TypeRecordTest, TextureSwitchesMustFitTheElementsBlock) {
    tools::ModelDesc oneSlot = ArmModel();
    oneSlot.textureSlots = {{}};
    const std::vector<std::string> names = {"props\\crate\\two", "props\\crate\\one"};
    Install({{names[0], TwoSlots()}, {names[1], oneSlot}}, TypeCatalog(names, {}));
    EXPECT_NE(Element(names[0]), nullptr);
    EXPECT_EQ(Element(names[1]), nullptr);
    EXPECT_NE(Logged().find("texture switch outside the model: props\\crate\\one"),
              std::string::npos)
        << Logged();
}

// The catalog check: group state bytes and choice slots must be there for
// every listed part and choice.
TEST(ModelCatalogCheck, GroupsAndSwitchesNeedTheirLists) {
    const auto passes = [](const tools::CatalogDesc& catalog) {
        const std::string file = tools::ModelCatalogFile(catalog);
        return ModelCatalog::CheckBlock(file.data() + 4, static_cast<uint32_t>(file.size() - 4));
    };
    tools::CatalogDesc good = TypeCatalog({"a"}, {});
    EXPECT_TRUE(passes(good));
    tools::CatalogDesc noStates = good;
    noStates.types[1].groups[0].states.clear();
    EXPECT_FALSE(passes(noStates));
    tools::CatalogDesc noSlots = good;
    noSlots.types[1].switches[0].choiceSlots.clear();
    EXPECT_FALSE(passes(noSlots));
    tools::CatalogDesc emptyGroup = good;
    emptyGroup.types[1].groups[0].parts.clear();
    emptyGroup.types[1].groups[0].states.clear();
    EXPECT_TRUE(passes(emptyGroup));
}

}  // namespace
