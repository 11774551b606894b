// A character on a small package whose mode-form state table is compiled
// from text, in a fake scene, with hooks that record what the state
// machine asks of animation control and the rest. Shared by the state
// machine, command and channel event tests and the state machine fuzz
// target (no test framework here).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "character/character.h"
#include "character/character_package.h"
#include "character/rules_link.h"
#include "character/state_machine.h"
#include "model/instance/model_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_event.h"
#include "script/vm/script_image.h"
#include "state_records.h"
#include "support/model_scene_fake.h"

namespace test_support {

// The image of a script source; null when it does not compile. Defined by
// the program that uses the rig (tests through the script test helpers).
script::ScriptImage* CompileScriptImage(const std::string& source);

// Records every hook call as a line "name:argument".
class RecordingHooks : public character::StateMachineHooks {
public:
    bool PreStep(character::Character& character, double* budget) override {
        calls.push_back("prestep");
        return StateMachineHooks::PreStep(character, budget);
    }
    bool PathStep(character::Character&, double* budget) override {
        budget[2] = 0.0;
        return pathAnswer;
    }
    void PlayAnimation(character::Character&, int32_t layer, runtime::TextRef name,
                       float) override {
        calls.push_back("play" + std::to_string(layer) + ":" + Text(name));
    }
    void SetPose(character::Character&, runtime::TextRef name, bool keep) override {
        calls.push_back(std::string(keep ? "pose+" : "pose") + ":" + Text(name));
    }
    void ChooseMoveClip(character::Character&, const character::ControlEntry* set,
                        bool keep) override {
        calls.push_back(std::string(keep ? "posecontrol" : "control") + ":" +
                        Text(set->name.View()));
    }
    void ChooseLanding(character::Character&, const character::LandControl& set) override {
        calls.push_back("land:" + Text(set.name.View()));
    }
    void SetRootMotionMode(character::Character&, int32_t mode) override {
        calls.push_back("rootmode:" + std::to_string(mode));
    }
    void UpdateRootMotion(character::Character&) override { calls.push_back("rootstep"); }
    void StartBlades(character::Character&) override { calls.push_back("blades"); }
    void EndMeleePhase(character::Character&) override { calls.push_back("meleeend"); }
    void ReactToHit(character::Character&, const float (&direction)[3],
                    int32_t impactClass) override {
        calls.push_back("hit:" + std::to_string(impactClass));
        lastDirection[0] = direction[0];
        lastDirection[1] = direction[1];
        lastDirection[2] = direction[2];
    }
    float VerticalMotion(character::Character&) override { return verticalMotion; }

    static std::string Text(runtime::TextRef text) {
        return text.length > 0 ? std::string(text.data, size_t(text.length)) : std::string();
    }

    std::vector<std::string> calls;
    bool pathAnswer = false;
    float verticalMotion = 0.0f;
    float lastDirection[3] = {0.0f, 0.0f, 0.0f};
};

// The game state's health, which the tests set.
class HealthState : public character::CharacterGameState {
public:
    void Regenerate(double) override {}
    bool TakeItem(const character::InventoryOffer&, uint32_t) override { return false; }
    void ClearItemFlags(uint32_t) override {}
    void EndAutomaticFire() override {}
    float Health() const override { return health; }

    float health = 1.0f;
};

// The package (compiled from the lines), a fake scene, one character on a
// bare model with recording hooks, in the scene.
class MachineRig {
public:
    // With a script, the package has it as its own and the character runs
    // it in the rig's script context.
    explicit MachineRig(const std::vector<std::string>& lines, const std::string& script = "") {
        if (!script.empty()) {
            image = CompileScriptImage(script);
            if (image != nullptr) {
                package.scriptImages.Add(image);
                scene.scriptContext = &scripts;
                scripts.events = &events;
            }
        }
        CompileStateText(package, lines);
        body = new model::ModelInstance;
        body->scene = &scene;
        character = new character::Character(&package, body);
        character->hooks = &hooks;
        character->gameState = health = new HealthState;
        character->AddToScene();
    }
    ~MachineRig() {
        delete character;
        delete body;
        scripts.DropModules();
        scripts.CollectNodes();
        events.ReleaseAll();
        // The modules' shutdown let the image go.
        package.scriptImages.clear();
    }
    MachineRig(const MachineRig&) = delete;
    MachineRig& operator=(const MachineRig&) = delete;

    // The group of the current mode with that name (null when none).
    const character::StateGroup* Group(const char* name) const {
        return package.FindGroup(character->currentMode, runtime::TextRef(name));
    }
    // The names of the current mode's groups whose bits the states hold
    // exactly, else the bits.
    std::string States() const { return BitsText(character->state.currentStates); }
    // One solver call with budget seconds for each of its three parts.
    bool Solve(double seconds = 0.0) {
        double budget[3] = {seconds, seconds, seconds};
        return character->RunTransitions(budget);
    }

    script::ScriptEventList events;
    script::ScriptContext scripts;
    script::ScriptImage* image = nullptr;
    character::CharacterPackage package;
    FakeModelScene scene;
    RecordingHooks hooks;
    HealthState* health = nullptr;  // the character owns it
    model::ModelInstance* body = nullptr;
    character::Character* character = nullptr;
};

}  // namespace test_support
