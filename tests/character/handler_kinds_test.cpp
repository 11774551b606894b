// The level-object kinds: the kind table in the handler registry, the bonus,
// mine and barrel handlers against a fake of the game rules, and their save
// data against Python's struct.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "character/handler_kinds.h"
#include "character/rules_link.h"
#include "model/data/model_fixture.h"
#include "model/instance/damage_info.h"
#include "model/instance/health_trigger.h"
#include "model/instance/model_instance.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "runtime/files/memory_stream.h"
#include "script/table/table_node.h"
#include "shell/app/handler_registry.h"
#include "support/model_scene_fake.h"
#include "support/python_reference.h"
#include "support/script_compile.h"

using namespace character;
using model::ModelInstance;

namespace {

// Rules that know a few items and weapons and write down the explosions
// and buttons they are asked for.
class FakeRules : public RulesLink {
public:
    const WeaponDefinition* LoadWeapon(TextRef) override { return nullptr; }
    const WeaponDefinition* FindWeapon(TextRef name, uint32_t kind) override {
        const std::string n(name.data, size_t(name.length));
        return n == "flame" && kind == kVolumeWeapon
                   ? reinterpret_cast<const WeaponDefinition*>(&weapon)
                   : nullptr;
    }
    int32_t FindItemId(TextRef name) override {
        const auto it = ids.find(std::string(name.data, size_t(name.length)));
        return it != ids.end() ? it->second : -1;
    }
    TextRef ItemName(int32_t id) override {
        for (const auto& [name, known] : ids)
            if (known == id) return TextRef(name.data(), int32_t(name.size()));
        return TextRef();
    }
    BonusUiNames* UiNames() override { return &uiNames; }
    bool FindOrCreateButton(ModelInstance* model) override {
        buttons.push_back(model);
        return true;
    }
    Explosion* StartExplosion(const WeaponDefinition*, ModelInstance*, int32_t slot) override {
        calls.push_back("start " + std::to_string(slot));
        return reinterpret_cast<Explosion*>(&weapon);
    }
    void EndExplosion(Explosion*) override { calls.push_back("end"); }

    int weapon = 0;
    std::map<std::string, int32_t> ids = {{"ammo", 0}, {"medkit", 2}, {"pistol", 1}};
    BonusUiNames uiNames;
    std::vector<ModelInstance*> buttons;
    std::vector<std::string> calls;
};

// A child of a table node: a number, a text, or (empty) a plain node.
script::TableNode* Add(script::TableNode& node, const char* name) {
    return node.AppendChild(String::FromCString(name));
}
void SetNumber(script::TableNode* node, float value) {
    node->value.type = script::kScriptNumber;
    node->value.number = value;
}
void SetText(script::TableNode* node, const char* text) {
    node->value.SetString(TextRef(text));
}

std::string Bytes(const MemoryStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.data), size_t(stream.size));
}

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A mine whose motion queries answer what the test says.
class ScriptedMine : public MineHandler {
public:
    using MineHandler::MineHandler;
    bool SensesMotion(float radius) const override {
        asked.push_back(radius);
        return motion;
    }
    bool motion = false;
    mutable std::vector<float> asked;
};

}  // namespace

class HandlerKindsTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        tools::ModelDesc barrel = ArmModel();
        barrel.slots = {{"torch", -1, tools::kIdentity, 2, 0, 0, 0, 0.5f},
                        {"lid", -1, tools::kIdentity, -1, 0, 0, 0, 0.5f},
                        {"wild", -1, tools::kIdentity, 1, 0, 0, 0, std::nanf("")}};
        Install({{"crate", ArmModel()}, {"barrel", barrel}});
        shell::InitShellHandlerRegistry();
        InstallHandlerKinds(nullptr);
        previous_ = SetRulesLink(&rules_);
    }
    void TearDown() override {
        for (ModelInstance* m : scene_.Models())
            if (m != nullptr) ModelInstance::Destroy(m);
        for (const char* element : {"crate", "barrel"}) {
            Element(element)->type->row.Clear();
            Element(element)->type->elementClass.Clear();
        }
        SetRulesLink(previous_);
        for (const shell::ModelHandlerType& row : kHandlerKinds)
            if (row.name != nullptr)
                shell::SetBuiltinModelHandlerType({row.name, nullptr, nullptr, nullptr});
        ModelFixture::TearDown();
    }

    // A model of the element whose type has the kind and the data node.
    ModelInstance* Make(const char* element, const char* kind, script::TableNode* node) {
        LoadedElement* e = Element(element);
        EXPECT_NE(e, nullptr);
        if (node != nullptr) {
            EXPECT_TRUE(e->type->row.Set(reinterpret_cast<CatalogTableRow*>(node)));
        }
        EXPECT_TRUE(e->type->elementClass.Set(reinterpret_cast<ElementClass*>(
            const_cast<shell::ModelHandlerType*>(HandlerKind(TextRef(kind))))));
        ModelInstance* m = ModelInstance::Create(&scene_, e->index);
        if (m != nullptr) {
            Transform3d at;
            at.SetScaledIdentity(1.0);
            m->SetTransform(at, false);
        }
        return m;
    }

    FakeRules rules_;
    RulesLink* previous_ = nullptr;
    test_support::FakeModelScene scene_;
};

