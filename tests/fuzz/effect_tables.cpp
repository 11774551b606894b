// Reads arbitrary bytes as table text and loads it as an effect table into
// a registry of every kind, twice, then applies every key of every entry to
// a light as a light table would. Whatever the values, lookups must find
// the first editor of each name, and a light's falloff must stay within 0
// and 1.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "effects/editors/effect_editor_registry.h"
#include "effects/lights/scene_light_state.h"
#include "effects/lights/scene_lights.h"
#include "runtime/content/data_context.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"

using namespace effects;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    script::TableCache cache;
    auto* table = new script::DataTable();
    table->ParseText(String(reinterpret_cast<const char*>(data), int32_t(size)));
    table->AddRef();
    cache.tables.Add(table);
    cache.tableNames.Add(String::FromRef(TextRef("script\\effect.table")));
    cache.tableNames.UpdateHashes();
    {
        EffectEditorRegistry registry;
        RegisterEffectEditors(registry);
        registry.LoadEffectTable(TextRef("script\\effect.table"), &cache);
        const int count = registry.editors.count;
        Check(count == table->root.Count());
        registry.LoadEffectTable(TextRef("script\\effect.table"), &cache);
        Check(registry.editors.count == 2 * count);
        for (int i = 0; i < count; ++i) {
            const EffectEditor* editor = registry.editors[i];
            const EffectEditor* first = registry.FindEditor(editor->name.View());
            Check(first != nullptr && first != registry.editors[count + i]);
        }

        SceneLightState state;
        state.registry = &registry;
        const script::TableNode& root = table->root;
        for (int i = 0; i < root.Count(); ++i) {
            SceneLight light;
            light.flags = kLightRangeFalloff | kLightSurfaceCombined;
            const script::TableNode& entry = root.ChildAt(i);
            for (int k = 0; k < entry.Count(); ++k)
                SetParameter(light, state, entry.ChildAt(k), entry.NameAt(k).View());
            UpdateColor(light);
            for (const float d : {0.0f, 0.5f, 3.0f, 1e30f}) {
                const float f = Falloff(light, d);
                Check(f >= 0.0f && f <= 1.0f);
            }
            Release(light);
        }
        registry.ClearEditors();
        Check(registry.editors.count == 0);
    }
    // Each load keeps a use of its table for the rest of the process; give
    // both back so that the cache frees the table.
    table->Release();
    table->Release();
    cache.Destroy();
    return 0;
}
