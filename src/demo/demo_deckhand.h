// The deckhand, the demo's character: a character of its package dropped a
// little above the floor beside the column, where it falls, lands and
// stands. It is drawn by a scene instance at its model's origin.
//
// Characters find their floor along -y (their skeletons have y up), while
// the stand-in scene has z up. The deckhand therefore lives in a frame of
// its own, a y-up scene holding the floor square under it: it is placed,
// probes the ground and falls there as in any level, and the scene sees
// the frame turned so that its y is the scene's z and its z the scene's -y.
// Until characters take part in the scene's physics step, the frame stops
// the fall at the floor and marks the landing.
#pragma once

#include <memory>

#include "demo/demo_deckhand_input.h"
#include "demo/demo_namespace.h"
#include "demo/stand_in_scene.h"
#include "geometry/geometry_tree.h"
#include "geometry/model_part_state.h"
#include "geometry/shape_mesh_block.h"
#include "geometry/transform3d.h"
#include "geometry/vector3.h"
#include "model/model_scene.h"

namespace character {
class Character;
}  // namespace character

namespace demo {

// Where the deckhand's root joint (its hips) stands once landed: its root
// height above the floor. Its skeleton has y up and z forward; it faces -y.
constexpr Vector3d kDeckhandRoot = {-3.2, -0.5, 0.95};
// How far above that it is placed before it falls.
constexpr double kDeckhandDrop = 1.2;

class DeckhandFrame : public DemoPiece, public model::ModelScene {
public:
    DeckhandFrame();
    ~DeckhandFrame() override;
    DeckhandFrame(const DeckhandFrame&) = delete;
    DeckhandFrame& operator=(const DeckhandFrame&) = delete;

    // The frame in the scene: frame x along the scene's x, y along z, z
    // along -y, its origin on the floor under kDeckhandRoot.
    static Transform3d ToScene();

    // One frame of the deckhand: its tick, fixed-step update, the floor's
    // stop, root motion and pose, in the frame.
    void Step(double seconds);

    // model::ModelScene. No light state (the default): the scene's light
    // state lives in the scene's z-up world, and a trail sampled in this
    // y-up frame would be drawn turned away from the deckhand, so its
    // blades leave no trails until characters live in the scene's frame.
    GeometryTree::Group* GeometryGroup(int32_t group) override;
    double SceneTime() override { return time_; }

    // Null when the deckhand could not be made (logged).
    character::Character* deckhand = nullptr;
    // The play mode's keys and controller, which drive the deckhand; null
    // without a deckhand.
    std::unique_ptr<DeckhandControl> control;
    // The scene time the fall ended on the floor, and the time the landing
    // completed; negative until then.
    double touchdownTime = -1.0;
    double landedTime = -1.0;

private:
    GeometryTree tree_;
    ModelPartState floor_;
    ShapeMeshBlock* floorBlock_ = nullptr;  // MemFree
    double time_ = 0.0;
};

// Makes the deckhand's frame (the scene keeps it) and the instance that
// draws the deckhand; null when there is no deckhand (logged).
DeckhandFrame* AddDemoDeckhand(StandInScene& scene);

}  // namespace demo
