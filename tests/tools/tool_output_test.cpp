// The data tools' output, run as the build runs them: whatever stands at
// the output path (a file, a link, a FIFO, a device, a folder the user may
// not write, nothing at all), the bytes land where the path leads or the
// run fails with the path and the system's reason, leaving the old file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "render/dds_header.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace render;

namespace fs = std::filesystem;

namespace {

// A table source and its image as the tool writes it to a plain new file.
constexpr const char* kTableSource = "speed = 2.5\r\n[items] name cost\r\nsword 10\r\n";

struct ToolRun {
    int exitCode = -1;
    std::string errors;  // standard error
};

ToolRun RunTool(const TempFolder& temp, const std::string& command) {
    const std::string line = command + " 2> " + temp / "errors.txt";
    const int status = std::system(line.c_str());
    ToolRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.errors = temp.Read("errors.txt");
    fs::remove(temp / "errors.txt");
    return run;
}

std::string CompileTable(const TempFolder& temp, const std::string& options,
                         const std::string& output) {
    return std::string(TABLE_COMPILER) + " " + options + " " + temp / "source.table" + " " + output;
}

// The names in a folder (a temporary left behind would show here).
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool IsLinkTo(const std::string& link, const std::string& target) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(link, error)) &&
           fs::read_symlink(link, error).string() == target;
}

struct OutputCase {
    const char* name;
    // Sets up what stands at the output path; returns the path to give.
    std::function<std::string(const TempFolder&)> prepare;
    const char* options;
    int exitCode;
    // Errors name the path and the system's reason; empty for none.
    std::string errorPath;
    int reason;
    // Checks the outcome against the image a plain write gives.
    std::function<void(const TempFolder&, const std::string& image)> check;
    bool rootSkips = false;  // permissions do not bind root
};

