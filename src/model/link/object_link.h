// Named attachment frames. An `ObjectLink` is counted and carries two frames:
// its world frame is the local frame followed by the parent frame. A
// `ModelBase::LinkSource` follows one joint of its model (effects, sounds,
// cameras, scripts and other models hold it); an `InsertedLink` makes a
// joint of a model follow an outside link.
//
// A link source does not count its owner: the owner's removal clears the
// owner pointer when it breaks the link, and from then on the source gives
// the base answers, so whoever still holds it never reads a freed model.
#pragma once

#include <cstdint>

#include "geometry/transform3d.h"
#include "model/model_namespace.h"

namespace model {

class ModelInstance;

class ObjectLink {
public:
    // Reference count 0, flags {broken 0, visible 1, active 0}, both frames
    // identity, detail level 0.
    ObjectLink();
    ObjectLink(const ObjectLink&) = delete;
    ObjectLink& operator=(const ObjectLink&) = delete;

    // Operations in slot order; the base ones answer "nothing there".
    virtual ~ObjectLink();
    virtual void Reset();
    virtual bool QueryBaseHeight(float& height) const;
    virtual float TimeWeight() const;
    virtual bool IsOwner(const ModelInstance* model) const;
    virtual bool TestFlags(uint32_t mask) const;

    void AddReference() { ++references; }
    // Deletes the link when the count reaches 0.
    void ReleaseReference();
    // The parent frame applied after the local frame.
    Transform3d WorldFrame() const;

    int32_t references = 0;
    uint8_t broken = 0;
    uint8_t visible = 1;
    uint8_t active = 0;
    Transform3d local;
    Transform3d parent;
    int32_t detailLevel = 0;
};

// The scope of what model instances share with the link and script code.
struct ModelBase {
    class LinkSource;
};

class ModelBase::LinkSource final : public ObjectLink {
public:
    LinkSource(ModelInstance* model, int32_t jointIndex) : owner(model), joint(jointIndex) {}

    // Local frame := the owner's current transform of the joint; parent
    // frame := identity.
    void Reset() override;
    // The owner handler's base height, when the owner has a part whose
    // mesh has capsules.
    bool QueryBaseHeight(float& height) const override;
    float TimeWeight() const override;
    bool IsOwner(const ModelInstance* model) const override;
    bool TestFlags(uint32_t mask) const override;

    ModelInstance* owner;  // not counted; null once the owner is removed
    int32_t joint;
};

// An entry of a model's inserted links: the joint follows the link.
struct InsertedLink {
    ObjectLink* link;  // counted
    Transform3d transform;
    int32_t joint;
};

}  // namespace model
