/*
 * Checks the file helpers on a real temporary folder: existence, times, stamps, deletion, tree
 * walks, selection rules, sync jobs, mapped files and line files. The fixture gives each test two
 * ways to the same file, the engine's "C:" path for the code under test and the host's path for
 * preparing and verifying independently. The stamps build on rounded write times, so the tests set
 * times explicitly and change them by whole steps. Walks hand each file to a visitor, and the
 * recorders derived from it collect what was seen for comparison with a fixed list or with Python.
 */
#include "runtime/files/file_system.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "runtime/base/heap_scope.h"
#include "runtime/base/heap_test_support.h"
#include "runtime/base/log_hook.h"
#include "runtime/files/folder_sync_job.h"
#include "runtime/files/folder_walk.h"
#include "runtime/files/line_file.h"
#include "runtime/files/mapped_file.h"
#include "runtime/files/win_file_stream.h"
#include "support/line_recorder.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace runtime;

namespace {

// An empty String may have a null data pointer, which std::string must not be given, so an empty
// literal takes its place. The explicit length keeps embedded zeros.
std::string Text(const String& s) {
    return std::string(s.Data() ? s.Data() : "", s.Length());
}

// GoogleTest builds a new fixture for each test, so each has its own temporary folder and no test
// sees another's files.
class FileSystemTest : public ::testing::Test {
protected:
    // The engine's path of a file in the temporary folder.
    Path At(const std::string& relative = "") const {
        return Path::CombineCStr(Path(("C:" + folder_.path()).c_str()), relative.c_str());
    }
    WString WideAt(const std::string& relative) const { return At(relative).ToWide(); }
    // Asks the host directly, with the exact spelling given, so the answer does not depend on the
    // engine's path handling that is being tested.
    bool Exists(const std::string& relative) const {
        return access((folder_ / relative).c_str(), F_OK) == 0;
    }

    TempFolder folder_;
};

// Converts seconds since 1970 to file time, which counts units of 100 nanoseconds. A remainder of
// 100 nanoseconds is thus the smallest difference a test can set.
uint64_t FileTimeOfSeconds(int64_t seconds, uint32_t nanoseconds = 0) {
    return platform::FileTimeFromUnix(seconds, nanoseconds);
}

}  // namespace

TEST_F(FileSystemTest, ExistenceTests) {
    ASSERT_TRUE(folder_.Write("dir/file.txt", "x"));
    EXPECT_TRUE(FileExists(At("dir/file.txt")));
    // Upper case and a backslash must lead to the same file, although the host stores the name in
    // lower case.
    EXPECT_TRUE(FileExists(At("DIR\\FILE.TXT")));
    EXPECT_FALSE(FileExists(At("dir")));
    EXPECT_TRUE(PathExists(At("dir")));
    EXPECT_TRUE(PathExistsW(WideAt("dir/file.txt").View()));
    EXPECT_TRUE(FolderExistsW(WideAt("dir").View()));
    EXPECT_FALSE(FolderExistsW(WideAt("dir/file.txt").View()));
    EXPECT_FALSE(PathExists(At("nothing")));
    // 0 stands for "no such file" in the time functions, so a caller needs no separate existence
    // test.
    EXPECT_EQ(GetFileTime64(At("nothing")), 0u);
    EXPECT_EQ(FindFileWriteTime(WideAt("nothing").View()), 0u);
}

TEST_F(FileSystemTest, TimesAndStamps) {
    ASSERT_TRUE(folder_.Write("a.txt", "abc"));
    // 12:00:00.5 and 12:00:01.9 lie in the same 2-second step.
    const int64_t noon = 1262347200;  // 2010-01-01 12:00:00 UTC, an even second
    SetFileWriteTime(WideAt("a.txt").View(), FileTimeOfSeconds(noon, 500000000));
    EXPECT_EQ(GetFileTime64(At("a.txt")), FileTimeOfSeconds(noon, 500000000));
    const uint64_t first = GetFileStamp(At("a.txt"), false);
    // The stamp is the write time rounded up to a whole 2 seconds. 12:00:00.5 and 12:00:01.9 both
    // become 12:00:02, and a time of exactly 12:00:02 stays; one unit more, as set below, moves on
    // to 12:00:04.
    EXPECT_EQ(first, FileTimeOfSeconds(noon + 2));
    SetFileWriteTime(WideAt("a.txt").View(), FileTimeOfSeconds(noon + 1, 900000000));
    EXPECT_EQ(GetFileStamp(At("a.txt"), false), first);
    SetFileWriteTime(WideAt("a.txt").View(), FileTimeOfSeconds(noon + 2));
    EXPECT_EQ(GetFileStamp(At("a.txt"), false), first);  // a whole step stays
    SetFileWriteTime(WideAt("a.txt").View(), FileTimeOfSeconds(noon + 2, 100));
    EXPECT_NE(GetFileStamp(At("a.txt"), false), first);

    const uint64_t named = GetFileStamp(At("a.txt"), true);
    // With the flag set, a hash of the name is mixed in by XOR, so a second XOR with the plain
    // stamp leaves the hash alone. It is the hash of the file name only, not of the whole path.
    EXPECT_EQ(named ^ GetFileStamp(At("a.txt"), false), WString::Hash64(WTextRef(u"a.txt")));
    // A missing file gives 0 and not the bare hash of its name, so 0 can still be read as "not
    // there".
    EXPECT_EQ(GetFileStamp(At("none.txt"), true), 0u);

    WinFileStream stream;
    ASSERT_TRUE(stream.OpenRead(WideAt("a.txt").View()));
    EXPECT_EQ(GetStreamWriteTime(stream), FileTimeOfSeconds(noon + 2, 100));
    SetFileWriteTime(WideAt("none.txt").View(), 1);  // nothing to do
    EXPECT_FALSE(Exists("none.txt"));
}

