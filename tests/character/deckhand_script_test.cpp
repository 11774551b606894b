// The demo's scripts as the build compiled them, run through the fake
// scene: the deckhand's own programs ("init", "refresh", "step_sound",
// "set_inventory") on a character, and the harbour's "deckhand_work",
// which walks it to the dock and waits on its turn on layer 3.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_image.h"
#include "script_character_fixture.h"

using namespace character;
using test_support::ScriptCharacterFixture;
using test_support::ScriptCharacterRig;

#ifdef DEMO_DATA_FOLDER

namespace {

// The compiled image of a demo script; null when it cannot be read.
ScriptImage* ReadImage(const std::string& path) {
    std::ifstream in(std::string(DEMO_DATA_FOLDER) + "/script/" + path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    if (bytes.empty()) return nullptr;
    void* block = MemResize(nullptr, bytes.size());
    memcpy(block, bytes.data(), bytes.size());
    ScriptImage* image = ScriptImage::FromBlock(block, bytes.size());
    if (image == nullptr) MemFree(block);
    return image;
}

std::string IdleText(const Character& c) {
    std::string out;
    for (int32_t i = 0; i < c.idleNames.count; ++i) out += std::string(c.idleNames[i].Data()) + " ";
    return out;
}

}  // namespace

TEST_F(ScriptCharacterFixture, DeckhandScriptDrivesItsCharacter) {
    ScriptCharacterRig& rig = Rig();
    Character& c = *rig.c;
    ScriptImage* image = ReadImage("characters/deckhand.script");
    ASSERT_NE(image, nullptr);
    ScriptModule* module = context_.CreateModule(image, kModuleTemporary);
    ASSERT_NE(module, nullptr);
    module->AddRef();
    module->SetObject(kScriptCharacterClass, &c);
    c.mainModule = module;
    c.groundMaterial = 3;
    sounds_.sounds["steps\\wood\\step"];
    EXPECT_TRUE(module->RunProgram(TextRef("init")));
    EXPECT_EQ(IdleText(c), "coil_rope look_around ");
    EXPECT_TRUE(module->RunProgram(TextRef("refresh")));
    EXPECT_EQ(IdleText(c), "coil_rope look_around stretch ");
    EXPECT_TRUE(module->RunProgram(TextRef("step_sound")));
    EXPECT_EQ(sounds_.played, std::vector<std::string>{"steps\\wood\\step"});
    // The option switches the gloves on, then off again.
    ScriptModule* game = Run("  ch.VarOption(\"gloves\", 1)");
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(IdleText(c), "coil_rope look_around stretch pull_gloves ");
    Run("  ch.VarOption(\"gloves\", 0)");
    EXPECT_EQ(IdleText(c), "coil_rope look_around stretch ");
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

TEST_F(ScriptCharacterFixture, HarbourSendsTheDeckhandToTheDock) {
    ScriptCharacterRig& rig = Rig();
    Character& c = *rig.c;
    // The harbour's clip name for the rig's second clip.
    rig.package.animations[1].name = TextRef("turn");
    ScriptImage* image = ReadImage("harbour.script");
    ASSERT_NE(image, nullptr);
    ScriptModule* module = context_.CreateModule(image, kModuleNamed);
    ASSERT_NE(module, nullptr);
    ProgramInstance* work = module->StartProgram(TextRef("deckhand_work"));
    ASSERT_NE(work, nullptr);
    ScriptElementSlot* hand = work->FindVariable(TextRef("hand"));
    ASSERT_NE(hand, nullptr);
    ASSERT_NE(hand->node, nullptr);
    hand->node->type = kScriptCharacterClass;
    hand->node->object = &c;
    c.AddReference();
    ++work->referenceCount;
    work->Resume();
    // On its way, turning, and the program waits on the turn's event.
    EXPECT_NE(c.path.command.State(), kCommandIdle);
    ASSERT_NE(c.channelEvents[3], nullptr);
    EXPECT_TRUE(work->IsWaiting());
    EXPECT_FALSE(work->IsStopped());
    c.channelEvents[3]->Signal();
    work->Resume();
    EXPECT_TRUE(work->IsStopped());
    work->Release();
}

#endif  // DEMO_DATA_FOLDER
