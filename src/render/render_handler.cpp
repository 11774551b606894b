/*
 * Keeps handlers in a malloc-family pointer array that owns them, and forwards each drawing stage
 * to them in array order.
 */
#include "render/render_handler.h"

#include <cstdlib>

namespace render {

bool HandlerArray::Append(Handler* handler) {
    // A failed realloc leaves the old block valid, so items is replaced only after the check.
    void* grown = realloc(items, sizeof(Handler*) * size_t(count + 1));
    if (grown == nullptr) return false;
    items = static_cast<Handler**>(grown);
    items[count++] = handler;
    return true;
}

void HandlerArray::Release() {
    for (int32_t i = 0; i < count; ++i) delete items[i];
    free(items);
    // With null and zero here, a repeated Release does nothing and Append can start afresh.
    items = nullptr;
    count = 0;
}

void HandlerArray::RenderAll(dx9::Device& device, View& view, int32_t stage) const {
    for (int32_t i = 0; i < count; ++i) {
        if (items[i] != nullptr) items[i]->Render(device, view, stage);
    }
}

void HandlerArray::RenderUiAll(dx9::Device& device, HandlerUiContext& context,
                               int32_t stage) const {
    for (int32_t i = 0; i < count; ++i) {
        if (items[i] != nullptr) items[i]->RenderUi(device, context, stage);
    }
}

}  // namespace render
