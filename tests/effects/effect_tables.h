// Table texts placed in a table cache under a file name, as the cache hands
// out the compiled tables of the data folder, and made the data context's
// cache while a test runs.
#pragma once

#include <cstring>

#include "runtime/base/heap_regions.h"
#include "runtime/content/data_context.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"

namespace test_support {

class EffectTableCache {
public:
    EffectTableCache() {
        // The heaps' regions exist before the cache first loads, as at
        // start-up: blocks loaded later must lie near the copies made of them.
        runtime::ReserveHeapRegions();
        saved_ = runtime::g_dataContext.tableCache;
        runtime::g_dataContext.tableCache = &cache;
    }
    ~EffectTableCache() {
        runtime::g_dataContext.tableCache = saved_;
        cache.Destroy();
    }
    EffectTableCache(const EffectTableCache&) = delete;
    EffectTableCache& operator=(const EffectTableCache&) = delete;

    // The table parsed from text, found under name from now on.
    script::DataTable* Put(const char* name, const char* text) {
        auto* table = new script::DataTable();
        table->ParseText(runtime::String(text, int32_t(std::strlen(text))));
        table->AddRef();
        cache.tables.Add(table);
        cache.tableNames.Add(runtime::String(name, int32_t(std::strlen(name))));
        cache.tableNames.UpdateHashes();
        return table;
    }
    script::DataTable* Get(const char* name) {
        const int i = cache.tableNames.Find(runtime::TextRef(name));
        return i >= 0 ? cache.tables[i] : nullptr;
    }

    script::TableCache cache;

private:
    script::TableCache* saved_ = nullptr;
};

}  // namespace test_support
