// Characters for the character tests: bodies that are bare model instances
// (no model data), all of one empty package, freed in the right order.
#pragma once

#include <memory>
#include <vector>

#include "character/character.h"
#include "character/character_package.h"
#include "model/instance/model_instance.h"

namespace test_support {

class CharacterSet {
public:
    CharacterSet() = default;
    ~CharacterSet() {
        for (character::Character* c : characters) delete c;
        for (model::ModelInstance* m : models) delete m;
    }
    CharacterSet(const CharacterSet&) = delete;
    CharacterSet& operator=(const CharacterSet&) = delete;

    // A new character on a new bare model of the given scene.
    character::Character* Add(model::ModelScene* scene = nullptr) {
        auto* body = new model::ModelInstance;
        body->scene = scene;
        models.push_back(body);
        characters.push_back(new character::Character(&package, body));
        return characters.back();
    }

    character::CharacterPackage package;
    std::vector<character::Character*> characters;
    std::vector<model::ModelInstance*> models;
};

}  // namespace test_support
