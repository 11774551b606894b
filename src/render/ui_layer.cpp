#include "render/ui_layer.h"

namespace render {

namespace {

UiLayer g_standInLayer;
UiLayer* g_layer = &g_standInLayer;
DebugTextSource g_standInText;
DebugTextSource* g_text = &g_standInText;

template <typename T>
T* Install(T** slot, T* value, T* standIn) {
    T* before = *slot == standIn ? nullptr : *slot;
    *slot = value != nullptr ? value : standIn;
    return before;
}

}  // namespace

UiLayer& TheUiLayer() {
    return *g_layer;
}

UiLayer* SetUiLayer(UiLayer* layer) {
    return Install(&g_layer, layer, &g_standInLayer);
}

DebugTextSource& TheDebugTextSource() {
    return *g_text;
}

DebugTextSource* SetDebugTextSource(DebugTextSource* source) {
    return Install(&g_text, source, &g_standInText);
}

}  // namespace render
