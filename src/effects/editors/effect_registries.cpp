/*
 * Makes the effect editor registries, fills them from their tables and looks effects up in them.
 * The content services receive CreateGlobalRegistry as a pointer, and geometry code reaches view
 * set-ups the same way. A scene load reads the global table and fetches or builds the scene's own
 * registry. FindEffect then asks the scene's registry before the global one, so a scene can
 * override a global effect of the same name and kind.
 */
#include "effects/editors/effect_registries.h"

#include <new>

#include "geometry/view_setup.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"

namespace effects {

namespace {

ContextObject* CreateGlobalRegistry() {
    auto* registry = new (std::nothrow) EffectEditorRegistry();
    if (registry != nullptr) RegisterEffectEditors(*registry);
    return registry;
}

// View set-ups come from the global registry alone, whichever registry is
// loading.
ViewSetupEditor* FindGlobalViewSetup(TextRef name) {
    const EffectEditorRegistry* global = GlobalEffectRegistry();
    return global != nullptr ? global->Find<ViewSetupEditor>(name) : nullptr;
}

}  // namespace

void AddEffectsContentServices(ContentServices* services) {
    services->createEffectRegistry = &CreateGlobalRegistry;
    geometry::EffectEditorRegistry::SetViewSetupFinder(&FindGlobalViewSetup);
}

EffectEditorRegistry* GlobalEffectRegistry() {
    // The slot's pointer is checked by type, so an empty slot and an object of another class both
    // give null, and callers must test for it.
    return dynamic_cast<EffectEditorRegistry*>(g_dataContext.effectEditors);
}

EffectEditorRegistry* SceneEffectRegistries::ForScene(TextRef sceneName) {
    const int found = names.Find(sceneName);
    if (found >= 0) return registries[found];
    auto* registry = new (std::nothrow) EffectEditorRegistry();
    if (registry == nullptr) return nullptr;
    if (registries.Add(registry) < 0) {
        delete registry;
        return nullptr;
    }
    // The two arrays share their index. When the name cannot be stored, the registry just added
    // comes off again, or later names would lead to the wrong registry.
    if (names.Add(String::FromRef(sceneName)) < 0) {
        registries.count -= 1;
        delete registry;
        return nullptr;
    }
    RegisterEffectEditors(*registry);
    const String file = String::Concat(
        String::Concat(TextRef("script\\scenes\\"), sceneName).View(), TextRef("\\effect.table"));
    // The registry is already listed at this point, so it is kept whatever the load brings.
    registry->LoadEffectTable(file.View());
    return registry;
}

void SceneEffectRegistries::Clear() {
    for (int i = 0; i < registries.count; ++i) delete registries[i];
    registries.clear();
    names.Clear();
}

EffectEditorRegistry* LoadSceneEffects(SceneEffectRegistries& scenes, TextRef sceneName,
                                       bool inSceneTable) {
    if (EffectEditorRegistry* global = GlobalEffectRegistry())
        global->LoadEffectTable(TextRef(kGlobalEffectTable));
    return inSceneTable ? scenes.ForScene(sceneName) : nullptr;
}

void EndSceneEffects() {
    if (EffectEditorRegistry* global = GlobalEffectRegistry()) global->ClearEditors();
}

EffectEditor* FindEffect(const EffectEditorRegistry* scene, TextRef name,
                         effectEditor::TypeTag tag) {
    if (scene != nullptr) {
        if (EffectEditor* found = scene->Find(name, tag)) return found;
    }
    const EffectEditorRegistry* global = GlobalEffectRegistry();
    return global != nullptr ? global->Find(name, tag) : nullptr;
}

}  // namespace effects
