// A character on a real skeleton (two joints, one still clip) standing in a
// scene whose geometry tree holds a floor: for the placement, path and
// falling tests.
#pragma once

#include <memory>
#include <vector>

#include "../model/animation/clip_fixture.h"
#include "character/character.h"
#include "character/character_package.h"
#include "model/instance/model_instance.h"
#include "support/level_shape.h"
#include "support/model_scene_fake.h"

namespace test_support {

inline tools::ModelDesc StillBody() {
    tools::ModelDesc m;
    m.joints.push_back({"root", -1, RestAt(0.0f, 0.0f, 0.0f), 0});
    m.joints.push_back({"head", 0, RestAt(0.0f, 1.5f, 0.0f), 0});
    m.subElements = {"shared\\still"};
    m.clips.push_back({"stand", 0, 0, 0, 1.0f, true, 0, {0, 1}});
    m.clips.push_back({"walk", 0, 0, 0, 1.0f, true, 0, {0, 1}});
    m.parts = {{"body", -1, -1, 0}};
    // Blade and trail links: two bound, three passed by (no "blade:" or
    // "trail:" prefix, no joint, no points).
    m.links.push_back({"blade:edge", 1, 2, {0, 2, 0, 0, 2.5f, 0}, {0, 1.5f, 1}, 2, {0.25f, 0.75f}});
    m.links.push_back({"trail:wake", 0, 2, {1, 0, 0, -1, 0, 0}, {}, 0, {}});
    m.links.push_back({"lamp", 0, 2, {0, 0, 0, 0, 1, 0}, {}, 0, {}});
    m.links.push_back({"blade:loose", -1, 2, {0, 0, 0, 0, 1, 0}, {}, 0, {}});
    m.links.push_back({"blade:flat", 0, 0, {}, {}, 0, {}});
    // Action tracks: an effect event of entry 1, one of an entry the model
    // lacks, and a clip track that fires nothing.
    m.effectNames = {"dust", "splash"};
    m.actions.push_back(
        {"kick", 0, 1.0f, {{0.0f, 0.5f, 11, 1, 0}, {0.0f, 0.5f, 11, 7, 0}, {0.0f, 1.0f, 0, 0, 0}}});
    return m;
}

inline std::vector<TrackFunction> StillTracks() {
    return {[](double) {
                return TrackPose{{0.0f, 0.0f, 0.0f}, AxisAngle(0, 1, 0, 0.0)};
            },
            [](double) {
                return TrackPose{{0.0f, 1.5f, 0.0f}, AxisAngle(0, 1, 0, 0.0)};
            }};
}

template <typename CharacterClass = character::Character>
class PlacedCharacter {
public:
    // A floor of side 2 half at height floorY (none when half is 0).
    explicit PlacedCharacter(float floorY = 0.0f, float half = 50.0f)
        : curves_(StillTracks(), 9, 1.0), rig_(StillBody(), curves_) {
        element_.block = rig_.Model();
        package.model = &element_;
        // One animation per clip, as the package loader makes them.
        static const char* const kNames[] = {"stand", "walk"};
        package.animations.Grow(2);
        for (int i = 0; i < 2; ++i) {
            auto* animation = new (&package.animations[i]) character::PackageAnimation();
            animation->name = TextRef(kNames[i]);
            animation->length = 1.0;
        }
        package.rootHeight = 1.0f;
        package.stateTableForm = character::kModeForm;
        scene.useTree = true;
        if (half > 0.0f) {
            floor_ = LevelSquare(false, floorY, 0.0f, 0, half);
            geometry::GeometryTree::Insert(*scene.GeometryGroup(model::kTreeParts),
                                           floor_->state.shape);
        }
        body_ = new model::ModelInstance;
        body_->scene = &scene;
        c = new CharacterClass(&package, body_);
        c->AddToScene();
        c->anim.baseSampler.SetClip(0);
        c->anim.baseSampler.Seek(0.0);
    }
    ~PlacedCharacter() {
        character::TearDownCharacters(scene);
        floor_.reset();
        delete body_;
    }
    PlacedCharacter(const PlacedCharacter&) = delete;
    PlacedCharacter& operator=(const PlacedCharacter&) = delete;

    // The root joint's position.
    geometry::Vector3d Root() const { return c->anim.Joints()[0].translation; }

private:
    PackedCurves curves_;
    ClipRig rig_;
    LoadedElement element_;

public:
    character::CharacterPackage package;
    FakeModelScene scene;

private:
    std::unique_ptr<LevelShape> floor_;
    model::ModelInstance* body_ = nullptr;

public:
    CharacterClass* c = nullptr;
};

}  // namespace test_support