const OutputCase kOutputCases[] = {
    {"NewFile", [](const TempFolder& t) { return t / "out/new.bin"; }, "", 0, "", 0,
     [](const TempFolder& t, const std::string& image) {
         EXPECT_EQ(t.Read("out/new.bin"), image);
         EXPECT_EQ(Names(t / "out"), std::vector<std::string>{"new.bin"});
     }},
    {"ExistingFileKeepsItsPermissions",
     [](const TempFolder& t) {
         t.Write("out/old.bin", "old");
         fs::permissions(t / "out/old.bin", fs::perms(0640));
         return t / "out/old.bin";
     },
     "", 0, "", 0,
     [](const TempFolder& t, const std::string& image) {
         EXPECT_EQ(t.Read("out/old.bin"), image);
         EXPECT_EQ(fs::status(t / "out/old.bin").permissions(), fs::perms(0640));
         EXPECT_EQ(Names(t / "out"), std::vector<std::string>{"old.bin"});
     }},
    // The links stay; the file at the end of them is replaced in its folder.
    {"SymbolicLink",
     [](const TempFolder& t) {
         t.Write("real/target.bin", "old");
         t.MakeFolder("out/hop");
         fs::create_symlink("../../real/target.bin", t / "out/hop/inner");
         fs::create_symlink("hop/inner", t / "out/link.bin");
         return t / "out/link.bin";
     },
     "", 0, "", 0,
     [](const TempFolder& t, const std::string& image) {
         EXPECT_EQ(t.Read("real/target.bin"), image);
         EXPECT_TRUE(IsLinkTo(t / "out/link.bin", "hop/inner"));
         EXPECT_TRUE(IsLinkTo(t / "out/hop/inner", "../../real/target.bin"));
         EXPECT_EQ(Names(t / "real"), std::vector<std::string>{"target.bin"});
     }},
    {"LinkLeadingNowhere",
     [](const TempFolder& t) {
         t.MakeFolder("out");
         fs::create_symlink("made.bin", t / "out/link.bin");
         return t / "out/link.bin";
     },
     "", 0, "", 0,
     [](const TempFolder& t, const std::string& image) {
         EXPECT_EQ(t.Read("out/made.bin"), image);
         EXPECT_TRUE(IsLinkTo(t / "out/link.bin", "made.bin"));
     }},
    {"LinksInALoop",
     [](const TempFolder& t) {
         t.MakeFolder("out");
         fs::create_symlink("b", t / "out/a");
         fs::create_symlink("a", t / "out/b");
         return t / "out/a";
     },
     "", 1, "out/a:", ELOOP,
     [](const TempFolder& t, const std::string&) {
         EXPECT_EQ(Names(t / "out"), (std::vector<std::string>{"a", "b"}));
     }},
    // The device is written where it is (and refuses the bytes), not
    // replaced by a file.
    {"DevFull", [](const TempFolder&) { return std::string("/dev/full"); }, "", 1, "/dev/full",
     ENOSPC,
     [](const TempFolder&, const std::string&) {
         struct stat st;
         ASSERT_EQ(lstat("/dev/full", &st), 0);
         EXPECT_TRUE(S_ISCHR(st.st_mode));
     }},
    {"ReadOnlyFolder",
     [](const TempFolder& t) {
         t.Write("out/old.bin", "old");
         fs::permissions(t / "out", fs::perms(0555));
         return t / "out/old.bin";
     },
     "", 1, "out/", EACCES,
     [](const TempFolder& t, const std::string&) {
         EXPECT_EQ(t.Read("out/old.bin"), "old");
         EXPECT_EQ(Names(t / "out"), std::vector<std::string>{"old.bin"});
         fs::permissions(t / "out", fs::perms(0755));
     },
     true},
    {"MissingFolder", [](const TempFolder& t) { return t / "out/a/b/new.bin"; }, "", 1,
     "out/a/b:", ENOENT,
     [](const TempFolder& t, const std::string&) {
         EXPECT_FALSE(fs::exists(t / "out/a"));
         EXPECT_EQ(Names(t / "out"), std::vector<std::string>{});
     }},
    {"MissingFolderMade", [](const TempFolder& t) { return t / "out/a/b/new.bin"; },
     "--make-folders", 0, "", 0,
     [](const TempFolder& t, const std::string& image) {
         EXPECT_EQ(t.Read("out/a/b/new.bin"), image);
     }},
    {"Folder",
     [](const TempFolder& t) {
         t.MakeFolder("out/shelf");
         return t / "out/shelf";
     },
     "", 1, "out/shelf:", EISDIR,
     [](const TempFolder& t, const std::string&) {
         EXPECT_TRUE(fs::is_directory(t / "out/shelf"));
         EXPECT_EQ(Names(t / "out/shelf"), std::vector<std::string>{});
     }},
};

void PrintTo(const OutputCase& c, std::ostream* out) {
    *out << c.name;
}

class ToolOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(ToolOutput, LandsWhereThePathLeadsOrFailsWithTheReason) {
    const OutputCase& c = GetParam();
    if (c.rootSkips && geteuid() == 0) GTEST_SKIP() << "run as root: permissions do not bind";
    TempFolder temp;
    ASSERT_TRUE(temp.Write("source.table", kTableSource));
    ASSERT_TRUE(temp.MakeFolder("out"));
    ASSERT_EQ(RunTool(temp, CompileTable(temp, "", temp / "plain.bin")).exitCode, 0);
    const std::string image = temp.Read("plain.bin");
    ASSERT_FALSE(image.empty());

    const std::string output = c.prepare(temp);
    const ToolRun run = RunTool(temp, CompileTable(temp, c.options, output));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.errors;
    if (c.exitCode == 0) {
        EXPECT_EQ(run.errors, "");
    } else {
        const std::string path = c.errorPath[0] == '/' ? c.errorPath : temp / c.errorPath;
        EXPECT_NE(run.errors.find(path), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find(std::strerror(c.reason)), std::string::npos) << run.errors;
    }
    c.check(temp, image);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolOutput, testing::ValuesIn(kOutputCases),
                         [](const testing::TestParamInfo<OutputCase>& info) {
                             return std::string(info.param.name);
                         });

