// The body record of a model instance as the motion world and the character
// code see it: one per body of the instance, with the body's shape, its ODE
// body and the contact caches of its hull. The model code owns and fills it.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/transform34f.h"
#include "geometry/vector3.h"

namespace geometry {

struct ModelPartState;
struct PhysicsBody;
struct MotionContactNode;

// ModelBody flag bits.
constexpr uint32_t kBodyDetached = 1;
constexpr uint32_t kBodyDynamic = 4;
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
    const void* definition = nullptr;        // hull block with its mesh and body records
    const void* sphereDefinition = nullptr;  // flag word, priority, radius
    void* owner = nullptr;                   // the model instance
    int32_t joint = -1;
    Transform34f localTransform = {};
    Transform34f worldTransform = {};
    Vector3f localCentre = {};
    ModelPartState* shape = nullptr;
    PhysicsBody* odeBody = nullptr;
    ContactCacheArray vertexCache;
    ContactCacheArray edgeCache;
    uint32_t flags = 0;
    uint8_t awake = 0;
    uint8_t frozen = 0;
    uint8_t candidate = 0;
    uint8_t participation = 1;
    MotionContactNode* contactHead = nullptr;
    Vector3d pending = {};
    float nearest = 0.0f;
    float comparison = kBodyFarDistance;
    int32_t level = 1;
    int32_t groupStamp = 0;

    ModelBody() = default;
    ~ModelBody() { FreeArrays(); }
    ModelBody(const ModelBody&) = delete;
    ModelBody& operator=(const ModelBody&) = delete;

    // The defaults (joint -1, participation 1, level 1, comparison 2e20,
    // everything else zero); the caches are freed, not dropped.
    void Reset();
    // One cache entry per vertex and per edge of the shape's mesh, each at
    // clearance 0, current -1, previous -1; false when memory runs out (the
    // caches are then empty).
    bool InitArrays();
    void FreeArrays();
};

}  // namespace geometry
