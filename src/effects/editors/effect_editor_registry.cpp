/*
 * Builds effect editors from script tables and finds them by name. Register pairs a kind name with
 * its handler at the same index; LoadEffectTable reads the kind from the front of each entry name,
 * lets that handler create the editor, and binds the keys once the whole table has its editors.
 * The registry's editors array owns the editors, while the handlers' instance lists merely point
 * at them, so both must change together. Kinds have to be registered before a table is loaded, or
 * its entries become plain editors.
 */
#include "effects/editors/effect_editor_registry.h"

#include <new>

#include "effects/editors/effect_editors.h"
#include "geometry/view_setup.h"
#include "render/view_effects.h"
#include "runtime/content/data_context.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"

namespace effects {

namespace effectEditor {

Handler::~Handler() = default;

// The bloom block starts with its blur extent and full strength.
template <>
void InitNew(BloomEditor& editor) {
    // Runs inside Create, before any key is bound, so these are starting values.
    editor.params.dofBlurExtent.Set(5.0f);
    editor.weight = 1.0f;
}

}  // namespace effectEditor

namespace {

void RemoveInstance(effectEditor::Handler& handler, const EffectEditor* editor) {
    baseArray<EffectEditor*>& list = handler.instances;
    // Searched from the back, where an editor just created sits. The later entries are shifted
    // down rather than swapped, which keeps the order that decides Find's first match.
    for (int i = list.count - 1; i >= 0; --i) {
        if (list[i] != editor) continue;
        for (int j = i + 1; j < list.count; ++j) list[j - 1] = list[j];
        list.count -= 1;
        return;
    }
}

}  // namespace

EffectEditorRegistry::~EffectEditorRegistry() {
    // Goes first because it also empties the handlers' instance lists, so the handlers must still
    // exist.
    ClearEditors();
    for (int i = 0; i < handlers.count; ++i) delete handlers[i];
    handlers.clear();
    kindNames.Clear();
}

bool EffectEditorRegistry::Register(TextRef name, effectEditor::Handler* handler) {
    if (handlers.Add(handler) < 0) {
        delete handler;
        return false;
    }
    if (kindNames.Add(String::FromRef(name)) < 0) {
        // Takes back the handler just added; otherwise handlers and kindNames would no longer
        // match index for index.
        handlers.count -= 1;
        delete handler;
        return false;
    }
    kindNames.UpdateHashes();
    return true;
}

void EffectEditorRegistry::LoadEffectTable(TextRef fileName, script::TableCache* cache) {
    if (cache == nullptr) cache = g_dataContext.tableCache;
    if (cache == nullptr) return;
    script::DataTable* table = cache->GetTable(fileName, true, false);
    if (table == nullptr) return;
    table->AddRef();
    // Editors from here on belong to this load; those of earlier tables are not bound a second
    // time.
    const int first = editors.count;
    script::TableNode& root = table->root;
    for (int i = 0; i < root.Count(); ++i) {
        const String& entryName = root.NameAt(i);
        const TextRef entry = entryName.View();
        effectEditor::Handler* handler = nullptr;
        for (int32_t c = 0; c < entry.length; ++c) {
            // The first backslash ends the kind: "trail\smoke" stops at c = 5 and looks up
            // "trail". A name without a backslash leaves handler null.
            if (entry.data[c] != '\\') continue;
            const int kind = kindNames.Find(TextRef(entry.data, c));
            if (kind >= 0 && kind < handlers.count) handler = handlers[kind];
            break;
        }
        EffectEditor* editor = handler != nullptr ? handler->Create() : nullptr;
        // No kind: a plain editor that only FindEditor reaches.
        if (editor == nullptr) {
            // Cleared because a plain editor is in no instance list, so the failure path below has
            // nothing to remove there.
            handler = nullptr;
            editor = new (std::nothrow) EffectEditor();
            if (editor == nullptr) continue;
        }
        editor->table = table;
        editor->node = &root.ChildAt(i);
        editor->entryName = entryName;
        editor->name = entryName;
        if (editors.Add(editor) < 0) {
            // Create has already listed the editor with its handler, so that pointer must go
            // before the editor is freed.
            if (handler != nullptr) RemoveInstance(*handler, editor);
            delete editor;
        }
    }
    // Bound only now, so a key may name an editor defined further down.
    for (int i = first; i < editors.count; ++i) {
        EffectEditor* editor = editors[i];
        const script::TableNode& node = *editor->node;
        // Keys are bound in table order, so when one is repeated the later value is applied last.
        for (int k = 0; k < node.Count(); ++k) editor->Bind(node.ChildAt(k), node.NameAt(k).View());
    }
}

EffectEditor* EffectEditorRegistry::Find(TextRef name, effectEditor::TypeTag tag) const {
    for (int h = 0; h < handlers.count; ++h) {
        const effectEditor::Handler* handler = handlers[h];
        // The tag match is what makes the static_cast in the typed Find valid: a Handler1 lists
        // only editors of its own type.
        if (handler->typeTag != tag) continue;
        for (int i = 0; i < handler->instances.count; ++i) {
            EffectEditor* editor = handler->instances[i];
            if (editor->name.Equals(name)) return editor;
        }
    }
    return nullptr;
}

EffectEditor* EffectEditorRegistry::FindEditor(TextRef name) const {
    for (int i = 0; i < editors.count; ++i) {
        if (editors[i]->name.Equals(name)) return editors[i];
    }
    return nullptr;
}

void EffectEditorRegistry::ClearEditors() {
    for (int i = 0; i < editors.count; ++i) delete editors[i];
    editors.clear();
    // The instance pointers dangle once the editors are deleted, so these lists are emptied in the
    // same call.
    for (int h = 0; h < handlers.count; ++h) handlers[h]->instances.clear();
}

namespace {

template <class T>
void RegisterKind(EffectEditorRegistry& registry, const char* name) {
    auto* handler = new (std::nothrow) effectEditor::Handler1<T>();
    // If the handler cannot be allocated the kind stays unknown, and its table entries turn into
    // plain editors.
    if (handler != nullptr) registry.Register(TextRef(name), handler);
}

}  // namespace

void RegisterEffectEditors(EffectEditorRegistry& registry) {
    RegisterKind<TrailEditor>(registry, "trail");
    RegisterKind<ExplosionEditor>(registry, "explosion");
    RegisterKind<WarpFlashEditor>(registry, "warpFlash");
    RegisterKind<FlareEditor>(registry, "flare");
    RegisterKind<WaterEditor>(registry, "water");
    RegisterKind<AreaLightEditor>(registry, "areaLight");
    RegisterKind<LightSurfaceEditor>(registry, "lightSurface");
    RegisterKind<BloomEditor>(registry, "bloom");
    RegisterKind<GlobalEffectEditor>(registry, "globalEffect");
    RegisterKind<ViewSetupEditor>(registry, "viewSetup");
}

}  // namespace effects