TEST_F(FileSystemTest, CreatingFolders) {
    // One relative component has no parent to find.
    EXPECT_FALSE(CreateParentFolders(Path("file.txt")));
    ASSERT_TRUE(folder_.MakeFolder("a"));
    // Creates `b` and `c` in one call and leaves the last component alone, because that is the
    // file the caller is going to write.
    EXPECT_TRUE(CreateParentFolders(At("a/b/c/file.txt")));
    EXPECT_TRUE(Exists("a/b/c"));
    EXPECT_FALSE(Exists("a/b/c/file.txt"));
    EXPECT_TRUE(CreateParentFolders(At("a/b/c/file.txt")));  // all there already

    // An empty path names no folder, and the relative path below begins with a folder that does
    // not exist; neither is created.
    EXPECT_FALSE(CreateFolderPath(Path()));
    EXPECT_FALSE(CreateFolderPath(Path("nowhere\\x")));
    EXPECT_TRUE(CreateFolderPath(At("a/B2/c2")));
    EXPECT_TRUE(Exists("a/B2/c2"));
    EXPECT_TRUE(CreateFolderPath(At("a/b2/c2")));  // spelt otherwise: found, nothing new
    // A file in the way stops the creation.
    ASSERT_TRUE(folder_.Write("a/blocker", ""));
    EXPECT_FALSE(CreateFolderPath(At("a/blocker/x")));
    // A file of the folder's own name is no folder.
    EXPECT_FALSE(CreateFolderPath(At("a/blocker")));
    // Here the parent itself exists, but as a file, which must not count as a parent folder that
    // is already there.
    EXPECT_FALSE(CreateParentFolders(At("a/blocker/file.txt")));
}

TEST_F(FileSystemTest, WritingFilesReplacesThemWhole) {
    ASSERT_TRUE(folder_.Write("save/slot1.sav", "old save"));
    WinFileStream* stream = CreateFileForWrite(At("save/slot1.sav"));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->Write("new", 3), 3u);
    EXPECT_EQ(folder_.Read("save/slot1.sav"), "old save");  // until closed
    EXPECT_TRUE(stream->Close());
    delete stream;
    EXPECT_EQ(folder_.Read("save/slot1.sav"), "new");

    stream = CreateFileForWrite(At("deep/er/file.bin"));
    ASSERT_NE(stream, nullptr);
    // Deleting the stream commits it even though nothing was written, which leaves an empty file
    // in the folders made on the way.
    delete stream;
    EXPECT_TRUE(Exists("deep/er/file.bin"));

    // The parent folders cannot be made under a file.
    ASSERT_TRUE(folder_.Write("plain", ""));
    EXPECT_EQ(CreateFileForWrite(At("plain/x/y.txt")), nullptr);

    // A failed write leaves the old file.
    LogLineHook previous = SetLogLineHook([](uint32_t, const char*) {});
    stream = CreateWriteStream(At("save/slot1.sav"));
    ASSERT_NE(stream, nullptr);
    platform::SetWriteFaultAfter(1);
    EXPECT_EQ(stream->Write("broken", 6), 1u);
    // Disarmed before Close, so the refusal comes from the write that already failed and not from
    // a new fault.
    platform::SetWriteFaultAfter(-1);
    EXPECT_FALSE(stream->Close());
    delete stream;
    SetLogLineHook(previous);
    EXPECT_EQ(folder_.Read("save/slot1.sav"), "new");
}

