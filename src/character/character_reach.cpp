/*
 * Tests whether a sphere touches a posed character by comparing the distance between centres with
 * the summed radii. The package's sphere records decide alone when it has them; otherwise points
 * along the capsules of the model's parts are tried. Both paths stop at the first hit and change
 * neither the package nor the model.
 */
#include "character/character_reach.h"

#include "character/character_package.h"
#include "model/collision_volumes.h"
#include "model/instance/model_instance.h"
#include "runtime/content/model_data.h"

namespace character {

namespace {

// The sign is tested first because squaring loses it: a limit of -2 and a distance of 1 would
// otherwise pass as 1 < 4.
bool Closer(const Vector3d& p, const Vector3d& centre, double limit) {
    const double dx = p.x - centre.x, dy = p.y - centre.y, dz = p.z - centre.z;
    return limit > 0.0 && dx * dx + dy * dy + dz * dz < limit * limit;
}

}  // namespace

bool CharacterReach(const CharacterPackage& package, const ModelInstance& model,
                    const Vector3d& centre, double radius) {
    const SphereList& spheres = package.spheres;
    if (spheres.count > 0 && spheres.records != nullptr) {
        for (int32_t i = 0; i < spheres.count; ++i) {
            const SphereRecord& sphere = spheres.records[i];
            // As in the model's bounds, a sphere without a joint rides on the root.
            const Transform3d* joint =
                sphere.joint == -1 ? model.RootTransform() : model.JointTransform(sphere.joint);
            if (joint != nullptr && Closer(joint->translation, centre, sphere.radius + radius))
                return true;
        }
        // Once there are sphere records, a miss on them is final; the capsules are not tried as
        // well.
        return false;
    }
    for (const model::ModelPart* part : model.parts) {
        if (part == nullptr || part->stateFlags != 0 || part->mesh == nullptr) continue;
        for (const MeshCapsule& capsule : part->mesh->capsules) {
            Vector3f a, b;
            if (!PlaceCapsule(model, capsule, a, b)) continue;
            for (int32_t k = 0; k < kCapsuleSamples; ++k) {
                Vector3d p;
                p.SetFromFloat(CapsuleSample(a, b, k));
                if (Closer(p, centre, capsule.radius + radius)) return true;
            }
        }
    }
    return false;
}

}  // namespace character
