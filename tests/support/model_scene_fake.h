// A scene for model tests: a model array, removal and placed-model lists of
// its own, the catalog it is given, and action players that record what the
// model code asks of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/model_scene.h"

namespace test_support {

class FakeAction : public model::ActionInstance {
public:
    explicit FakeAction(std::vector<std::string>* calls) : calls_(calls) {}
    void Clear() override { calls_->push_back("clear"); }
    bool StartOnModel(model::ModelInstance*) override {
        calls_->push_back("start");
        return true;
    }
    void Advance(double) override { calls_->push_back("advance"); }
    void Apply() override { calls_->push_back("apply"); }
    bool HasEnded() const override { return ended; }
    bool DrivesJoint(int32_t joint) const override {
        for (const int32_t j : drivenJoints)
            if (j == joint) return true;
        return false;
    }
    void Release() override {
        calls_->push_back("release");
        delete this;
    }

    bool ended = false;
    std::vector<int32_t> drivenJoints;  // the action's joint mask

private:
    std::vector<std::string>* calls_;
};

class FakeModelScene : public model::ModelScene {
public:
    explicit FakeModelScene(runtime::ModelCatalog* catalog = nullptr) : catalog_(catalog) {}

    runtime::ModelCatalog* Catalog() override { return catalog_; }
    script::ScriptModule* ScriptModule() override { return module; }
    model::ActionInstance* CreateAction() override {
        actionCalls.push_back("create");
        return new FakeAction(&actionCalls);
    }

    geometry::MotionWorld* Physics() override { return physics; }

    float ZoneActivity(int32_t cell, const geometry::Vector3d&) override {
        zoneQueries.push_back(cell);
        return zoneActivity;
    }

    // The removal list in order.
    std::vector<model::ModelInstance*> Removed() const {
        std::vector<model::ModelInstance*> out;
        for (const model::RemovalNode* n = removed.first; n != nullptr; n = n->next)
            out.push_back(n->model);
        return out;
    }
    std::vector<model::ModelInstance*> Models() const {
        return {models.items, models.items + models.count};
    }
    // The scene's teardown: every model still listed or removed.
    void DestroyModels() {
        for (model::ModelInstance* m : Models())
            if (m != nullptr) model::ModelInstance::Destroy(m);
        for (model::ModelInstance* m : Removed()) {
            removed.Unlink(m->removal);
            model::ModelInstance::Destroy(m);
        }
    }

    std::vector<std::string> actionCalls;
    script::ScriptModule* module = nullptr;    // the scene's script, when a test gives one
    geometry::MotionWorld* physics = nullptr;  // the scene's physics world, when a test gives one
    float zoneActivity = 1.0f;                 // what every zone query answers
    std::vector<int32_t> zoneQueries;          // the cells asked, in order

private:
    runtime::ModelCatalog* catalog_;
};

}  // namespace test_support