TEST_F(FileSystemTest, DeletingFilesAndTrees) {
    // A missing file counts as deleted, also when its folder is missing: the call reports whether
    // the file is gone afterwards, not whether it removed one.
    EXPECT_TRUE(DeleteFileForced(At("missing.txt")));
    EXPECT_TRUE(DeleteFileForced(At("nofolder/missing.txt")));
    ASSERT_TRUE(folder_.Write("ro.txt", "r"));
    // Mode 0444 plays the part of the read-only attribute. The plain delete must refuse such a
    // file, though the host itself would let its name be removed from a writable folder; the
    // forced one takes it away.
    ASSERT_EQ(chmod((folder_ / "ro.txt").c_str(), 0444), 0);
    EXPECT_FALSE(DeletePathFile(At("ro.txt")));
    EXPECT_TRUE(DeleteFileForced(At("ro.txt")));
    EXPECT_FALSE(Exists("ro.txt"));

    ASSERT_TRUE(folder_.Write("tree/a.txt", "a"));
    ASSERT_TRUE(folder_.Write("tree/sub/b.txt", "b"));
    ASSERT_TRUE(folder_.Write("tree/sub/deeper/ro.txt", "c"));
    ASSERT_EQ(chmod((folder_ / "tree/sub/deeper/ro.txt").c_str(), 0444), 0);
    RemoveFolderTree(At("tree"));
    // The read-only file stays, and so do the folders holding it.
    EXPECT_TRUE(Exists("tree/sub/deeper/ro.txt"));
    EXPECT_FALSE(Exists("tree/a.txt"));
    EXPECT_FALSE(Exists("tree/sub/b.txt"));
    // Runs on what the first call left behind, the chain of folders down to the read-only file,
    // and clears that as well.
    RemoveFolderTreeForced(At("tree"));
    EXPECT_FALSE(Exists("tree"));
}

// A file that cannot be deleted for another reason than being missing is
// reported with the system's text for the error.
TEST_F(FileSystemTest, ForcedDeleteReportsWhyItFailed) {
    ASSERT_TRUE(folder_.Write("dir/inside.txt", "x"));
    std::vector<std::string> logged;
    {
        // The recorder lives only in this block. The lines are copied out before it ends, so the
        // checks below run with normal logging again.
        test_support::LogRecorder log;
        // A folder cannot be deleted as a file, which gives a failure other than "missing" without
        // needing special access rights.
        EXPECT_FALSE(DeleteFileForced(At("dir")));
        logged = log.Texts();
    }
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(),
              "Error deleting " + Text(At("dir").ToString()) + "\n\nAccess is denied.");
    EXPECT_TRUE(Exists("dir/inside.txt"));
}

// A link inside the tree goes with the tree; what it points at stays, also
// when it is a folder holding files.
TEST_F(FileSystemTest, RemovingATreeLeavesWhatItsLinksPointAt) {
    ASSERT_TRUE(folder_.Write("outside/keep.txt", "k"));
    ASSERT_TRUE(folder_.Write("outside/sub/keep2.txt", "k"));
    // The read-only target also reveals a forced removal that follows a link: it would have to
    // change this mode before it could delete the file.
    ASSERT_EQ(chmod((folder_ / "outside/keep.txt").c_str(), 0444), 0);
    ASSERT_TRUE(folder_.Write("tree/a.txt", "a"));
    ASSERT_EQ(symlink((folder_ / "outside").c_str(), (folder_ / "tree/folderLink").c_str()), 0);
    ASSERT_EQ(symlink((folder_ / "outside/keep.txt").c_str(), (folder_ / "tree/fileLink").c_str()),
              0);
    // A link with no target needs attention of its own, since asking about the file behind it says
    // that it does not exist, and the entry would then keep the folder from being removed.
    ASSERT_EQ(symlink((folder_ / "gone").c_str(), (folder_ / "tree/dangling").c_str()), 0);

    platform::FindData data;
    platform::FindHandle find =
        platform::FindFirstFile(FileNameOf(WideAt("tree/folderLink")), &data);
    ASSERT_NE(find, nullptr);
    platform::FindClose(find);
    // A link to a folder carries both attributes. Code that walks a tree to delete it has to look
    // at the reparse bit first; the directory bit alone would lead it into the target.
    EXPECT_EQ(data.attributes, platform::kAttributeDirectory | platform::kAttributeReparsePoint);

    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced);
        // In the first round this rewrites an existing file. In the second it is needed, because
        // the first removal took the whole tree.
        ASSERT_TRUE(folder_.Write("tree/a.txt", "a"));
        if (forced) {
            RemoveFolderTreeForced(At("tree"));
        } else {
            RemoveFolderTree(At("tree"));
        }
        EXPECT_FALSE(Exists("tree"));
        EXPECT_EQ(folder_.Read("outside/keep.txt"), "k");
        EXPECT_EQ(folder_.Read("outside/sub/keep2.txt"), "k");
        struct stat kept {};
        ASSERT_EQ(stat((folder_ / "outside/keep.txt").c_str(), &kept), 0);
        EXPECT_EQ(kept.st_mode & 0777, 0444u) << "a link's target keeps its read-only mode";
        // Sets up the next round with the folder link, the one through which a careless removal
        // could reach other files.
        ASSERT_TRUE(folder_.MakeFolder("tree"));
        ASSERT_EQ(symlink((folder_ / "outside").c_str(), (folder_ / "tree/folderLink").c_str()), 0);
    }
}

