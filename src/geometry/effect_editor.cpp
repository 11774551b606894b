/*
 * Turns a script table value into an effect parameter: a number is passed on, other types give an
 * empty one.
 */
#include "geometry/effect_editor.h"

#include "script/table/table_node.h"

namespace geometry {

EffectEditor::~EffectEditor() = default;

EffectParam EffectEditor::NumberOf(const script::TableNode& value) {
    if (value.value.type == script::kScriptNumber)
        return EffectParam::MakeNumber(value.value.number);
    return EffectParam();
}

}  // namespace geometry
