// The registries' life. The global registry sits in slot 1 of the data
// context, made with the context and given the ten kinds; it reads
// "script\effect.table" at every scene load and drops its editors at every
// scene end. A scene of the scene table gets a registry of its own the first
// time it loads, read from "script\scenes\<scene>\effect.table" and kept,
// unread again, for every later load of that scene.
#pragma once

#include "effects/editors/effect_editor_registry.h"
#include "effects/effects_namespace.h"

namespace runtime {
struct ContentServices;
}  // namespace runtime

namespace effects {

constexpr char kGlobalEffectTable[] = "script\\effect.table";

// Makes the data context's registry, and finds view set-ups through it.
void AddEffectsContentServices(ContentServices* services);

// The registry in the data context's slot 1; null before it is made.
EffectEditorRegistry* GlobalEffectRegistry();

// The registries of the scenes loaded so far, by scene name.
class SceneEffectRegistries {
public:
    SceneEffectRegistries() = default;
    ~SceneEffectRegistries() { Clear(); }
    SceneEffectRegistries(const SceneEffectRegistries&) = delete;
    SceneEffectRegistries& operator=(const SceneEffectRegistries&) = delete;

    // The scene's registry, made and read the first time; null when memory
    // runs out.
    EffectEditorRegistry* ForScene(TextRef sceneName);
    void Clear();

    baseArray<EffectEditorRegistry*> registries;
    StringArray names;
};

// A scene load: the global table read again, and the scene's registry (null
// for a scene that is no entry of the scene table).
EffectEditorRegistry* LoadSceneEffects(SceneEffectRegistries& scenes, TextRef sceneName,
                                       bool inSceneTable);
// A scene end: the global registry's editors go.
void EndSceneEffects();

// The effects of a scene look in the scene's registry first, then in the
// global one.
EffectEditor* FindEffect(const EffectEditorRegistry* scene, TextRef name,
                         effectEditor::TypeTag tag);
template <class T>
T* FindEffect(const EffectEditorRegistry* scene, TextRef name) {
    return static_cast<T*>(FindEffect(scene, name, effectEditor::TagOf<T>()));
}

}  // namespace effects