TEST_F(FileSystemTest, FolderStamps) {
    ASSERT_TRUE(folder_.MakeFolder("empty"));
    // An existing folder without files gives 1 and a missing one gives 0, so the two can be told
    // apart.
    EXPECT_EQ(FolderStamp(At("empty"), 0), 1u);
    EXPECT_EQ(FolderStamp(At("missing"), 0), 0u);
    EXPECT_EQ(FolderLatestWriteTime(At("missing")), 0u);

    ASSERT_TRUE(folder_.Write("data/a.txt", "a"));
    ASSERT_TRUE(folder_.Write("data/sub/b.txt", "b"));
    SetFileWriteTime(WideAt("data/a.txt").View(), FileTimeOfSeconds(1000000000));
    SetFileWriteTime(WideAt("data/sub/b.txt").View(), FileTimeOfSeconds(1100000000));
    const uint64_t stamp = FolderStamp(At("data"), 0);
    EXPECT_EQ(FolderStamp(At("data"), 0), stamp);
    EXPECT_NE(FolderStamp(At("data"), 3), stamp);  // levels weigh differently
    // Four seconds are enough to reach another 2-second step; a change within the same step would
    // leave the stamp as it was.
    SetFileWriteTime(WideAt("data/sub/b.txt").View(), FileTimeOfSeconds(1100000004));
    const uint64_t touched = FolderStamp(At("data"), 0);
    EXPECT_NE(touched, stamp);
    ASSERT_TRUE(folder_.Write("data/sub/c.txt", ""));
    EXPECT_NE(FolderStamp(At("data"), 0), touched);
}

TEST_F(FileSystemTest, LinksBackIntoTheTreeAreNotEnteredAgain) {
    ASSERT_TRUE(folder_.Write("top/data/a.txt", "a"));
    ASSERT_TRUE(folder_.Write("top/data/sub/b.txt", "b"));
    ASSERT_TRUE(folder_.Write("shared/c.txt", "c"));
    SetFileWriteTime(WideAt("top/data/a.txt").View(), FileTimeOfSeconds(1000000000));
    SetFileWriteTime(WideAt("top/data/sub/b.txt").View(), FileTimeOfSeconds(1100000000));
    SetFileWriteTime(WideAt("shared/c.txt").View(), FileTimeOfSeconds(1200000000));
    // A link to a folder elsewhere is part of the tree; one back to the
    // tree's own root, to a folder inside it, or to the folder that holds it
    // does not walk the tree again.
    ASSERT_EQ(symlink((folder_ / "shared").c_str(), (folder_ / "top/data/sub/shared").c_str()), 0);
    ASSERT_EQ(symlink("..", (folder_ / "top/data/sub/up").c_str()), 0);
    ASSERT_EQ(symlink(".", (folder_ / "top/data/self").c_str()), 0);
    ASSERT_EQ(symlink("../..", (folder_ / "top/data/sub/top").c_str()), 0);

    struct Counter : FolderVisitor {
        bool VisitFile(const Path& relative, const Path& full,
                       const platform::FindData& data) override {
            // Counts visits instead of collecting names, so a file reached by two routes shows up
            // as 2 and fails the comparison.
            ++files[Text(relative.ToNarrow())];
            return true;
        }
        std::map<std::string, int> files;
    } counter;
    StampFolderTree(counter, At("top/data"), 0, true);
    // The file behind the link appears under the link's place in the tree, not under the folder
    // where it really lies.
    const std::map<std::string, int> once = {
        {"a.txt", 1}, {"sub\\b.txt", 1}, {"sub\\shared\\c.txt", 1}};
    EXPECT_EQ(counter.files, once);

    EXPECT_EQ(FolderLatestWriteTime(At("top/data")), FileTimeOfSeconds(1200000000));
    const uint64_t stamp = FolderStamp(At("top/data"), 0);
    EXPECT_NE(stamp, 0u);
    SetFileWriteTime(WideAt("shared/c.txt").View(), FileTimeOfSeconds(1200000004));
    EXPECT_NE(FolderStamp(At("top/data"), 0), stamp) << "the linked folder counts";
}

