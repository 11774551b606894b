// The base of every effect editor: a named parameter set read from one entry
// of an effect table and filled key by key. The registry that makes editors
// by kind name belongs to the effects code; the renderer and the camera
// solver derive their own kinds from this base.
#pragma once

#include "geometry/geometry_namespace.h"
#include "geometry/scene_light.h"
#include "runtime/base/counted_string.h"

namespace script {
struct DataTable;
struct TableNode;
}  // namespace script

namespace geometry {

class EffectEditor {
public:
    EffectEditor() = default;
    // Releases the two name texts.
    virtual ~EffectEditor();
    EffectEditor(const EffectEditor&) = delete;
    EffectEditor& operator=(const EffectEditor&) = delete;

    // Applies one key of the editor's entry; a key the kind does not know is
    // ignored.
    virtual void Bind(const script::TableNode& value, TextRef key) {}

    // A number value as a set parameter; any other value as an unset one.
    static EffectParam NumberOf(const script::TableNode& value);

    script::DataTable* table = nullptr;  // not counted: the table cache keeps it
    String entryName;                    // "kind\name"
    const script::TableNode* node = nullptr;
    String name;  // the copy that lookups compare
};

}  // namespace geometry
