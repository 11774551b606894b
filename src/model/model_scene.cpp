/*
 * Implements the scene's model array, the removal list's lookup and the few scene services whose
 * defaults need code. Removing a model during a walk only nulls its entry, so readers must expect
 * nulls until Compact closes the gaps.
 */
#include "model/model_scene.h"

#include "geometry/scene_light.h"
#include "render/camera.h"
#include "runtime/base/mspace.h"

namespace model {

bool RemovalList::Contains(const ModelInstance* model) const {
    for (const RemovalNode* n = first; n != nullptr; n = n->next)
        if (n->model == model) return true;
    return false;
}

ModelArray::~ModelArray() {
    MemFree(items);
}

bool ModelArray::Add(ModelInstance* model) {
    if (count == capacity) {
        const int32_t grown = capacity + kGrowStep;
        void* storage = MemResize(items, sizeof(ModelInstance*) * size_t(grown));
        // Items and capacity change only after the resize succeeded, so on failure the array's
        // members stay as they were.
        if (storage == nullptr) return false;
        items = static_cast<ModelInstance**>(storage);
        capacity = grown;
    }
    items[count++] = model;
    return true;
}

int32_t ModelArray::IndexOf(const ModelInstance* model) const {
    for (int32_t i = 0; i < count; ++i)
        if (items[i] == model) return i;
    return -1;
}

bool ModelArray::Remove(const ModelInstance* model) {
    const int32_t i = IndexOf(model);
    if (i < 0) return false;
    if (iterating) {
        items[i] = nullptr;
        return true;
    }
    for (int32_t k = i + 1; k < count; ++k) items[k - 1] = items[k];
    --count;
    return true;
}

// Packs in place and keeps the order: A, null, B becomes A, B with count 2. Entries change index,
// so it must not run during a walk.
void ModelArray::Compact() {
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i)
        if (items[i] != nullptr) items[kept++] = items[i];
    count = kept;
}

ModelScene::~ModelScene() {
    // A command's deleting destructor drops its model reference.
    while (bloodQueue.head != nullptr) {
        runtime::Command* command = bloodQueue.head->owner;
        // Unlinking before the delete moves the head on; otherwise the loop would meet the deleted
        // command again.
        bloodQueue.Unlink(command);
        delete command;
    }
}

void ModelScene::BindLights(SceneLight* lights, int32_t count) {
    for (int32_t i = 0; i < count; ++i) lights[i].zoneMask = ~0u;
}

bool ModelScene::CameraTransform(Transform3d& out) {
    const render::Camera* camera = SceneCamera();
    if (camera == nullptr) return false;
    out = camera->pose.base;
    return true;
}

}  // namespace model
