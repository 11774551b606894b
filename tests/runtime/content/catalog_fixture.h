// A data folder of its own for catalog tests: the global data folder points
// at a fresh temporary folder, error lines are captured, and the content
// services and the data context are put back when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/heap_regions.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"
#include "runtime/content/texture_catalog.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "runtime/files/run_time_handle.h"
#include "support/block_writer.h"
#include "support/line_recorder.h"
#include "support/temp_folder.h"

using namespace runtime;

// A texture package block: n entries whose handle words are 500 + i and
// whose linked entry numbers are given.
inline BlockWriter PackageBlock(const std::vector<int32_t>& linked) {
    BlockWriter b(kTexturePackageHeaderSize);
    b.U32(0, 0x51);
    const auto n = static_cast<uint32_t>(linked.size());
    const uint32_t entries = b.Reserve(kTextureEntrySize * n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t e = entries + kTextureEntrySize * i;
        b.I32(e + kTextureEntryLinkedOffset, linked[i]);
        b.U32(e + kTextureEntrySizeOffset, 1000 * (i + 1));
        b.F32(e + kTextureEntryLastUseOffset, 5.0f);
        b.U32(e + kTextureEntryHandleOffset, 500 + i);
    }
    b.Array(kTexturePackageEntriesOffset, n, entries);
    b.StoreSize(4);
    return b;
}

class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ReserveHeapRegions();
        log_.lines.clear();
        savedServices_ = SetContentServices(ContentServices{});
        savedFolder_ = g_projectFolders.dataFolder;
        g_projectFolders.dataFolder = Path(("C:" + folder_.path()).c_str());
        handles_ = LiveRunTimeHandles();
    }
    void TearDown() override {
        ResetDataContext();
        // Whatever the catalogs attached to blocks was given back.
        EXPECT_EQ(LiveRunTimeHandles(), handles_);
        g_projectFolders.dataFolder = savedFolder_;
        SetContentServices(savedServices_);
    }

    void Write(const std::string& relative, const std::string& bytes) const {
        std::string name = relative;
        for (char& c : name)
            if (c == '\\') c = '/';
        ASSERT_TRUE(folder_.Write(name, bytes));
    }

    // The error lines logged, each ended by a line feed.
    std::string Logged() const { return log_.Text(); }

    TempFolder folder_;
    test_support::LogRecorder log_{test_support::LogRecorder::kErrorLines};

private:
    ContentServices savedServices_;
    Path savedFolder_;
    uint32_t handles_ = 0;
};