TEST_F(HandlerKindsTest, KindTableRowsMakeTheirHandlersAndData) {
    struct Case {
        const char* kind;
        bool (*is)(const model::ModelHandler*);
        bool data;
    } const cases[] = {
        {"base", nullptr, false},
        {"bonus", &IsBonusHandler, true},
        {"barrel_flame", &IsBarrelHandler, true},
        {"mine", &IsMineHandler, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const shell::ModelHandlerType* row = HandlerKind(TextRef(c.kind));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->create(nullptr), nullptr);
        ModelInstance* m = Make("crate", c.kind, nullptr);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->handler->StaticDescriptor(), row);
        for (const Case& other : cases)
            if (other.is != nullptr) {
                EXPECT_EQ(other.is(m->handler), other.is == c.is);
            }
        // Reading a save (no model) always makes data; a run-time model
        // without a trigger gets it only from the bonus and barrel kinds.
        std::unique_ptr<model::ModelGameData> reading(
            static_cast<model::ModelGameData*>(row->createGameData(nullptr)));
        EXPECT_NE(reading, nullptr);
        std::unique_ptr<model::ModelGameData> live(
            static_cast<model::ModelGameData*>(row->createGameData(m)));
        EXPECT_EQ(live != nullptr, c.data);
        ModelInstance::Destroy(m);
        scene_.models.Compact();
    }
    const shell::ModelHandlerType* bonus = HandlerKind(TextRef("bonus"));
    EXPECT_NE(bonus->extra, nullptr);
    const shell::ModelHandlerType* fixed = HandlerKind(TextRef("static"));
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->create, nullptr);
    EXPECT_NE(fixed->createCharacter, nullptr);
    EXPECT_EQ(fixed->createCharacter(nullptr, nullptr), nullptr);
    EXPECT_EQ(HandlerKind(TextRef("crate")), nullptr);
    EXPECT_EQ(kHandlerKinds[5].name, nullptr);
}

TEST_F(HandlerKindsTest, BonusReadsItsNodeOnly) {
    script::TableNode node;
    script::TableNode* items = Add(node, "items");
    SetNumber(Add(*items, "medkit"), 2.0f);
    SetText(Add(*items, "ammo"), "infinite");
    SetText(Add(node, "display_ui"), "Ammunition");
    SetText(Add(node, "main_item"), "pistol");
    SetText(Add(node, "action"), "pick");
    // A row of a table: a node without a value whose unnamed cell holds
    // the text.
    script::TableNode* row = Add(node, "use_action");
    SetText(row->AppendChild(TextRef("")), "use");
    SetNumber(Add(node, "damage"), 50.0f);  // the plain Init would make a trigger of it
    ModelInstance* m = Make("crate", "bonus", &node);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(IsBonusHandler(m->handler));
    const auto* bonus = static_cast<BonusHandler*>(m->handler);
    ASSERT_NE(bonus->contents, nullptr);
    ASSERT_EQ(bonus->contents->items.size(), 2u);
    EXPECT_TRUE(bonus->contents->items[0].name.Equals(TextRef("medkit")));
    EXPECT_EQ(bonus->contents->items[0].count, 2.0f);
    EXPECT_EQ(bonus->contents->items[1].count, 3.4028235e38f);
    EXPECT_TRUE(bonus->contents->mainItem.name.Equals(TextRef("pistol")));
    EXPECT_EQ(bonus->contents->mainItem.count, 1.0f);
    EXPECT_TRUE(bonus->displayUi.Equals(TextRef("Ammunition")));
    EXPECT_TRUE(bonus->action.Equals(TextRef("pick")));
    EXPECT_TRUE(bonus->useAction.Equals(TextRef("use")));
    EXPECT_EQ(bonus->Trigger(), nullptr);
    EXPECT_EQ(bonus->ZoneCount(), 0);

    // The catalog's extra: the UI names, their hashes and the model index.
    HandlerKind(TextRef("bonus"))->extra(&node, 7);
    ASSERT_EQ(rules_.uiNames.names.size(), 1u);
    EXPECT_EQ(rules_.uiNames.hashes.size(), 1u);
    EXPECT_EQ(rules_.uiNames.modelIndices, std::vector<int32_t>{7});
    EXPECT_EQ(rules_.uiNames.Find(TextRef("Ammunition")), 0);
    EXPECT_EQ(rules_.uiNames.Find(TextRef("Armour")), -1);
}

