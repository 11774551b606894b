/*
 * Builds small folder trees under a temporary folder and checks where the upward searches of
 * ProjectFolders stop. A test creates its tree first, then starts a search from a folder inside
 * it, so what exists on disk decides the answer. At turns a short relative name into a full start
 * path, and Below turns a found path back into a relative one, which keeps the expectations
 * independent of where the temporary folder lies.
 */
#include "runtime/files/project_folders.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_folder.h"

using namespace runtime;

namespace {

// Data() may be null, and std::string must not be given a null pointer, so an empty literal takes
// its place.
std::string Text(const String& s) {
    return std::string(s.Data() ? s.Data() : "", s.Length());
}

class ProjectFoldersTest : public ::testing::Test {
protected:
    Path At(const std::string& relative) const {
        return Path::CombineCStr(Path(("C:" + folder_.path()).c_str()), relative.c_str());
    }
    // The part of a found folder below the temporary folder.
    std::string Below(const Path& path) const {
        // StripPrefix works in place, hence the copy. A path outside the temporary folder comes
        // back whole in the failure text.
        Path relative(path);
        if (!relative.StripPrefix(At(""))) return "<outside: " + Text(path.ToNarrow()) + ">";
        return Text(relative.ToNarrow());
    }

    TempFolder folder_;
    ProjectFolders folders_;
};

}  // namespace

TEST_F(ProjectFoldersTest, StartsEmpty) {
    EXPECT_EQ(folders_.dataFolder.count, 0);
    EXPECT_FALSE(folders_.dataFolder.rooted);
    EXPECT_EQ(g_projectFolders.projectRoot.count, 0);
}

TEST_F(ProjectFoldersTest, DataRootAboveTheProgram) {
    ASSERT_TRUE(folder_.MakeFolder("game/bin"));
    ASSERT_TRUE(folder_.MakeFolder("game/data"));
    EXPECT_TRUE(folders_.LocateDataRoot(At("game/bin")));
    EXPECT_EQ(Below(folders_.dataRoot), "game");
    EXPECT_EQ(Below(folders_.dataFolder), "game\\data");
}

TEST_F(ProjectFoldersTest, TopMarkerEndsTheSearch) {
    ASSERT_TRUE(folder_.MakeFolder("proj/bin"));
    ASSERT_TRUE(folder_.MakeFolder("proj/data"));
    ASSERT_TRUE(folder_.Write("proj/.dbroot", ""));
    // The marker in proj ends the walk before proj/data is accepted, although that folder exists.
    folders_.FindDataRoot(At("proj/bin"));
    EXPECT_EQ(folders_.dataFolder.count, 0);
    // Start-up then takes the program's folder itself.
    EXPECT_TRUE(folders_.LocateDataRoot(At("proj/bin")));
    EXPECT_EQ(Below(folders_.dataRoot), "proj\\bin");
    // This folder was never created: the fallback derives the path without requiring it on disk.
    EXPECT_EQ(Below(folders_.dataFolder), "proj\\bin\\data");
}

TEST_F(ProjectFoldersTest, ProgramFolderHoldingData) {
    ASSERT_TRUE(folder_.MakeFolder("run/data"));
    ASSERT_TRUE(folder_.MakeFolder("data"));
    folders_.FindDataRoot(At("run"));
    EXPECT_EQ(Below(folders_.dataRoot), "run");
}

TEST_F(ProjectFoldersTest, ADataFileIsNoDataFolder) {
    ASSERT_TRUE(folder_.Write("a/b/data", "not a folder"));
    ASSERT_TRUE(folder_.MakeFolder("a/data"));
    folders_.FindDataRoot(At("a/b"));
    EXPECT_EQ(Below(folders_.dataRoot), "a");
}

TEST_F(ProjectFoldersTest, ProjectRootIsNeverTheDataRoot) {
    ASSERT_TRUE(folder_.MakeFolder("proj/.src"));
    ASSERT_TRUE(folder_.MakeFolder("proj/data"));
    ASSERT_TRUE(folder_.MakeFolder("proj/tools/x"));
    // Must run before FindDataRoot: the projectRoot it sets is what rules out proj, despite
    // proj/data.
    folders_.FindSourceRoot(At("proj/tools/x"));
    EXPECT_EQ(Below(folders_.projectRoot), "proj");
    EXPECT_EQ(Below(folders_.sourceFolder), "proj\\.src");
    EXPECT_EQ(Below(folders_.scriptFolder), "proj\\script");
    folders_.FindDataRoot(At("proj/tools/x"));
    EXPECT_EQ(folders_.dataRoot.count, 0);
}

TEST_F(ProjectFoldersTest, SourceRootMarkers) {
    ASSERT_TRUE(folder_.Write("top/.dbroot", ""));
    ASSERT_TRUE(folder_.MakeFolder("top/mid/.src"));
    ASSERT_TRUE(folder_.MakeFolder("top/mid/low"));
    folders_.FindSourceRoot(At("top/mid/low"));
    // The nearer .src wins over the .dbroot one level higher.
    EXPECT_EQ(Below(folders_.projectRoot), "top\\mid");
    ProjectFolders other;
    other.FindSourceRoot(At("top/elsewhere"));  // a missing start still walks up
    EXPECT_EQ(Below(other.projectRoot), "top");

    folders_.Clear();
    EXPECT_EQ(folders_.projectRoot.count, 0);
    EXPECT_FALSE(folders_.projectRoot.rooted);
    EXPECT_FALSE(folders_.LocateDataRoot(Path()));
}
