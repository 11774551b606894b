// The body record of a model instance, as the model code, the motion world
// and the character code see it: one per body of the instance's skeleton
// block, with the body's definition, its poses, its shape in the geometry
// tree, its ODE body and the contact caches of its hull. The model code owns
// and fills it.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/transform34f.h"
#include "geometry/vector3.h"

namespace runtime {
struct BodyDefinition;
struct SphereRecord;
}  // namespace runtime

namespace geometry {

struct ModelPartState;
struct PhysicsBody;
struct MotionContactNode;

// ModelBody flag bits.
constexpr uint32_t kBodyDetached = 1;  // excluded from physics: the world ignores it
constexpr uint32_t kBodyDynamic = 4;   // placed in the physics world
constexpr uint32_t kBodyExcluded = 0x40;
constexpr uint32_t kBodyReleased = 0x100;
constexpr uint32_t kBodyRaised = 0x200;
constexpr uint32_t kBodyLowered = 0x400;
constexpr uint32_t kBodyBlocked = 0x800;

constexpr float kBodyFarDistance = 2e20f;

// What a hull vertex or edge learnt at its last contact query (36 bytes).
struct ContactCache {
    float clearance;
    int32_t current;   // its contact in the current array, -1 if none
    int32_t previous;  // its contact in the previous array, -1 if none
    Vector3f position1;
    Vector3f position2;  // edges only: the second end
};

struct ContactCacheArray {
    int32_t count = 0;
    ContactCache* entries = nullptr;
};

struct ModelBody {
    // The 204-byte body definition, null for a sphere-only body.
    const runtime::BodyDefinition* definition = nullptr;
    // The 16-byte sphere record of a sphere-only body.
    const runtime::SphereRecord* sphere = nullptr;
    void* owner = nullptr;  // the model instance
    int32_t joint = -1;     // -1 until bound
    // The joint's pose made orthonormal and scaled by the model's scale.
    Transform34f worldTransform = {};
    // worldTransform times the inverse of the joint's rest transform: takes
    // the rest-pose hull to the world; the shape's transform.
    Transform34f partMatrix = {};
    // The centre of mass in the joint's frame, and the same point in the
    // hull's (rest-pose) frame, where the motion world reads it.
    Vector3f centreOffset = {};
    Vector3f localCentre = {};
    ModelPartState* shape = nullptr;
    PhysicsBody* odeBody = nullptr;
    // The motion world's records of the hull's vertices and edges.
    ContactCacheArray vertexCache;
    ContactCacheArray edgeCache;
    uint32_t flags = 0;
    uint8_t awake = 0;   // set when an impulse or a reset wakes the body
    uint8_t frozen = 0;  // sleeping: kept still; a reset then leaves it asleep
    uint8_t candidate = 0;
    uint8_t participation = 1;
    MotionContactNode* contactHead = nullptr;
    Vector3d pending = {};
    float nearest = 0.0f;
    float comparison = kBodyFarDistance;
    // The body setting: 1, or the model type's setting; 0 keeps the body
    // out of the contacts of other level-0 bodies.
    int32_t level = 1;
    int32_t groupStamp = 0;

    ModelBody() = default;
    ~ModelBody() { FreeArrays(); }
    ModelBody(const ModelBody&) = delete;
    ModelBody& operator=(const ModelBody&) = delete;

    // The defaults (joint -1, participation 1, level 1, comparison 2e20,
    // everything else zero); the caches are freed, not dropped.
    void Reset();
    // The caches sized from the definition's two counts (its words at +0
    // and +32), or without a definition from the shape's mesh (one entry
    // per vertex and per edge); every entry at clearance 0, current -1,
    // previous -1. False when memory runs out (the caches are then empty).
    bool InitArrays();
    void FreeArrays();
};

}  // namespace geometry