TEST_F(FileSystemTest, WalksAgreeWithPython) {
    if (!PythonAvailable()) GTEST_SKIP();
    ASSERT_TRUE(folder_.Write("root/a.txt", "aaaa"));
    ASSERT_TRUE(folder_.Write("root/B.dat", "b"));
    ASSERT_TRUE(folder_.Write("root/sub/c.txt", "cc"));
    ASSERT_TRUE(folder_.Write("root/sub/deep/d.bin", std::string(5000, 'd')));
    ASSERT_TRUE(folder_.Write("root/.svn/entries", "skipped"));
    ASSERT_TRUE(folder_.Write("root/sub/.svn/x", "skipped"));
    // 123456700 nanoseconds are exactly 1234567 units, so the time survives the conversion without
    // rounding and can be compared digit by digit.
    SetFileWriteTime(WideAt("root/a.txt").View(), FileTimeOfSeconds(1300000000, 123456700));

    // Every counted file with its relative name, size and time, from the
    // walk and from os.walk.
    struct Recorder : FolderVisitor {
        bool VisitFile(const Path& relative, const Path& full,
                       const platform::FindData& data) override {
            std::ostringstream line;
            // Name, size and time separated by single spaces, the form in which the script's print
            // writes them. The two must change together.
            line << Text(relative.ToNarrow()) << " " << data.fileSize << " " << data.lastWriteTime;
            files.push_back(line.str());
            return true;
        }
        std::vector<std::string> files;
    } recorder;
    StampFolderTree(recorder, At("root"), 0, true);

    bool ok = false;
    // The script computes the stamp a second time. Per file it adds the time rounded up to 2
    // seconds, the hash of the relative name and the low 32 bits of the size; the sum of a folder
    // is rotated left by its depth and joined to the others by XOR. Sums and XOR make the order of
    // files irrelevant, while the rotation makes the depth count. Folders named .svn are left out
    // of the stamp but not of the latest time.
    const std::string out = RunPython(R"PY(
import os, sys
root = sys.argv[1]
mask = (1 << 64) - 1
def rotl(v, n):
    n %= 64
    return ((v << n) | (v >> (64 - n))) & mask if n else v
def hash64(units):
    h = 0
    for i, u in enumerate(units):
        h ^= rotl(u, 6 * (i % 8))
    return h
def filetime(ns):
    return ns // 100 + 116444736000000000
stamp = 0
for folder, dirs, files in os.walk(root):
    dirs[:] = [d for d in dirs if d != '.svn']
    rel = os.path.relpath(folder, root)
    parts = [] if rel == '.' else rel.split(os.sep)
    total = 0
    for f in files:
        st = os.stat(os.path.join(folder, f))
        name = '\\'.join(parts + [f])
        print(name, st.st_size, filetime(st.st_mtime_ns))
        step = 20000000
        t = (filetime(st.st_mtime_ns) + step - 1) // step * step
        units = list(name.encode('utf-16-le'))
        units = [units[i] | units[i + 1] << 8 for i in range(0, len(units), 2)]
        total = (total + t + hash64(units) + (st.st_size & 0xFFFFFFFF)) & mask
    stamp ^= rotl(total, len(parts))
latest = max(filetime(os.stat(os.path.join(f, n)).st_mtime_ns)
             for f, _, names in os.walk(root) for n in names)
print('latest', latest)
print('stamp', stamp)
)PY",
                                      {folder_ / "root"}, &ok);
    ASSERT_TRUE(ok) << out;
    std::vector<std::string> expected;
    std::string latest;
    std::string stamp;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // rfind with a start of 0 tests for a prefix. The other lines begin with a file name, so
        // no test file may be called "latest" or "stamp".
        if (line.rfind("latest ", 0) == 0) {
            latest = line.substr(7);
        } else if (line.rfind("stamp ", 0) == 0) {
            stamp = line.substr(6);
        } else {
            expected.push_back(line);
        }
    }
    // Neither walk promises the order of the other, so both lists are sorted before they are
    // compared.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> walked = recorder.files;
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(std::to_string(recorder.treeStamp), stamp);
    // The latest time of the tree includes what the walk skips.
    EXPECT_EQ(std::to_string(FolderLatestWriteTime(At("root"))), latest);

    // The same files listed by name give the list stamp.
    PathArray entries;
    AddPath(entries, Path("a.txt"));
    AddPath(entries, Path("sub\\deep\\d.bin"));
    AddPath(entries, Path("missing.txt"));
    const uint64_t listStamp = FileListStamp(entries, At("root"));
    EXPECT_NE(listStamp, 0u);
    entries.clear();
    AddPath(entries, Path("sub\\deep\\d.bin"));
    AddPath(entries, Path("a.txt"));
    // This list also lacks "missing.txt", so the equal stamp shows in addition that an entry
    // without a file contributes nothing.
    EXPECT_EQ(FileListStamp(entries, At("root")), listStamp);  // order does not matter
}

