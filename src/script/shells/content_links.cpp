/*
 * Connects the content code to the script library's tables through a set of function pointers:
 * making, purging and destroying a table cache, and walking a table's rows. The walk flattens each
 * row into plain cells, so a visitor needs no knowledge of table nodes. A further hook points the
 * global script shell at the data context's cache.
 */
#include "script/shells/content_links.h"

#include <new>

#include "runtime/base/base_array.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"
#include "script/shells/script_shell2.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"

namespace script {

namespace {

// Group nodes (a row, or a cell holding several values) have this type.
constexpr int32_t kGroupNode = 0;

TableCache* CreateTableCache() {
    return new (std::nothrow) TableCache;
}

void DestroyTableCache(TableCache* cache) {
    delete cache;
}

// Unlike the row walk, this does not accept a null cache.
void PurgeTableCache(TableCache* cache) {
    cache->Purge();
}

// A row's cells: each cell's first value (the cell itself when it holds
// one value).
void ForEachTableRow(TableCache* cache, TextRef name, CatalogRowVisitor visit, void* user) {
    if (cache == nullptr) return;
    DataTable* table = cache->GetTable(name, true, false);
    if (table == nullptr) return;
    TableNode& root = table->root;
    baseArray<CatalogCell> cells;
    for (int32_t r = 0; r < root.Count(); ++r) {
        TableNode& row = root.ChildAt(r);
        // One cell array serves all rows, and the texts are views into the table. A visitor must
        // copy what it wants to keep after it returns.
        cells.clear();
        // A row whose cells find no memory is skipped without a visit, while a row without cells
        // is still visited with a count of 0.
        if (row.Count() > 0 && cells.Grow(row.Count()) < 0) continue;
        for (int32_t c = 0; c < row.Count(); ++c) {
            const TableNode* value = &row.ChildAt(c);
            // Only one level is opened: a cell holding ("a", 3) gives the text "a". An empty group
            // stays as it is and counts as not text.
            if (value->Type() == kGroupNode && value->Count() > 0) value = &value->ChildAt(0);
            CatalogCell& cell = cells[c];
            new (&cell) CatalogCell;
            cell.name = row.NameAt(c).View();
            cell.isText = value->Type() == kScriptString;
            if (cell.isText) cell.text = value->value.text.View();
        }
        CatalogRow catalogRow;
        catalogRow.name = root.NameAt(r).View();
        catalogRow.row = reinterpret_cast<CatalogTableRow*>(&row);
        catalogRow.cells = cells.data;
        catalogRow.cellCount = cells.count;
        visit(user, catalogRow);
    }
}

TableCache* CurrentTableCache() {
    return g_dataContext.tableCache;
}

}  // namespace

// Passes the function rather than the cache pointer, so the shell can ask for the context's
// present cache instead of keeping one that may have been replaced.
void LinkScriptShellToDataContext() {
    GlobalScriptShell().SetTableCacheSource(&CurrentTableCache);
}

void AddScriptContentServices(ContentServices* services) {
    services->createTableCache = &CreateTableCache;
    services->destroyTableCache = &DestroyTableCache;
    services->purgeTableCache = &PurgeTableCache;
    services->forEachTableRow = &ForEachTableRow;
    services->dataContextReady = &LinkScriptShellToDataContext;
}

}  // namespace script
