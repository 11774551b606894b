// A model with every kind of thing the render code reads, loaded through the
// catalog into a fake scene: three parts (the first with a low-detail mesh
// and a capsule on joint 1), two render-part definitions, two materials with
// three mesh effects, two element groups and a texture switch.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "model/data/model_fixture.h"
#include "model/instance/model_instance.h"
#include "support/model_scene_fake.h"

namespace test_support {

inline tools::ModelDesc RenderPartsModel() {
    tools::ModelDesc m = ArmModel();
    m.parts = {{"body", 0, 1, 0}, {"lid", 0, -1, 0}, {"tag", 1, -1, 0}};
    m.meshes = {{{{0, {0, 0, 0}, 1.0f}}, {{1, {0, 0, 0}, {0, 1, 0}, 0.25f, 0, {}, -1}}, 1},
                {{{-1, {0, 0, 0}, 0.5f}}, {}, 1}};
    m.effectNames = {"sparks", "smoke"};
    m.renderParts = {{2, true, {0, 1, 0}, 1.5f, 1, {0, 0, 0}, {}},
                     {1, false, {0, 0, 0}, 0.5f, -1, {0, 0, 0}, {}}};
    m.materialNames = {"metal", "glass"};
    m.materials = {{0, {1, 1, 1}, 0}, {0, {1, 1, 1}, 1}};
    m.meshEffectNames = {"glow", "fade", "still"};
    m.meshEffects = {{0.5f, 1, 0}, {2, 0, 1}, {0, 1, 0}};
    m.partStates = {{{0, 2}, 0, 0, 1}};
    m.textureSlots = {{-1, -1}, {-1, 5}, {-1, 7}};
    return m;
}

inline tools::CatalogDesc RenderPartsCatalog() {
    tools::CatalogDesc catalog;
    tools::TypeRecordDesc type;
    type.name = "crate";
    type.groups = {{"open", {"lid"}, {3}}, {"closed", {"lid"}, {1}}};
    type.switches = {{"skin", 0, {"red", "blue"}, {1, 2}}};
    catalog.types = {type};
    catalog.elementTypes = {0};
    return catalog;
}

class RenderPartsFixture : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        scene_.useTree = true;
        Install({{"crate", Model()}}, RenderPartsCatalog());
        element_ = Element("crate");
        ASSERT_NE(element_, nullptr);
    }
    void TearDown() override {
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }
    virtual tools::ModelDesc Model() { return RenderPartsModel(); }
    // A new instance placed at the origin.
    model::ModelInstance* Make() {
        model::ModelInstance* model = model::ModelInstance::Create(&scene_, element_->index);
        if (model == nullptr) return nullptr;
        geometry::Transform3d at;
        at.SetScaledIdentity(1.0);
        model->SetTransform(at, false);
        return model;
    }

    LoadedElement* element_ = nullptr;
    FakeModelScene scene_;
};

}  // namespace test_support