TEST_F(FileSystemTest, SelectionsDriveTheWalk) {
    ASSERT_TRUE(folder_.Write("tree/keep/a.txt", ""));
    ASSERT_TRUE(folder_.Write("tree/keep/b.tga", ""));
    ASSERT_TRUE(folder_.Write("tree/drop/c.txt", ""));
    ASSERT_TRUE(folder_.Write("tree/top.txt", ""));

    SelectionList selection;
    selection.AddInclude(Path("*"));
    selection.AddExclude(Path("drop"));
    selection.AddExclude(Path("keep\\b"));  // a file named without its extension
    struct Recorder : FolderSyncVisitor {
        bool VisitFile(const Path& relative, const Path&, const platform::FindData&) override {
            files.push_back(Text(relative.ToNarrow()));
            return true;
        }
        std::vector<std::string> files;
    } recorder;
    // The visitor keeps only a pointer, so the list must outlive the walk.
    recorder.selection = &selection;
    recorder.base = At("tree");
    StampFolderTree(recorder, At("tree"), 0, true);
    // Compared without sorting, so the order of the walk is part of the expectation.
    EXPECT_EQ(recorder.files, (std::vector<std::string>{"keep\\a.txt", "top.txt"}));

    // Without a base the last depth components are matched; an include
    // deep down opens the folders above it.
    SelectionList deep;
    // The rule names a file without its extension, which is enough to match "keep\a.txt". The
    // folder `keep` has to be entered although no rule names it, and b.tga beside the match stays
    // out.
    deep.AddInclude(Path("keep\\a"));
    Recorder narrow;
    narrow.selection = &deep;
    StampFolderTreeNarrow(narrow, At("tree"), 0, true);
    EXPECT_EQ(narrow.files, std::vector<std::string>{"keep\\a.txt"});

    // With no rules nothing is selected; taking everything needs an explicit "*".
    EXPECT_FALSE(IsSelected(Path("x"), SelectionList()));
    SelectionList both;
    both.AddInclude(Path("*"));
    both.AddExclude(Path("x"));
    EXPECT_TRUE(IsSelected(Path("y\\z"), both));
    EXPECT_FALSE(IsSelected(Path("x"), both));
    // Excluding a folder covers what lies below it, and the comparison ignores case.
    EXPECT_FALSE(IsSelected(Path("X\\below"), both));
    // An include below an excluded folder takes its part back. The folder itself then counts as
    // selected, because the walk must pass through it to get there.
    both.AddInclude(Path("x\\again"));
    EXPECT_TRUE(IsSelected(Path("x\\again\\f"), both));
    EXPECT_TRUE(IsSelected(Path("x"), both));  // the folder above an include
}

// A rule may be added with the path of a rule of the same list, which moves
// when the list grows.
TEST(SelectionList, RulesMayRepeatPathsOfTheList) {
    heap_test::TestHeap heap;
    HeapScope scope(heap);
    SelectionList list;
    list.AddInclude(Path("models\\cars"));
    for (int i = 1; i < 30; ++i) {
        if (i % 2) {
            // The argument refers to an element of the array that is about to grow. If the old
            // storage is released before the path is copied, the new rule is built from freed
            // memory.
            list.AddExclude(list[i - 1].path);
        } else {
            list.AddInclude(list[0].path);
        }
        ASSERT_NE(MemResize(nullptr, 16), nullptr);  // the list cannot grow in place
    }
    ASSERT_EQ(list.count, 30);
    for (int i = 0; i < list.count; ++i) {
        EXPECT_EQ(Text(list[i].path.ToNarrow()), "models\\cars") << i;
        EXPECT_EQ(list[i].exclude, i % 2 == 1) << i;
    }
    // The last rule, index 29, is an exclude, and the tested path lies below it.
    EXPECT_FALSE(IsSelected(Path("models\\cars\\red"), list));
}

