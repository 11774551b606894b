/*
 * Reads the scene table into two parallel arrays, names and entries, so that the index found for a
 * name also selects its entry. Each cell of each row becomes one scene with a default path, a flag
 * taken from the row's name, and optional overrides from the cell's children.
 */
#include "script/shells/scene_catalog.h"

#include <cmath>
#include <new>

#include "script/table/table_node.h"

namespace script {

void SceneCatalog::Build(SceneCatalog* catalog, DataTable& table) {
    const TableNode& root = table.root;
    for (int r = 0; r < root.Count(); ++r) {
        const String& rowName = root.NameAt(r);
        const TableNode& row = root.ChildAt(r);
        for (int c = 0; c < row.Count(); ++c) {
            const String& sceneName = row.NameAt(c);
            const TableNode& cell = row.ChildAt(c);
            const int index = catalog->scenes.Grow(1);
            if (index < 0) continue;
            SceneEntry* entry = new (&catalog->scenes[index]) SceneEntry();
            if (catalog->sceneNames.Add(sceneName) < 0) {
                // Takes the new entry back when its name could not be added. Otherwise every later
                // scene would sit one index away from its name.
                catalog->scenes[index].~SceneEntry();
                --catalog->scenes.count;
                continue;
            }
            // Default path, replaced below if the cell has a "path" child: scene "intro" gives
            // "scenes\intro".
            entry->path.Parse(String::Concat(TextRef(kSceneFolderPrefix), sceneName.View()).View());
            // At most one flag is set, the same for all scenes of the row; other row names set
            // none.
            if (rowName.Equals("test")) {
                entry->test = 1;
            } else if (rowName.Equals("background")) {
                entry->background = 1;
            } else if (rowName.Equals("sequence")) {
                entry->sequence = 1;
            }
            for (int k = 0; k < cell.Count(); ++k) {
                const String& key = cell.NameAt(k);
                const TableNode& child = cell.ChildAt(k);
                if (key.Equals("path")) {
                    entry->path.Parse(child.value.text.View());
                } else if (key.Equals("load")) {
                    // The fraction is cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Values
                    // that are not numbers, or that fail the range test, give 0.
                    const float load = child.Type() == kScriptNumber ? child.value.number : 0.0f;
                    // Out-of-range numbers would be undefined to convert.
                    entry->load = std::isfinite(load) && std::fabs(load) < 2147483520.0f
                                      ? int32_t(std::trunc(load))
                                      : 0;
                }
            }
        }
    }
    catalog->sceneNames.Rehash(true);
}

}  // namespace script