TEST(BonusGameData, LayoutMatchesPythonStruct) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python";
    BonusHandler::GameData data;
    data.uiName = 3;
    data.items = {{0, 3.4028235e38f, 0, -1}, {2, 2.5f, 0x101, 4}};
    data.mainItem = {1, 1.0f, 0, -1};
    MemoryStream stream;
    ASSERT_TRUE(data.Write(stream));
    bool ok = false;
    const std::string out = RunPython(
        "import struct, sys\n"
        "b = bytes.fromhex(sys.argv[1])\n"
        "index, count = struct.unpack_from('<ii', b, 0)\n"
        "items = [struct.unpack_from('<ifIi', b, 8 + 16 * i) for i in range(count + 1)]\n"
        "assert len(b) == 8 + 16 * (count + 1)\n"
        "print(index, count, ' '.join('%d:%r:%d:%d' % t for t in items))\n",
        {HexBytes(Bytes(stream))}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, "3 2 0:3.4028234663852886e+38:0:-1 2:2.5:257:4 1:1.0:0:-1\n");

    const std::string hex = RunPython(
        "import struct\n"
        "print((struct.pack('<ii', 5, 1) + struct.pack('<ifIi', 2, 9.0, 0, -1) +\n"
        "       struct.pack('<ifIi', 0, 1.0, 0, -1)).hex())\n",
        {}, &ok);
    ASSERT_TRUE(ok);
    std::string bytes = FromHex(hex.substr(0, hex.size() - 1));
    MemoryStream in(bytes.data(), bytes.size());
    BonusHandler::GameData read;
    ASSERT_TRUE(read.Read(in));
    EXPECT_EQ(read.uiName, 5);
    ASSERT_EQ(read.items.size(), 1u);
    EXPECT_EQ(read.items[0].itemId, 2);
    EXPECT_EQ(read.items[0].count, 9.0f);
    EXPECT_EQ(read.mainItem.itemId, 0);
}

// A count the bytes cannot hold fails the record whole: nothing is kept and
// nothing past the count is read.
TEST(BonusGameData, CountBeyondTheBytesLeftFails) {
    struct Case {
        uint32_t count;
        size_t itemBytes;  // bytes after the count
        bool ok;
    } const cases[] = {
        {0, 16, true},  {1, 32, true},           {2, 32, false},
        {0, 15, false}, {0x10000000, 32, false}, {0xffffffff, 32, false},
    };
    for (const Case& c : cases) {
        std::string bytes(8 + c.itemBytes, '\0');
        const uint32_t words[2] = {1, c.count};
        memcpy(bytes.data(), words, 8);
        MemoryStream in(bytes.data(), bytes.size());
        BonusHandler::GameData data;
        data.uiName = 9;
        EXPECT_EQ(data.Read(in), c.ok) << c.count << " " << c.itemBytes;
        if (!c.ok) {
            EXPECT_EQ(data.uiName, 9);
            EXPECT_TRUE(data.items.empty());
            EXPECT_EQ(in.position, 8u);
        }
    }
}