TEST(FolderSyncJob, OperationsFromATable) {
    // name, first grandchild name, first grandchild text
    struct Node : TableNodeReader {
        struct Child {
            const char* name;
            const char* firstName;
            const char* firstText;
        };
        std::vector<Child> children;
        int ChildCount() const override { return static_cast<int>(children.size()); }
        String ChildName(int i) const override { return String::FromCString(children[i].name); }
        bool FirstGrandchild(int i, String* name, String* text) const override {
            if (children[i].firstName == nullptr) return false;
            *name = String::FromCString(children[i].firstName);
            *text = String::FromCString(children[i].firstText);
            return true;
        }
    } node;
    // The operations include one that is not known and a "remove" without an argument. Both are
    // passed over without stopping the rest, so two selection rules, two renames and one merge
    // remain.
    node.children = {{"analyze", nullptr, nullptr}, {"", "", "models"},
                     {"remove", "", "models\\old"}, {"rename", "textures", "images"},
                     {"rename", "junk", ""},        {"merge", "sounds\\a", "sounds"},
                     {"unknown", "x", "y"},         {"remove", nullptr, nullptr}};
    FolderSyncJob job;
    job.AddOperations(node);
    EXPECT_TRUE(job.analyze);
    ASSERT_EQ(job.selection.count, 2);
    EXPECT_EQ(Text(job.selection[0].path.ToString()), "models");
    EXPECT_FALSE(job.selection[0].exclude);
    EXPECT_TRUE(job.selection[1].exclude);
    ASSERT_EQ(job.renameFrom.count, 2);
    EXPECT_EQ(Text(job.renameTo[0].ToString()), "images");
    ASSERT_EQ(job.mergeFrom.count, 1);
    EXPECT_EQ(Text(job.mergeFrom[0].ToString()), "sounds\\a");
    EXPECT_EQ(Text(job.mergeTo[0].ToString()), "sounds");

    FolderSyncJob resolved;
    FolderSyncJob::ResolveRenames(resolved, job, Path("C:\\data"));
    ASSERT_EQ(resolved.renameFrom.count, 2);
    EXPECT_EQ(Text(resolved.renameFrom[0].ToString()), "C:\\data\\textures");
    EXPECT_EQ(Text(resolved.renameTo[0].ToString()), "C:\\data\\images");
    // The empty target of "junk" stays empty. Joined to the base it would become "C:\data", the
    // folder itself, and no longer look like a missing target.
    EXPECT_EQ(resolved.renameTo[1].count, 0);

    // Resolved into the job itself: its two renames, then their resolved
    // copies, once.
    FolderSyncJob::ResolveRenames(job, job, Path("C:\\data"));
    ASSERT_EQ(job.renameFrom.count, 4);
    ASSERT_EQ(job.renameTo.count, 4);
    EXPECT_EQ(Text(job.renameFrom[1].ToString()), "junk");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Text(job.renameFrom[2 + i].ToString()), Text(resolved.renameFrom[i].ToString()));
        EXPECT_EQ(Text(job.renameTo[2 + i].ToString()), Text(resolved.renameTo[i].ToString()));
    }
}

TEST_F(FileSystemTest, MappedFiles) {
    ASSERT_TRUE(folder_.Write("bank.bin", "sound bank"));
    MappedFile file;
    // Before Open there is nothing to map or close; both calls say so and leave the object usable.
    EXPECT_EQ(file.Map(), nullptr);
    EXPECT_FALSE(file.Close());
    EXPECT_FALSE(file.Open(At("missing.bin"), false));
    ASSERT_TRUE(file.Open(At("BANK.bin"), false));
    EXPECT_EQ(file.fileSize, 10u);
    const auto* view = static_cast<const char*>(file.Map());
    ASSERT_NE(view, nullptr);
    // A second Map returns the existing view and does not make another one.
    EXPECT_EQ(file.Map(), view);
    EXPECT_EQ(std::string(view, 10), "sound bank");
    // Several threads may read a read-only view; a second mapping sees it too.
    MappedFile copy;
    // The flag asks for a private writable view. The changed letter reaches neither the other view
    // nor the file, which still reads "sound bank" at the end.
    ASSERT_TRUE(copy.Open(At("bank.bin"), true));
    auto* writable = static_cast<char*>(copy.Map());
    ASSERT_NE(writable, nullptr);
    writable[0] = 'S';
    EXPECT_EQ(view[0], 's');
    EXPECT_TRUE(copy.Close());
    file.Unmap();
    EXPECT_EQ(file.view, nullptr);
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(folder_.Read("bank.bin"), "sound bank");

    ASSERT_TRUE(folder_.Write("empty.bin", ""));
    MappedFile empty;
    EXPECT_TRUE(empty.Open(At("empty.bin"), false));
    // A mapping cannot have length 0, so an empty file opens normally and yet gives no view. A
    // null from Map is therefore not proof of a failed open.
    EXPECT_EQ(empty.Map(), nullptr);
}

