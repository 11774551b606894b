// Models with physics bodies in a scene that has a motion world (ODE), with
// the helpers the body tests share: rotations as the block writer stores
// them, frames as hex text for Python, and a plain island step.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "geometry/geometry_tree.h"
#include "geometry/physics/motion_world.h"
#include "geometry/physics/ode_world.h"
#include "model/body/model_world_host.h"
#include "model/data/model_fixture.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "support/model_scene_fake.h"

using namespace model;

// A rotation of angle about the axis (normalised here) and a translation,
// stored as floats as the writer stores it.
inline tools::Transform Frame(double angle, Vector3d axis, float x, float y, float z) {
    axis.Scale(1.0 / std::sqrt(axis.LengthSquared()));
    Basis3d b;
    b.SetAxisAngleVector(angle, axis);
    return {float(b.axisX.x),
            float(b.axisX.y),
            float(b.axisX.z),
            float(b.axisY.x),
            float(b.axisY.y),
            float(b.axisY.z),
            float(b.axisZ.x),
            float(b.axisZ.y),
            float(b.axisZ.z),
            x,
            y,
            z};
}

inline void AppendHex(std::string& out, double v) {
    char text[40];
    snprintf(text, sizeof(text), " %a", v);
    out += text;
}

inline void AppendRows(std::string& out, const tools::Transform& t) {
    for (const float v : t) AppendHex(out, v);
}

class BodyFixture : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        ASSERT_TRUE(world_.Create(&tree_, &ModelHost()));
        world_.dynamics.SetErp(0.2);
        scene_.physics = &world_;
    }
    void TearDown() override {
        // Bodies go before their world.
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }
    ModelInstance* Make(const std::string& name, bool place = true) {
        ModelInstance* m = ModelInstance::Create(&scene_, ElementIndex(name));
        if (m != nullptr && place) m->handler->SetTransform(Identity(), false);
        return m;
    }
    static Transform3d Identity() {
        Transform3d t;
        t.SetScaledIdentity(1.0);
        return t;
    }
    // n velocity steps of h over the model's bodies and joints, under
    // gravity, each followed by the position update.
    void StepBodies(ModelInstance* m, double h, int n) {
        std::vector<PhysicsBody*> bodies;
        for (ModelBody* b : m->bodies)
            if (b->odeBody != nullptr) bodies.push_back(b->odeBody);
        std::vector<PhysicsJoint*> joints;
        if (m->jointGroup != nullptr)
            joints.assign(m->jointGroup->joints, m->jointGroup->joints + m->jointGroup->count);
        for (int i = 0; i < n; ++i) {
            for (PhysicsBody* b : bodies) AddBodyForce(*b, {0.0, -9.81 * BodyMassValue(*b), 0.0});
            world_.dynamics.StepIslandVelocities(bodies.data(), int32_t(bodies.size()),
                                                 joints.data(), int32_t(joints.size()), h);
            for (PhysicsBody* b : bodies) {
                IntegrateBody(*b, h);
                ClearBodyForces(*b);
            }
        }
    }

    GeometryTree tree_;
    MotionWorld world_;
    test_support::FakeModelScene scene_;
};
