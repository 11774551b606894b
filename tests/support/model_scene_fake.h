// A scene for model tests: a model array, removal and placed-model lists of
// its own, the catalog it is given, action players that record what the
// model code asks of them, a geometry tree when a test asks for one, a
// device when a test gives one, and visibility sets whose answers the test
// chooses (a sphere test, a point test, the zone of every point) and whose
// zone tracking it records.
#pragma once

#include <cstdint>
#include <functional>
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
    bool AppendEffectEvent(const model::ActionEffectEvent& event) override {
        calls_->push_back("effect " + std::string(event.effect.Data()));
        effects.push_back({std::string(event.effect.Data()), event.position, event.duration});
        return true;
    }
    void Release() override {
        calls_->push_back("release");
        delete this;
    }

    struct Effect {
        std::string effect;
        geometry::Vector3d position;
        float duration;
    };
    std::vector<Effect> effects;
    bool ended = false;
    std::vector<int32_t> drivenJoints;  // the action's joint mask

private:
    std::vector<std::string>* calls_;
};

class FakeModelScene : public model::ModelScene {
public:
    explicit FakeModelScene(runtime::ModelCatalog* catalog = nullptr) : catalog_(catalog) {}
    // Models that outlive the scene must not keep listed shapes in its tree.
    ~FakeModelScene() override {
        for (geometry::GeometryTree::Group& group : tree.groups)
            while (group.head != nullptr) group.head->Unlink();
    }

    runtime::ModelCatalog* Catalog() override { return catalog_; }
    script::ScriptModule* ScriptModule() override { return module; }
    script::ScriptContext* ScriptContext() override { return scriptContext; }
    model::ActionInstance* CreateAction() override {
        actionCalls.push_back("create");
        return new FakeAction(&actionCalls);
    }

    geometry::MotionWorld* Physics() override { return physics; }

    float ZoneActivity(int32_t cell, const geometry::Vector3d&) override {
        zoneQueries.push_back(cell);
        return zoneActivity;
    }

    geometry::GeometryTree::Group* GeometryGroup(int32_t group) override {
        return useTree && group >= 0 && group < geometry::kGeometryTreeGroups ? &tree.groups[group]
                                                                              : nullptr;
    }
    render::dx9::Device* RenderDevice() override { return device; }

    bool IsZoneVisible(const model::SceneView&, int32_t zone) override {
        return zone < 0 || zone != hiddenZone;
    }
    bool IsSphereVisibleFrom(const model::SceneView& view, int32_t zone,
                             const geometry::Vector3d& centre, double radius) override {
        return IsZoneVisible(view, zone) && (!sphereVisible || sphereVisible(centre, radius));
    }
    bool IsSphereVisible(const model::SceneView&, const model::ZoneList&,
                         const geometry::Vector3d& centre, double radius) override {
        return !sphereVisible || sphereVisible(centre, radius);
    }
    bool ArePointsVisibleFrom(const model::SceneView& view, int32_t zone,
                              const geometry::Vector3d* points, int32_t count) override {
        return IsZoneVisible(view, zone) && ArePointsVisible(view, {}, points, count);
    }
    bool ArePointsVisible(const model::SceneView&, const model::ZoneList&,
                          const geometry::Vector3d* points, int32_t count) override {
        if (!pointVisible) return true;
        for (int32_t i = 0; i < count; ++i)
            if (pointVisible(points[i])) return true;
        return false;
    }
    bool TrackEyeZone(const geometry::Vector3d&, int32_t& zone, model::CellTracking&, double maxAge,
                      double maxDistanceSquared) override {
        trackCalls.push_back({maxAge, maxDistanceSquared});
        const bool changed = zone != pointZone;
        zone = pointZone;
        return changed;
    }
    int32_t FindZone(const geometry::Vector3d&) override { return pointZone; }
    int32_t WaypointCount() override { return int32_t(waypoints.size()); }
    const model::SceneWaypoint* Waypoint(int32_t index) override {
        return index >= 0 && index < WaypointCount() ? &waypoints[size_t(index)] : nullptr;
    }
    int32_t AddWaypoint(const model::SceneWaypoint& waypoint) override {
        waypoints.push_back(waypoint);
        return WaypointCount() - 1;
    }
    void RegisterWaypointIndex(int32_t* index) override { waypointUsers.push_back(index); }
    int32_t FindChannel(runtime::TextRef name) override {
        for (size_t i = 0; i < channels.size(); ++i)
            if (channels[i] == std::string(name.data, size_t(name.length))) return int32_t(i);
        return -1;
    }
    int32_t AddChannel(runtime::TextRef name) override {
        channels.emplace_back(name.data, size_t(name.length));
        return int32_t(channels.size()) - 1;
    }
    runtime::TextRef DataFolder() override {
        return runtime::TextRef(folder.data(), int32_t(folder.size()));
    }
    effects::EffectEditorRegistry* EffectEditors() override { return effectEditors; }
    effects::SceneLightState* LightState() override { return lightState; }
    // The first area whose box holds the point.
    runtime::TextRef AreaAt(const geometry::Vector3d& point) override {
        for (const Area& area : areas) {
            const bool inside = point.x >= area.low.x && point.x <= area.high.x &&
                                point.y >= area.low.y && point.y <= area.high.y &&
                                point.z >= area.low.z && point.z <= area.high.z;
            if (inside) return runtime::TextRef(area.name.data(), int32_t(area.name.size()));
        }
        return runtime::TextRef();
    }
    void MovePartRegistration(render::PartRenderData* from, render::PartRenderData* to) override {
        movedRegistrations.push_back({from, to});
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
    script::ScriptModule* module = nullptr;          // the scene's script, when a test gives one
    script::ScriptContext* scriptContext = nullptr;  // the characters' scripts, likewise
    geometry::MotionWorld* physics = nullptr;  // the scene's physics world, when a test gives one
    float zoneActivity = 1.0f;                 // what every zone query answers
    std::vector<int32_t> zoneQueries;          // the cells asked, in order

    geometry::GeometryTree tree;
    bool useTree = false;  // whether the model shapes go to tree
    render::dx9::Device* device = nullptr;
    int32_t hiddenZone = -2;  // the zone no view sees
    int32_t pointZone = -1;   // the zone of every point
    std::function<bool(const geometry::Vector3d&, double)> sphereVisible;  // null: all
    std::function<bool(const geometry::Vector3d&)> pointVisible;           // null: all
    std::vector<std::pair<double, double>> trackCalls;  // age and distance of each look-up
    std::vector<std::pair<render::PartRenderData*, render::PartRenderData*>> movedRegistrations;
    std::vector<model::SceneWaypoint> waypoints;
    std::vector<int32_t*> waypointUsers;  // the registered indices
    std::vector<std::string> channels;
    std::string folder;                                      // the scene's folder name
    effects::EffectEditorRegistry* effectEditors = nullptr;  // the scene's own, when given
    effects::SceneLightState* lightState = nullptr;          // likewise
    struct Area {
        std::string name;
        geometry::Vector3d low;
        geometry::Vector3d high;
    };
    std::vector<Area> areas;

private:
    runtime::ModelCatalog* catalog_;
};

}  // namespace test_support