namespace {

// Fixed storage, because the hooks run when no address space is left and must not depend on an
// allocation. Text beyond 127 characters is cut off.
char g_mapLog[128];
uint32_t g_mapRaised;

void CaptureMapLog(uint32_t, const char* text) {
    snprintf(g_mapLog, sizeof g_mapLog, "%s", text);
}
void CaptureMapRaise(uint32_t code, const char*) {
    g_mapRaised = code;
}

// In a child: maps with no address space left; 0 when the error line and the
// raised code are the expected ones.
int MapWithoutAddressSpace(MappedFile& file) {
    SetLogLineHook(CaptureMapLog);
    platform::SetRaiseHook(CaptureMapRaise);
    // A soft limit of 0 leaves existing mappings in place but refuses new ones. It applies to the
    // whole process, which is why this runs only in a child, and the hooks are installed before it
    // takes effect.
    const rlimit cap{0, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &cap);
    // Map has to stay first in the condition, as it is the call that fills the log text and the
    // raised code tested after it.
    const bool ok = file.Map() == nullptr &&
                    strcmp(g_mapLog, "out of virtual memory: map size 4000ABCD") == 0 &&
                    g_mapRaised == platform::kExceptionAccessViolation;
    return ok ? 0 : 1;
}

}  // namespace

// A view that cannot be placed is taken for address-space exhaustion: an
// error line with the size, then the access violation (here caught by the
// hook, so Map gives null). Run in a child whose address space is capped.
TEST_F(FileSystemTest, MappingBeyondTheAddressSpaceRaises) {
    const std::string name = folder_ / "huge.bin";
    ASSERT_TRUE(folder_.Write("huge.bin", ""));
    // Extends the file to 1073785805 bytes without writing them, so it is large to map but costs
    // hardly any disk space. The same size appears in hexadecimal in the expected error line.
    ASSERT_EQ(truncate(name.c_str(), off_t{0x4000ABCD}), 0);
    MappedFile file;
    ASSERT_TRUE(file.Open(At("huge.bin"), false));
    EXPECT_EQ(file.fileSize, 0x4000ABCDu);
    // _exit ends the child at once, without exit handlers that would have to run under the
    // address-space limit. Its status carries the result back to the parent.
    EXPECT_EXIT(_exit(MapWithoutAddressSpace(file)), ::testing::ExitedWithCode(0), "");
}

TEST_F(FileSystemTest, LineFiles) {
    // With `keepRaw` set, lines keep their blanks and empty lines count; without it they are
    // trimmed and the empty ones dropped. CR LF, a lone LF and a lone CR each end a line, and an
    // end of line at the very end of the text starts no further line.
    struct Case {
        const char* text;
        bool keepRaw;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\r\nb", false, {"a", "b"}},
        {"a\r\nb\r\n", true, {"a", "b"}},
        {"  x  \r\n   \r\ny", false, {"x", "y"}},
        {"  x  \r\n   \r\ny", true, {"  x  ", "   ", "y"}},
        {"a\n\nb\rc", true, {"a", "", "b", "c"}},
        {"", true, {}},
        // A byte-order mark is no part of the first line.
        {"\xEF\xBB\xBF  x\r\ny", true, {"  x", "y"}},
        {"\xEF\xBB\xBF  x\r\ny", false, {"x", "y"}},
        {"\xEF\xBB\xBF\r\ny", true, {"", "y"}},
        {"\xEF\xBB\xBF", true, {}},
        {"a\xEF\xBB\xBF", true, {"a\xEF\xBB\xBF"}},
    };
    for (const Case& c : cases) {
        LineFile file;
        file.SetText(String::FromCString(c.text), c.keepRaw);
        std::vector<std::string> lines;
        // The count is taken from the file object itself, so a surplus or missing line shows as a
        // list of different length.
        for (int i = 0; i < file.Count(); ++i) lines.push_back(Text(file[i]));
        EXPECT_EQ(lines, c.lines) << c.text;
    }
    ASSERT_TRUE(folder_.Write("list.txt", "one\r\ntwo\r\n"));
    SetFileWriteTime(WideAt("list.txt").View(), FileTimeOfSeconds(1200000000));
    LineFile file;
    EXPECT_TRUE(file.Load(At("list.txt"), 1));
    ASSERT_EQ(file.Count(), 2);
    EXPECT_EQ(Text(file[1]), "two");
    EXPECT_EQ(file.writeTime, FileTimeOfSeconds(1200000000));
    EXPECT_FALSE(file.Load(At("none.txt"), 1));
    // A failed load also drops the two lines read before, so a caller cannot mistake old content
    // for that of the missing file.
    EXPECT_EQ(file.Count(), 0);
    String whole;
    EXPECT_TRUE(ReadFileToString(whole, At("list.txt")));
    // The whole-file reader does not touch line ends; splitting is left to LineFile.
    EXPECT_EQ(Text(whole), "one\r\ntwo\r\n");
}