// A FIFO is opened and written, so a reader gets the bytes; it is not
// replaced by a file (the reader would then wait for ever: its time runs
// out first).
TEST(ToolOutputFifo, IsWrittenToItsReader) {
    TempFolder temp;
    ASSERT_TRUE(temp.Write("source.table", kTableSource));
    ASSERT_EQ(RunTool(temp, CompileTable(temp, "", temp / "plain.bin")).exitCode, 0);
    const std::string fifo = temp / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FILE* reader = popen(("timeout 30 cat " + fifo).c_str(), "r");
    ASSERT_NE(reader, nullptr);
    const ToolRun run = RunTool(temp, CompileTable(temp, "", fifo));
    std::string read;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), reader)) > 0;) read.append(buffer, n);
    EXPECT_EQ(pclose(reader), 0);
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(read, temp.Read("plain.bin"));
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Every tool fails on a missing output folder, naming it, and makes it when
// asked; a folder mode makes its output folder when that folder's parent
// exists, as "cp -r" does.
TEST(ToolOutputFolders, MissingFoldersFailUnlessTheToolIsAskedToMakeThem) {
    TempFolder temp;
    ASSERT_TRUE(temp.Write("tables/sub/a.table", kTableSource));
    ASSERT_TRUE(temp.Write("scripts/sub/a.script", "var score = 3\n"));
    ASSERT_TRUE(temp.Write("boards.texture", "size 4 4 0xFF102030\n"));
    DdsInfo info;
    info.width = info.height = 4;
    info.pixelBytes = 4;
    info.format = kD3dA8R8G8B8;
    std::string dds(kDdsHeaderBytes, '\0');
    DdsHeader::Build(info, reinterpret_cast<uint8_t*>(dds.data()));
    dds.append(64, '\x7f');
    ASSERT_TRUE(temp.Write("tile.dds", dds));

    const struct {
        const char* tool;
        std::string arguments;  // before the output
        const char* output;     // below the temporary folder
        const char* written;    // a file the run writes
    } cases[] = {
        {TABLE_COMPILER, temp / "tables/sub/a.table", "t/x/a.bin", "t/x/a.bin"},
        {TABLE_COMPILER, "--dir " + temp / "tables", "td/x/out", "td/x/out/sub/a.table"},
        {SCRIPT_COMPILER, temp / "scripts/sub/a.script", "s/x/a.bin", "s/x/a.bin"},
        {SCRIPT_COMPILER, "--dir " + temp / "scripts", "sd/x/out", "sd/x/out/sub/a.script"},
        {SHADER_PACKER, SHADER_SOURCES, "p/x/shader.x000", "p/x/shader.x000"},
        {TEXTURE_PACKER, "", "x/x/tiles.t000", "x/x/tiles.t000"},
        {TEXTURE_PAINTER, temp / "boards.texture", "y/x/boards.dds", "y/x/boards.dds"},
    };
    for (const auto& c : cases) {
        const std::string output = temp / c.output;
        // The texture packer takes its output first.
        const std::string tool = fs::path(c.tool).filename().string();
        const auto command = [&](const char* options) {
            return std::string(c.tool) + " " + options + " " +
                   (tool == "texture_packer" ? output + " " + temp / "tile.dds"
                                             : c.arguments + " " + output);
        };
        SCOPED_TRACE(command(""));
        const ToolRun refused = RunTool(temp, command(""));
        EXPECT_EQ(refused.exitCode, 1) << refused.errors;
        const std::string missing = fs::path(output).parent_path().string() + ": ";
        EXPECT_NE(refused.errors.find(missing + std::strerror(ENOENT)), std::string::npos)
            << refused.errors;
        EXPECT_NE(refused.errors.find("--make-folders"), std::string::npos) << refused.errors;
        EXPECT_FALSE(fs::exists(temp / c.output));

        const ToolRun made = RunTool(temp, command("--make-folders"));
        EXPECT_EQ(made.exitCode, 0) << made.errors;
        EXPECT_FALSE(temp.Read(c.written).empty());
        // With the output folder's parent there, a folder mode makes it and
        // the folders below it.
        if (c.arguments.rfind("--dir", 0) == 0) {
            fs::remove_all(temp / c.output);
            const ToolRun again = RunTool(temp, command(""));
            EXPECT_EQ(again.exitCode, 0) << again.errors;
            EXPECT_FALSE(temp.Read(c.written).empty());
        }
    }
}

}  // namespace

