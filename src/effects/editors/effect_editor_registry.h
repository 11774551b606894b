// Effect editor registries: kind names mapped to factories, and every editor
// made from the effect tables a registry loaded. Editors are found by their
// full entry name ("kind\name"), either among the editors of one kind
// (Find, by the kind's type tag) or among all (FindEditor).
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "geometry/effect_editor.h"
#include "runtime/base/base_array.h"
#include "runtime/base/string_array.h"
#include "runtime/content/content_services.h"

namespace script {
class TableCache;
}  // namespace script

namespace effects {

namespace effectEditor {

// The identity of one editor kind: the address of a static object of its
// own, carrying no data.
using TypeTag = const void*;

template <class T>
struct KindTag {
    static constexpr char tag = 0;
};

template <class T>
constexpr TypeTag TagOf() {
    return &KindTag<T>::tag;
}

// Values a kind's new editor starts from beyond its unset parameters; the
// kinds that need one overload it.
template <class T>
void InitNew(T& /*editor*/) {}

// The factory of one kind. Its instance list points into the registry's
// editors, which it never frees.
class Handler {
public:
    explicit Handler(TypeTag tag) : typeTag(tag) {}
    virtual ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // A new editor of the kind, appended to the instances; null when memory
    // runs out.
    virtual EffectEditor* Create() = 0;

    baseArray<EffectEditor*> instances;
    TypeTag typeTag;
};

template <class T>
class Handler1 : public Handler {
public:
    Handler1() : Handler(TagOf<T>()) {}

    EffectEditor* Create() override {
        T* editor = new (std::nothrow) T();
        if (editor == nullptr) return nullptr;
        InitNew(*editor);
        if (instances.Add(editor) < 0) {
            delete editor;
            return nullptr;
        }
        return editor;
    }
};

}  // namespace effectEditor

class EffectEditorRegistry : public ContextObject {
public:
    EffectEditorRegistry() = default;
    // Deletes the editors, then the handlers.
    ~EffectEditorRegistry() override;
    EffectEditorRegistry(const EffectEditorRegistry&) = delete;
    EffectEditorRegistry& operator=(const EffectEditorRegistry&) = delete;

    // The end of a scene: the editors go, the kinds stay.
    void Flush() override { ClearEditors(); }

    // Takes the handler; false (handler deleted) when memory runs out.
    bool Register(TextRef name, effectEditor::Handler* handler);
    // One editor per top-level entry of the table, every one made before
    // any is bound. A missing table makes none. The table comes from the
    // given cache, else from the data context's.
    void LoadEffectTable(TextRef fileName, script::TableCache* cache = nullptr);
    // The first editor of the kind whose full name is name; null when none.
    EffectEditor* Find(TextRef name, effectEditor::TypeTag tag) const;
    template <class T>
    T* Find(TextRef name) const {
        return static_cast<T*>(Find(name, effectEditor::TagOf<T>()));
    }
    // The first editor of any kind (or of none) whose full name is name.
    EffectEditor* FindEditor(TextRef name) const;
    // Deletes every editor; the handlers and kind names stay.
    void ClearEditors();

    baseArray<effectEditor::Handler*> handlers;
    HashedStringArray kindNames;  // parallel to handlers
    baseArray<EffectEditor*> editors;
};

// The ten kinds in their fixed order: trail, explosion, warpFlash, flare,
// water, areaLight, lightSurface, bloom, globalEffect, viewSetup.
void RegisterEffectEditors(EffectEditorRegistry& registry);

}  // namespace effects