TEST(BarrelGameData, OneWordPythonDecodes) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python";
    BarrelHandler::GameData data;
    data.fireActive = 0;
    MemoryStream stream;
    ASSERT_TRUE(data.Write(stream));
    bool ok = false;
    EXPECT_EQ(RunPython("import struct, sys\nprint(struct.unpack('<i', "
                        "bytes.fromhex(sys.argv[1]))[0])\n",
                        {HexBytes(Bytes(stream))}, &ok),
              "0\n");
    EXPECT_TRUE(ok);
    std::string word("\x01\x00\x00", 3);
    MemoryStream cut(word.data(), word.size());
    EXPECT_FALSE(data.Read(cut));
    EXPECT_EQ(data.fireActive, 0);
}

// The save round trip of a bonus: contents captured by item id, restored by
// name; a picked-up bonus comes back from its UI name's model where it
// stood, with its button; unknown items are left out.
TEST_F(HandlerKindsTest, BonusSaveRoundTrip) {
    script::TableNode node;
    script::TableNode* items = Add(node, "items");
    SetNumber(Add(*items, "medkit"), 2.0f);
    SetNumber(Add(*items, "rope"), 1.0f);  // the rules do not know it
    SetText(Add(node, "main_item"), "pistol");
    SetText(Add(node, "display_ui"), "Kit");
    rules_.uiNames.Register(&node, ElementIndex("crate"));
    ModelInstance* m = Make("crate", "bonus", &node);
    ASSERT_NE(m, nullptr);
    BonusHandler::GameData saved;
    saved.Capture(m);
    EXPECT_EQ(saved.uiName, 0);
    ASSERT_EQ(saved.items.size(), 2u);
    EXPECT_EQ(saved.items[0].itemId, 2);
    EXPECT_EQ(saved.items[1].itemId, -1);
    MemoryStream stream;
    ASSERT_TRUE(saved.Write(stream));

    stream.SetPosition(0);
    BonusHandler::GameData restored;
    ASSERT_TRUE(restored.Read(stream));
    restored.scene = &scene_;
    restored.transform.SetScaledIdentity(1.0);
    restored.transform.translation = {4.0, 0.0, -2.0};
    ModelInstance* back = restored.Apply(nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_NE(back, m);
    EXPECT_EQ(rules_.buttons, std::vector<ModelInstance*>{back});
    EXPECT_DOUBLE_EQ(back->RootTransform()->translation.x, 4.0);
    const auto* bonus = static_cast<BonusHandler*>(back->handler);
    ASSERT_EQ(bonus->contents->items.size(), 1u);
    EXPECT_TRUE(bonus->contents->items[0].name.Equals(TextRef("medkit")));
    EXPECT_EQ(bonus->contents->items[0].count, 2.0f);
    EXPECT_TRUE(bonus->contents->mainItem.name.Equals(TextRef("pistol")));
}

// The mine's update as one table: each case steps a scripted mine and
// reads what it did after every step.
TEST_F(HandlerKindsTest, MineUpdates) {
    struct Case {
        const char* name;
        float r0, r1, timer;
        bool motion;
        float health;  // below 0: killed by a volume weapon while armed
        uint8_t armed;
        // After each of four steps of 0.25 s: 'a' armed, 'd' detonated
        // (health -1, radii 0), '-' nothing.
        const char* steps;
    } const cases[] = {
        {"radii 0: never triggered", 0, 0, 0.5f, true, 10, 0, "----"},
        {"nothing moves", 2, 5, 0.5f, false, 10, 0, "----"},
        {"motion within r0 detonates at once", 2, 5, 0.5f, true, 10, 0, "d---"},
        {"armed, counting from the next update, below 0 detonates", 0, 5, 0.5f, true, 10, 0,
         "aaad"},
        {"armed by a volume weapon: counts down whatever its health, once", 0, 0, 0.2f, false, -1,
         1, "d---"},
        {"dead and not armed: nothing", 2, 5, 0.5f, true, -1, 0, "----"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelInstance host;
        ScriptedMine mine(&host);
        mine.SetTrigger(new model::HealthTrigger);
        mine.Trigger()->health = c.health;
        mine.r0 = c.r0;
        mine.r1 = c.r1;
        mine.timer = c.timer;
        mine.motion = c.motion;
        mine.armed = c.armed;
        std::string seen;
        bool detonated = false;
        for (int step = 0; step < 4; ++step) {
            mine.OnStep(0.25);
            const bool now = mine.Trigger()->health == -1.0f && mine.r0 == 0 && mine.r1 == 0 &&
                             mine.armed == 0 && (c.health >= 0 || c.armed != 0);
            if (now && !detonated) {
                seen += 'd';
                detonated = true;
            } else {
                seen += mine.armed != 0 ? 'a' : '-';
            }
        }
        EXPECT_EQ(seen, c.steps);
        host.handler = nullptr;
    }
}

TEST_F(HandlerKindsTest, MineReadsItsMotionTrigger) {
    struct Case {
        float r0, r1, timer;
        float expect[3];
    } const cases[] = {
        {1, 4, 2, {1, 4, 2}},
        {-1, 4, 2, {0, 4, 2}},
        {1, std::numeric_limits<float>::infinity(), 2, {1, 0, 2}},
        {1, 4, -3, {1, 0, 0}},  // no countdown: never armed
        {1, 4, std::nanf(""), {1, 0, 0}},
    };
    for (const Case& c : cases) {
        script::TableNode node;
        script::TableNode* trigger = Add(node, "motionTrigger");
        SetNumber(Add(*trigger, "r0"), c.r0);
        SetNumber(Add(*trigger, "r1"), c.r1);
        SetNumber(Add(*trigger, "timer"), c.timer);
        ModelInstance* m = Make("crate", "mine", &node);
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(IsMineHandler(m->handler));
        const auto* mine = static_cast<MineHandler*>(m->handler);
        EXPECT_EQ(mine->r0, c.expect[0]);
        EXPECT_EQ(mine->r1, c.expect[1]);
        EXPECT_EQ(mine->timer, c.expect[2]);
        ModelInstance::Destroy(m);
        scene_.models.Compact();
        Element("crate")->type->row.Clear();
    }
}

// Barrels: a fire per "field" of a volume weapon; without a source slot it
// burns whatever the motion; a source moving past its reach puts it out
// once; a restore with the fire out removes the fire Init made.
TEST_F(HandlerKindsTest, BarrelFires) {
    struct Case {
        const char* name;
        const char* source;  // null: no "source"
        const char* calls;   // explosion calls after the moves
        int32_t fireActive;
    } const cases[] = {
        {"no source keeps burning", nullptr, "start -1,", 1},
        {"a source slot without a joint keeps burning", "lid", "start -1,", 1},
        {"an unknown slot keeps burning", "chimney", "start -1,", 1},
        {"a reach that is not finite keeps burning", "wild", "start 2,", 1},
        {"moving past the reach puts it out once", "torch", "start 0,end,", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rules_.calls.clear();
        script::TableNode node;
        script::TableNode* field = Add(node, "field");
        SetText(field, "flame");
        if (c.source != nullptr) SetText(Add(*field, "source"), c.source);
        SetText(Add(node, "field"), "water");  // not a volume weapon: no fire
        ModelInstance* m = Make("barrel", "barrel_flame", &node);
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(IsBarrelHandler(m->handler));
        auto* barrel = static_cast<BarrelHandler*>(m->handler);
        barrel->OnPhysicsToggle(0);
        for (int k = 1; k <= 3; ++k) {
            Transform3d moved = *m->JointTransform(2);
            moved.translation.x += 0.4 * k;
            m->evaluator->SetJointTransform(2, moved);
            m->evaluator->SetJointTransform(1, moved);
            barrel->OnPhysicsToggle(2);
        }
        std::string calls;
        for (const std::string& call : rules_.calls) calls += call + ",";
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(barrel->fireActive, c.fireActive);

        // Save and restore onto a fresh barrel.
        BarrelHandler::GameData saved;
        saved.Capture(m);
        MemoryStream stream;
        ASSERT_TRUE(saved.Write(stream));
        stream.SetPosition(0);
        BarrelHandler::GameData restored;
        ASSERT_TRUE(restored.Read(stream));
        ModelInstance* fresh = Make("barrel", "barrel_flame", &node);
        ASSERT_NE(fresh, nullptr);
        auto* again = static_cast<BarrelHandler*>(fresh->handler);
        ASSERT_NE(again->fire, nullptr);
        EXPECT_EQ(restored.Apply(fresh), fresh);
        EXPECT_EQ(again->fireActive, c.fireActive);
        EXPECT_EQ(again->fire != nullptr, c.fireActive != 0);
        ModelInstance::Destroy(m);
        ModelInstance::Destroy(fresh);
        scene_.models.Compact();
        Element("barrel")->type->row.Clear();
    }
}

namespace {

// Model script entries that count their runs ("alarm", "kill",
// "clear_fire"), as the element's type script.
class CountingScript {
public:
    bool Load(LoadedElement* element) {
        module_ = test_support::LoadTestModule(context_,
                                               "var alarms = 0\nvar kills = 0\nvar clears = 0\n"
                                               "alarm:\n  alarms = alarms + 1\n  return\n"
                                               "kill:\n  kills = kills + 1\n  return\n"
                                               "clear_fire:\n  clears = clears + 1\n  return\n",
                                               "elements\\kinds.script");
        if (module_ == nullptr) return false;
        module_->RunTopLevel();
        record_.module = module_;
        element_ = element;
        return element->type->script.Set(&record_);
    }
    ~CountingScript() {
        if (element_ != nullptr) element_->type->script.Clear();
    }
    int Runs(const char* counter) const { return int(module_->GetGlobalNumber(TextRef(counter))); }

private:
    script::ScriptContext context_;
    script::ScriptModule* module_ = nullptr;
    ScriptRecord record_;
    LoadedElement* element_ = nullptr;
};

model::WeaponDefinition Weapon(int32_t kind) {
    model::WeaponDefinition weapon;
    weapon.name = String::FromCString(kind == kVolumeWeapon ? "blast" : "gun");
    weapon.kind = kind;
    return weapon;
}

}  // namespace

// Damage on a mine as one table: each case hits a mine of health 10 (or
// none), then steps it four times by 0.25 s. A volume weapon that kills it
// lights a fuse of 0.2 s, which burns whatever the health: it blows up
// once, through the handler's Die, and the blast hurts it no more.
TEST_F(HandlerKindsTest, MineDamage) {
    struct Case {
        const char* name;
        bool trigger;
        float health;
        uint8_t armed;
        float timer;
        int32_t weapon;  // kind of the hitting weapon
        float damage;
        // After the hit: the health, armed, the timer and the kill runs.
        float healthAfter;
        uint8_t armedAfter;
        float timerAfter;
        int killsAfterHit;
        // Kill runs after the four steps.
        int kills;
    } const cases[] = {
        {"no trigger: nothing", false, 0, 0, 3, kWeaponShell, 20, 0, 0, 3, 0, 0},
        {"a shot that leaves health", true, 10, 0, 3, kWeaponShell, 4, 6, 0, 3, 0, 0},
        {"a killing shot dies at once", true, 10, 0, 3, kWeaponShell, 20, -1, 0, 3, 1, 1},
        {"a killing shot disarms an armed mine", true, 10, 1, 3, kWeaponShell, 20, -1, 0, 3, 1, 1},
        {"a volume weapon lights the fuse", true, 10, 0, 3, kVolumeWeapon, 20, -10, 1, kMineFuse, 0,
         1},
        {"a volume weapon shortens a long countdown", true, 10, 1, 3, kVolumeWeapon, 20, -10, 1,
         kMineFuse, 0, 1},
        {"a volume weapon on a short countdown kills at once", true, 10, 1, 0.1f, kVolumeWeapon, 20,
         -1, 0, 0.1f, 1, 1},
        {"a volume weapon that leaves health", true, 10, 0, 3, kVolumeWeapon, 5, 5, 0, 3, 0, 0},
        {"dead already: nothing", true, -1, 0, 3, kVolumeWeapon, 20, -1, 0, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingScript script;
        ASSERT_TRUE(script.Load(Element("crate")));
        script::TableNode node;
        if (c.trigger) SetNumber(Add(node, "damage"), 10.0f);
        ModelInstance* m = Make("crate", "mine", &node);
        ASSERT_NE(m, nullptr);
        auto* mine = static_cast<MineHandler*>(m->handler);
        ASSERT_EQ(mine->Trigger() != nullptr, c.trigger);
        if (c.trigger) mine->Trigger()->health = c.health;
        mine->armed = c.armed;
        mine->timer = c.timer;
        const model::WeaponDefinition weapon = Weapon(c.weapon);
        model::DamageInfo damage;
        damage.weapon = &weapon;
        damage.damage.value = c.damage;
        mine->OnDamage(damage);
        if (c.trigger) {
            EXPECT_EQ(mine->Trigger()->health, c.healthAfter);
        }
        EXPECT_EQ(mine->armed, c.armedAfter);
        EXPECT_EQ(mine->timer, c.timerAfter);
        EXPECT_EQ(script.Runs("kills"), c.killsAfterHit);
        EXPECT_EQ((m->flags & model::kModelDead) != 0, c.killsAfterHit > 0);
        const bool killed = c.trigger && c.healthAfter < 0.0f;
        for (int step = 0; step < 4; ++step) {
            mine->OnStep(0.25);
            if (killed) mine->OnDamage(damage);  // the blast does not hit it again
        }
        EXPECT_EQ(script.Runs("kills"), c.kills);
        if (c.kills > 0) {
            EXPECT_EQ(mine->Trigger()->health, -1.0f);
            EXPECT_EQ(mine->armed, 0);
            EXPECT_NE(m->flags & model::kModelDead, 0u);
        }
        ModelInstance::Destroy(m);
        scene_.models.Compact();
        Element("crate")->type->row.Clear();
    }
}

// The model script's entries: "alarm" when a mine with a trigger is
// armed (none without), "clear_fire" when a barrel's fire goes out.
TEST_F(HandlerKindsTest, ScriptEntriesOfMinesAndBarrels) {
    {
        CountingScript script;
        ASSERT_TRUE(script.Load(Element("crate")));
        // A mine of its own on a crate model (the crate's type runs the
        // script), sensing motion as the test says.
        ModelInstance* m = Make("crate", "base", nullptr);
        ASSERT_NE(m, nullptr);
        for (const bool trigger : {true, false}) {
            SCOPED_TRACE(trigger);
            ScriptedMine mine(m);
            if (trigger) mine.SetTrigger(new model::HealthTrigger);
            if (trigger) mine.Trigger()->health = 10.0f;
            mine.r1 = 4.0f;
            mine.timer = 1.0f;
            mine.motion = true;
            const int before = script.Runs("alarms");
            mine.OnStep(0.1);
            EXPECT_EQ(mine.armed, 1);
            EXPECT_EQ(mine.r1, 0.0f);
            EXPECT_EQ(script.Runs("alarms") - before, trigger ? 1 : 0);
            EXPECT_EQ(mine.asked, std::vector<float>{4.0f});
        }
        ModelInstance::Destroy(m);
        scene_.models.Compact();
    }
    CountingScript script;
    ASSERT_TRUE(script.Load(Element("barrel")));
    script::TableNode node;
    script::TableNode* field = Add(node, "field");
    SetText(field, "flame");
    SetText(Add(*field, "source"), "torch");
    ModelInstance* m = Make("barrel", "barrel_flame", &node);
    ASSERT_NE(m, nullptr);
    auto* barrel = static_cast<BarrelHandler*>(m->handler);
    barrel->OnPhysicsToggle(0);
    for (int k = 1; k <= 3; ++k) {
        Transform3d moved = *m->JointTransform(2);
        moved.translation.x += 0.3;
        m->evaluator->SetJointTransform(2, moved);
        barrel->OnPhysicsToggle(2);
        // Past the reach (0.5) on the second move, and only once.
        EXPECT_EQ(script.Runs("clears"), k >= 2 ? 1 : 0) << k;
    }
    EXPECT_EQ(script.Runs("kills"), 0);
    ModelInstance::Destroy(m);
    scene_.models.Compact();
    Element("barrel")->type->row.Clear();
}

// A bonus model for an item: the rules' id of the item is its catalog
// index; the model is made in the scene and given its button. Unknown
// items and a missing scene make nothing.
TEST_F(HandlerKindsTest, SpawnBonusModelMakesTheItemsModelWithItsButton) {
    rules_.ids["crate"] = ElementIndex("crate");
    ModelInstance* made = SpawnBonusModel(&scene_, TextRef("crate"));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->element, Element("crate"));
    EXPECT_EQ(made->scene, &scene_);
    EXPECT_EQ(rules_.buttons, std::vector<ModelInstance*>{made});
    EXPECT_EQ(SpawnBonusModel(&scene_, TextRef("rope")), nullptr);
    EXPECT_EQ(SpawnBonusModel(nullptr, TextRef("crate")), nullptr);
    rules_.ids["bad"] = 9999;  // no such catalog entry
    EXPECT_EQ(SpawnBonusModel(&scene_, TextRef("bad")), nullptr);
    EXPECT_EQ(rules_.buttons.size(), 1u);
}
