/*
 * Drives the table functions that AddScriptContentServices puts into a ContentServices: make a
 * cache, hand a table's rows to a callback, purge, destroy. The fixture turns table text into a
 * binary image under a temporary data folder and points the process-wide project folders there,
 * putting the old folder back after each test. Rows come back as text lines through Collect, so
 * one comparison covers row names, cell names and values.
 */
#include "script/shells/content_links.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/content/content_services.h"
#include "runtime/files/memory_stream.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"
#include "support/temp_folder.h"
#include "support/text_string.h"

using namespace runtime;
using namespace script;

namespace {

using test_support::Str;

// Each visited row as "name: cell=text cell# ..." (# for a value that is
// not text).
void Collect(void* user, const CatalogRow& row) {
    std::string line = Str(row.name) + ":";
    for (int32_t c = 0; c < row.cellCount; ++c) {
        const CatalogCell& cell = row.cells[c];
        line += " " + Str(cell.name) + (cell.isText ? "=" + Str(cell.text) : "#");
    }
    static_cast<std::vector<std::string>*>(user)->push_back(line);
}

class ContentLinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = g_projectFolders.dataFolder;
        g_projectFolders.SetDataRoot(Path(("C:" + temp_.path()).c_str()));
        AddScriptContentServices(&services_);
    }
    void TearDown() override { g_projectFolders.dataFolder = saved_; }
    // A failed ASSERT returns from this helper but not from the test that called it.
    void WriteTable(const std::string& name, const char* text) {
        DataTable table;
        table.ParseText(String(text, int32_t(strlen(text))));
        MemoryStream stream;
        ASSERT_TRUE(WriteTableImage(table.root, stream));
        // Image bytes may hold zeros, so the length goes along.
        ASSERT_TRUE(temp_.Write(
            "data/" + name, std::string(reinterpret_cast<const char*>(stream.data), stream.size)));
    }

    TempFolder temp_;
    Path saved_;
    ContentServices services_;
};

}  // namespace

TEST_F(ContentLinksTest, RowsOfACachedTableWithTheirFirstValues) {
    WriteTable("script/characters.table",
               "hero: model = \"big\" display_title = \"Hero\"\r\n"
               "numbered: model = 3\r\n");
    TableCache* cache = services_.createTableCache();
    ASSERT_NE(cache, nullptr);
    std::vector<std::string> rows;
    // The number 3 is not text, so Collect writes "model#" for it.
    services_.forEachTableRow(cache, TextRef("script\\characters.table"), &Collect, &rows);
    EXPECT_EQ(rows,
              (std::vector<std::string>{"hero: model=big display_title=Hero", "numbered: model#"}));
    // The table stays cached until the purge.
    EXPECT_EQ(cache->tables.count, 1);
    services_.purgeTableCache(cache);
    EXPECT_EQ(cache->tables.count, 0);
    // Collect appends, so old rows would spoil the empty checks below.
    rows.clear();
    services_.forEachTableRow(cache, TextRef("script\\missing.table"), &Collect, &rows);
    EXPECT_TRUE(rows.empty());
    // A null cache is accepted and visits no row, like a missing file.
    services_.forEachTableRow(nullptr, TextRef("script\\characters.table"), &Collect, &rows);
    EXPECT_TRUE(rows.empty());
    services_.destroyTableCache(cache);
}