namespace {

// Pillow reads the painted DDS file back; numpy paints the same rectangles.
constexpr const char* kPaintedTexture = R"PY(
import sys
import numpy as np
from PIL import Image
image = Image.open(sys.argv[1])
want = np.zeros((24, 40, 4), np.uint8)
want[...] = (0x10, 0x20, 0x30, 0x00)
want[2:10, 0:40] = (0xB0, 0x88, 0x50, 0xFF)
want[0:24, 5:9] = (0xA0, 0x78, 0x44, 0x80)
want[23:24, 39:40] = (1, 2, 3, 4)
got = np.asarray(image.convert('RGBA'))
print(image.format, image.size[0], image.size[1], int(np.abs(got.astype(int) - want).max()))
)PY";

}  // namespace

// The painter's rectangles, later over earlier, land where Pillow reads them,
// top row first, with their alpha.
TEST(TexturePainter, PaintsRectanglesAsPillowReadsThem) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    TempFolder temp;
    ASSERT_TRUE(temp.Write("boards.texture",
                           "// boards\nsize 40 24 0x00102030\n"
                           "rect 0 2 40 10 0xFFB08850  // rail\n"
                           "rect 5 0 9 24 0x80A07844\n"
                           "rect 39 23 40 24 0x04010203\n"));
    const ToolRun run = RunTool(temp, std::string(TEXTURE_PAINTER) + " " + temp / "boards.texture" +
                                          " " + temp / "boards.dds");
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    bool ok = false;
    const std::string out = RunPython(kPaintedTexture, {temp / "boards.dds"}, &ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(out, "DDS 40 24 0\n");
}

// A source it cannot paint fails with the line and what it wants, and
// writes nothing.
TEST(TexturePainter, BadSourcesNameTheirLine) {
    const struct {
        const char* source;
        const char* error;
    } cases[] = {
        {"rect 0 0 1 1 0xFF000000\n", "001: a rect before the size line"},
        {"size 0 4 0\n", "001: size WIDTH HEIGHT ARGB"},
        {"size 2000 4 0\n", "001: size WIDTH HEIGHT ARGB"},
        {"size 4 4 0\nrect 0 0 5 1 0\n", "002: rect X0 Y0 X1 Y1 ARGB"},
        {"size 4 4 0\nrect 2 0 1 1 0\n", "002: rect X0 Y0 X1 Y1 ARGB"},
        {"size 4 4 0\nrect 0 0 1 1 red\n", "002: rect X0 Y0 X1 Y1 ARGB"},
        {"size 4 4 0\nsize 4 4 0\n", "002: a second size line"},
        {"size 4 4 0\ncircle 1 1 1 0\n", "002: a size or rect line"},
        {"// nothing\n", "no size line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        TempFolder temp;
        ASSERT_TRUE(temp.Write("bad.texture", c.source));
        const ToolRun run = RunTool(temp, std::string(TEXTURE_PAINTER) + " " +
                                              temp / "bad.texture" + " " + temp / "bad.dds");
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.errors.find(c.error), std::string::npos) << run.errors;
        EXPECT_FALSE(fs::exists(temp / "bad.dds"));
    }
}
