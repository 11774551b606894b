// The shader package written by the packer from the demo sources, read
// back, checked against damage, and bound to the shader set's links.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/render_shaders.h"
#include "render/shader_package.h"
#include "runtime/base/mspace.h"
#include "runtime/base/name_hash.h"
#include "runtime/base/thread_memory.h"
#include "shader_package_support.h"
#include "support/line_recorder.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace render;

namespace {

using render::ShaderBinding;
using render::ShaderSet;
using shaderPackage::Package;
using shaderPackage::ProgramKind;
using shaderPackage::ProgramRecord;
using shaderPackage::ShaderLink;

// Runs the shader packer as a separate process, reads packages back and binds them to a ShaderSet,
// checking what each stage accepts and refuses. Damage cases take the demo package's bytes,
// overwrite a word and read the result again; offsets measured in the loaded block serve as file
// offsets because both have the same layout. Other cases build a small package word by word. Links
// belong to the test's set but hang on a list whose head lies in the package, so each test that
// binds releases the links before the set goes.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// caller reads it or starts the packer. An existing file is replaced.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Packages come from ReadShaderPackage and go back through FreeShaderPackage, not through delete.
struct PackageDeleter {
    void operator()(Package* p) const { shaderPackage::FreeShaderPackage(p); }
};
using PackagePtr = std::unique_ptr<Package, PackageDeleter>;

// Engine paths name a drive; "C:" is the root.
PackagePtr Read(const std::string& path) {
    // A refused package gives a null pointer here, which the tests compare with nullptr.
    return PackagePtr(shaderPackage::ReadShaderPackage(("C:" + path).c_str()));
}

// Walks the list from the package's head through each link's next, so it counts links, not
// programs or variants.
int32_t BoundCount(const Package& package) {
    int32_t n = 0;
    for (const ShaderLink* l = package.Head(); l != nullptr; l = l->next) ++n;
    return n;
}

// Goes from the binding's group number to the group's name, then to its index in this package,
// which need not hold every group; a missing group has index -1.
const ProgramRecord* FindBinding(const Package& package, const ShaderBinding& b) {
    return package.FindProgram(package.FindGroup(render::kShaderGroupNames[b.group]), b.program);
}

TEST(ShaderPackage, DemoPackageHoldsEveryProgramOfTheSet) {
    PackagePtr package = Read(DEMO_SHADER_PACKAGE);
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(package->groupNames.count, std::size(render::kShaderGroupNames));
    // The list head is stored in the file as zero; binding fills it in the loaded block.
    EXPECT_EQ(package->boundHead.handle, 0u);
    for (int32_t k = 0; k < render::kShaderSetProgramCount; ++k) {
        const ShaderBinding& b = render::ShaderBindings()[k];
        SCOPED_TRACE(b.program);
        const ProgramRecord* program = FindBinding(*package, b);
        ASSERT_NE(program, nullptr);
        EXPECT_EQ(program->kind, int32_t(b.kind));
        // The two lists run in parallel: the register at index j belongs to the constant name at
        // index j.
        EXPECT_EQ(program->registers.count, program->constantNames.count);
        const int32_t slots = render::ShaderBindingVariants(b);
        // No slots means a program without variants, so its record may not list one.
        if (slots == 0) {
            EXPECT_EQ(program->variants.count, 0u);
        }
        // A package may list fewer variants than there are slots, but each number must fall inside
        // the table: with 3 slots, 0 to 2.
        for (uint32_t v = 0; v < program->variants.count; ++v)
            EXPECT_LT(program->Variant(v)->variantNumber, slots);
    }
}

TEST(ShaderPackage, RegistersFollowTheOrderOfDeclaration) {
    PackagePtr package = Read(DEMO_SHADER_PACKAGE);
    ASSERT_NE(package, nullptr);
    struct Case {
        const char* group;
        const char* program;
        const char* constant;
        int32_t reg;
    };
    // A constant starts where the one before it ends: mProj takes registers 0 to 3, so
    // coverage_transform gets 4 and mask_transform 5. The group's ending does not tell the kind of
    // program, as pixel programs lie in ".vs" groups too.
    const Case cases[] = {
        {"screen.vs", "vs_screen1", "mProj", 0},  // a matrix: four registers
        {"screen.vs", "vs_screen1", "coverage_transform", 4},
        {"screen.vs", "vs_screen1", "mask_transform", 5},
        {"screenfx.vs", "ps_screen_final", "film_grain_params", 6},
        {"screenfx.vs", "ps_screen_final", "noise", 4},  // a sampler at its stage
        {"base_ref.vs", "vs_ref", "mWorld", 15},
        {"base_ref.vs", "ps_ref", "lightmap", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.constant);
        const ProgramRecord* p = package->FindProgram(package->FindGroup(c.group), c.program);
        ASSERT_NE(p, nullptr);
        const int32_t j = p->constantNames.Find(TextRef(c.constant));
        // Find gives a negative index for an unknown name, which the cast below would turn into a
        // huge one.
        ASSERT_GE(j, 0);
        EXPECT_EQ(p->registers[uint32_t(j)], c.reg);
    }
}

// A source folder entry the packer cannot tell the kind of fails the run
// with its name (not an abort), and a package path that is one of the
// sources is refused and the source kept; neither writes a package.
TEST(ShaderPacker, UnreadableEntriesAndAPackageOverASourceFailTheRun) {
    namespace fs = std::filesystem;
    TempFolder temp;
    const std::string sources = temp / "shaders";
    fs::copy(DEMO_SHADER_SOURCES, sources, fs::copy_options::recursive);
    // Runs the packer with its error output sent to a file, which each run overwrites, and returns
    // the raw status of the shell command.
    const auto run = [&](const std::string& package) {
        const std::string command = std::string(SHADER_PACKER) + " " + sources + " " + package +
                                    " 2> " + temp / "errors.txt";
        return std::system(command.c_str());
    };
    std::error_code error;
    // The link names itself, so following it never reaches a file or a folder and asking for its
    // kind fails.
    fs::create_symlink("loop", sources + "/loop", error);
    ASSERT_FALSE(error);
    // std::system returns a wait status with the exit code in the second byte: 1 << 8 is a plain
    // exit with code 1, which a crash would not give.
    EXPECT_EQ(run(temp / "shader.x000"), 1 << 8);
    EXPECT_NE(ReadFile(temp / "errors.txt").find("loop: cannot be read"), std::string::npos)
        << ReadFile(temp / "errors.txt");
    EXPECT_FALSE(fs::exists(temp / "shader.x000"));
    // The link has to go, or the second run would fail for the first reason again.
    fs::remove(sources + "/loop");

    const std::string source = sources + "/fx.vs/ps0.glsl";
    const std::string text = ReadFile(source);
    // Without this, an empty text would make the comparison after the run prove nothing.
    ASSERT_FALSE(text.empty());
    // The output path is one of the packer's own inputs.
    EXPECT_EQ(run(source), 1 << 8);
    EXPECT_EQ(ReadFile(source), text);
}

// Directives whose numbers lie outside what they may name fail the run with
// the directive's message and write no package, however large the numbers.
TEST(ShaderPacker, DirectivesOutsideTheirRangesFailTheRun) {
    struct Case {
        const char* directives;
        const char* message;
    };
    // The large numbers are chosen for what they become when cut to 32 bits: 4294967296 turns into
    // 0, 4294967297 and -4294967295 into 1, and 4294967299 into 3, all of which would look valid.
    // The three register counts add up to 2 * 2147483647 + 2 = 2^32, which would wrap to 0.
    const Case cases[] = {
        {"#variants 3 0-3", "variant outside its count"},
        // The range is checked before its numbers are taken one by one.
        {"#variants 3 0-2147483647", "variant outside its count"},
        {"#variants 3 1,2147483647", "variant outside its count"},
        // Numbers past the 32-bit range do not wrap back into it.
        {"#variants 3 4294967296", "variant outside its count"},
        {"#variants 3 4294967297-4294967298", "variant outside its count"},
        {"#variants 3 -4294967295", "bad variant list"},
        {"#variants 4294967299 0-2", "bad variant list"},
        {"#constant vec4 a 4294967296", "constants exceed the registers"},
        {"#sampler 2D s 4294967296", "bad sampler"},
        {"#sampler 2D s -4294967296", "bad sampler"},
        // Register counts that add up to 2^32 do not wrap back to none.
        {"#constant vec4 a 2147483647\n#constant vec4 b 2147483647\n#constant vec4 c 2",
         "constants exceed the registers"},
        {"#constant vec4 a 224\n#constant float b", "constants exceed the registers"},
        // A second count would let the first list's numbers lie outside it.
        {"#variants 3 0-2\n#variants 2 0", "variants declared twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directives);
        // A new folder for each case, so no package or message from an earlier one can be found.
        TempFolder temp;
        // The rest of the source is the same plain pixel program in every case, which leaves the
        // directives as the difference between them.
        ASSERT_TRUE(
            temp.Write("shaders/g.vs/ps_one.glsl", std::string("#program pixel\n") + c.directives +
                                                       "\nvoid main() { oC0 = vec4(1.0); }\n"));
        const std::string command = std::string(SHADER_PACKER) + " " + temp / "shaders" + " " +
                                    temp / "shader.x000" + " 2> " + temp / "errors.txt";
        EXPECT_EQ(std::system(command.c_str()), 1 << 8);
        const std::string errors = ReadFile(temp / "errors.txt");
        // The message is checked as well as the status, since a run that failed for another reason
        // would also exit with 1.
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        EXPECT_FALSE(std::filesystem::exists(temp / "shader.x000"));
    }
}

// The shader code carries the text up to its first zero byte: a source or
// an included file holding one fails the run instead of being cut short.
TEST(ShaderPacker, ZeroBytesFailTheRun) {
    // Built by count, because a string made from a literal would end before the zero.
    const std::string zero(1, '\0');
    struct Case {
        std::string source;
        std::string include;
        const char* message;
    };
    const Case cases[] = {
        {"void main() {" + zero + " oC0 = vec4(1.0); }\n", "", "(2): zero byte in the source"},
        {"#include \"z.glsl\"\nvoid main() { oC0 = vec4(1.0); }\n", "// z" + zero,
         "(2): zero byte in the included file"},
    };
    for (const Case& c : cases) {
        TempFolder temp;
        ASSERT_TRUE(temp.Write("shaders/g.vs/ps_one.glsl", "#program pixel\n" + c.source));
        // Written for both cases; in the first it is empty and no source includes it.
        ASSERT_TRUE(temp.Write("shaders/include/z.glsl", c.include));
        const std::string command = std::string(SHADER_PACKER) + " " + temp / "shaders" + " " +
                                    temp / "shader.x000" + " 2> " + temp / "errors.txt";
        EXPECT_EQ(std::system(command.c_str()), 1 << 8);
        const std::string errors = ReadFile(temp / "errors.txt");
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        EXPECT_FALSE(std::filesystem::exists(temp / "shader.x000"));
    }
}

TEST(ShaderPackage, DamagedFilesAreRefused) {
    const std::string bytes = ReadFile(DEMO_SHADER_PACKAGE);
    ASSERT_GT(bytes.size(), 1000u);
    TempFolder temp;
    const std::string path = temp / "shader.x000";
    // Writes the bytes over the same file and reads them through the normal path, so the reader's
    // own size checks take part.
    auto refused = [&](const std::string& damaged) {
        WriteFile(path, damaged);
        return Read(path) == nullptr;
    };
    // The untouched bytes must pass, or the refusals below would say nothing about the damage.
    EXPECT_FALSE(refused(bytes));
    EXPECT_EQ(Read(temp / "missing.x000"), nullptr);
    // The cuts fall before the first byte, inside the size word, one byte short of the 36-byte
    // root, in the middle and one byte short of the end.
    for (size_t cut : {size_t(0), size_t(3), size_t(35), bytes.size() / 2, bytes.size() - 1})
        EXPECT_TRUE(refused(bytes.substr(0, cut))) << cut;
    // Four more bytes keep the length a multiple of four, so it is the stored size that no longer
    // fits.
    EXPECT_TRUE(refused(bytes + std::string(4, '\0')));
    // Works on a fresh copy of the bytes, so damage does not add up from one case to the next.
    auto withWord = [&](size_t at, uint32_t value) {
        std::string b = bytes;
        memcpy(&b[at], &value, 4);
        return b;
    };
    const uint32_t size = uint32_t(bytes.size());
    EXPECT_TRUE(refused(withWord(0, size - 4)));
    EXPECT_TRUE(refused(withWord(0, size + 4)));
    // Counts and offsets of the root and of the first group.
    for (size_t at : {4, 8, 12, 16, 20, 36 + 0}) {
        // The value is a multiple of four and positive as a signed number, so it is refused for
        // its size and not for its alignment or sign.
        EXPECT_TRUE(refused(withWord(at, 0x7FFFFFF0u))) << at;
    }

    // Offsets inside a program record, and a negative variant number.
    PackagePtr package = Read(DEMO_SHADER_PACKAGE);
    ASSERT_NE(package, nullptr);
    const ProgramRecord* tmask = package->FindProgram(package->FindGroup("screen.vs"), "ps_tmask");
    ASSERT_NE(tmask, nullptr);
    // The distance from the block's start is also the record's offset in the file.
    const size_t record = size_t(reinterpret_cast<const uint8_t*>(tmask) -
                                 reinterpret_cast<const uint8_t*>(package.get()));
    for (size_t field : {16, 20, 24, 28, 32, 36, 40, 48})
        EXPECT_TRUE(refused(withWord(record + field, 0x7FFFFF00u))) << field;
    const size_t variant = size_t(reinterpret_cast<const uint8_t*>(tmask->Variant(1)) -
                                  reinterpret_cast<const uint8_t*>(package.get()));
    // The variant number lies 12 bytes into the record; this value is -1 when read as signed.
    EXPECT_TRUE(refused(withWord(variant + 12, 0xFFFFFFFFu)));
    // A code stream whose comment runs past the end of the block.
    const size_t code = size_t(reinterpret_cast<const uint8_t*>(tmask->Code()) -
                               reinterpret_cast<const uint8_t*>(package.get()));
    // The low half, 0xFFFE, marks a comment and the bits above it give its length, here 0x7FFF =
    // 32767 words.
    EXPECT_TRUE(refused(withWord(code + 4, 0x7FFFFFFEu)));
    // A constant's register is -1 or one of the device's registers: others
    // would have the uploads write outside the constant arrays.
    ASSERT_GT(tmask->registers.count, 0u);
    const size_t reg = size_t(reinterpret_cast<const uint8_t*>(&tmask->registers[0]) -
                              reinterpret_cast<const uint8_t*>(package.get()));
    // 256 is the first number past the last register and -2 the first below the "no register"
    // mark; the loop after this one accepts the values just inside, 255 and -1.
    for (const int32_t r : {-2, -4, INT32_MIN, 256, INT32_MAX}) {
        EXPECT_TRUE(refused(withWord(reg, uint32_t(r)))) << r;
    }
    for (const int32_t r : {-1, 0, 255}) EXPECT_FALSE(refused(withWord(reg, uint32_t(r)))) << r;
}

// A package that cannot be used is said once, as what it is: missing,
// unreadable, or damaged with what is wrong and where.
TEST(ShaderPackage, APackageThatCannotBeUsedIsSaidOnceAsWhatItIs) {
    const std::string bytes = ReadFile(DEMO_SHADER_PACKAGE);
    PackagePtr package = Read(DEMO_SHADER_PACKAGE);
    ASSERT_NE(package, nullptr);
    const ProgramRecord* tmask = package->FindProgram(package->FindGroup("screen.vs"), "ps_tmask");
    ASSERT_NE(tmask, nullptr);
    const size_t reg = size_t(reinterpret_cast<const uint8_t*>(&tmask->registers[0]) -
                              reinterpret_cast<const uint8_t*>(package.get()));
    const size_t code = size_t(reinterpret_cast<const uint8_t*>(tmask->Code()) -
                               reinterpret_cast<const uint8_t*>(package.get()));
    auto withWord = [&](size_t at, uint32_t value) {
        std::string b = bytes;
        memcpy(&b[at], &value, 4);
        return b;
    };
    TempFolder temp;
    // A folder where a file is expected: the path exists but cannot be read as a package.
    ASSERT_TRUE(temp.MakeFolder("folder.x000"));
    const std::string file = "C:" + (temp / "shader.x000");
    // The "cut" case drops a whole word, so the file is still longer than its header and gets as
    // far as the size check. The "register" and "code" cases keep the size right and are found
    // inside the records, so their lines name the group and program.
    const struct {
        const char* name;
        std::string bytes;  // written to shader.x000, unless the case names a folder
        const char* path;   // in temp
        std::string line;   // after the path
        bool error;
    } cases[] = {
        {"missing", "", "none.x000", "", false},
        {"folder", "", "folder.x000", ": Access is denied.", true},
        {"header", bytes.substr(0, 3), "shader.x000", ": shorter than its header", true},
        {"cut", bytes.substr(0, bytes.size() - 4), "shader.x000",
         ": size word is not the file's size", true},
        {"register", withWord(reg, 4096), "shader.x000",
         ": constant register outside the device's registers in screen.vs/ps_tmask", true},
        {"code", withWord(code + 4, 0x7FFFFFFEu), "shader.x000",
         ": code stream outside the package in screen.vs/ps_tmask", true},
    };
    test_support::LogRecorder log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases without bytes write nothing: the missing file must stay missing, and the folder
        // cannot be written as a file.
        if (!c.bytes.empty()) WriteFile(temp / c.path, c.bytes);
        // Cleared for each case, so the count of one below speaks for this read alone.
        log.lines.clear();
        EXPECT_EQ(Read(temp / c.path), nullptr);
        ASSERT_EQ(log.lines.size(), 1u);
        const std::string path = "C:" + (temp / c.path);
        std::string expected;
        // Wrapped in std::string to compare the text; two char pointers would compare addresses.
        if (std::string(c.name) == "missing")
            expected = "shader package missing: " + path;
        else if (std::string(c.name) == "folder")
            expected = "shader package: cannot read " + path + c.line;
        else
            expected = "shader package: damaged package: " + path + c.line;
        EXPECT_EQ(log.lines[0].text, expected);
        // A missing package is logged without the error flag, while one that exists but cannot be
        // used carries it.
        EXPECT_EQ((log.lines[0].flags & kLogError) != 0, c.error);
    }
}

TEST(ShaderPackage, EveryDamagedHeaderWordIsRefusedOrSafeToBind) {
    std::string bytes = ReadFile(DEMO_SHADER_PACKAGE);
    const uint32_t size = uint32_t(bytes.size());
    // The sweep stops at 2048 bytes, or at the end of a shorter package.
    const size_t end = std::min<size_t>(bytes.size(), 2048);
    // Starts after the size word, which is left intact.
    for (size_t at = 4; at + 4 <= end; at += 4) {
        // A large positive value, -4 as a signed offset, and a small one that can pass as a count
        // or point at the very next word.
        for (uint32_t value : {0x7FFFFFF0u, 0xFFFFFFFCu, 4u}) {
            uint32_t saved;
            memcpy(&saved, &bytes[at], 4);
            memcpy(&bytes[at], &value, 4);
            auto* block = reinterpret_cast<Package*>(bytes.data());
            // Some damage still gives a package that passes the check. Then binding and releasing
            // have to run through without a crash; there is no expectation on what gets bound.
            if (shaderPackage::CheckShaderPackage(block, size)) {
                // The damaged word may be the list head itself, and binding must start from an
                // empty list.
                block->boundHead.handle = 0;
                ShaderSet set;
                render::BindLinks(block, nullptr, &set);
                // The links have to leave the list before the set is destroyed at the end of this
                // block.
                block->ReleaseLinks();
            }
            // Puts the word back, so that each trial has a single damaged word.
            memcpy(&bytes[at], &saved, 4);
        }
    }
}

// A package whose one group lists one program record `listings` times, and
// that program one variant record as often; every record declares
// `constants` constants. The records and name lists are shared, so the block
// stays small whatever the counts.
std::vector<uint32_t> SharedRecordPackage(uint32_t listings, uint32_t constants) {
    std::vector<uint32_t> w;
    // Adds zeroed words and returns the index of the first. Indexes are used instead of pointers
    // because growing the vector can move its storage.
    const auto alloc = [&](size_t words) {
        w.resize(w.size() + words);
        return w.size() - words;
    };
    // An offset counts bytes from its own field, not from the start of the block: field 2 pointing
    // at word 9 stores (9 - 2) * 4 = 28. A target that lies earlier gives a negative offset, kept
    // in two's complement.
    const auto rel = [&](size_t field, size_t target) {
        w[field] = uint32_t((int64_t(target) - int64_t(field)) * 4);
    };
    const size_t header = alloc(sizeof(Package) / 4);
    // Two words for the entry, length and offset, and the third for the hash, which is why the
    // hash offset below points at groupName + 2.
    const size_t groupName = alloc(3);  // an empty name and its hash
    const size_t group = alloc(sizeof(shaderPackage::GroupRecord) / 4);
    // Empty names, their hashes and the registers all lie in one zeroed run.
    const size_t zeros = alloc(2 * std::max(listings, constants));
    const size_t programs = alloc(listings);
    const size_t program = alloc(sizeof(ProgramRecord) / 4);
    const size_t variants = alloc(listings);
    const size_t variant = alloc(sizeof(ProgramRecord) / 4);
    const size_t code = alloc(2);
    // The shortest code stream: a version word followed directly by the end word.
    w[code] = 0xFFFE0300u;
    w[code + 1] = 0x0000FFFFu;
    w[header + 1] = 1;
    rel(header + 2, groupName);
    rel(header + 3, groupName + 2);
    w[header + 4] = 1;
    rel(header + 5, group);
    w[group] = listings;
    rel(group + 1, zeros);
    rel(group + 2, zeros);
    w[group + 3] = listings;
    rel(group + 4, programs);
    // Every entry of both lists points at the same record. With 64 listings a plain walk would
    // visit the variant 64 * 64 = 4096 times.
    for (uint32_t k = 0; k < listings; ++k) {
        rel(programs + k, program);
        rel(variants + k, variant);
    }
    // Both records share the code, the names and the registers; the variant's own variant count
    // stays zero, so the nesting ends there.
    for (const size_t record : {program, variant}) {
        if (record == program) {
            w[record + 4] = listings;
            rel(record + 5, variants);
        }
        w[record + 6] = constants;
        rel(record + 7, zeros);
        w[record + 8] = constants;
        rel(record + 9, zeros);
        rel(record + 10, zeros);
        rel(record + 12, code);
    }
    // The size in bytes goes in last, once nothing more is added.
    w[header] = uint32_t(w.size() * 4);
    return w;
}

TEST(ShaderPackage, RecordsListedOverAndOverAreRefused) {
    // Read whole, each listing would be checked (and bound) again: the work
    // would grow with the product of the counts, not with the file. Listed
    // once, the records are the package's own.
    const struct {
        uint32_t listings, constants;
        // The single listing is built by the same function and accepted, which shows that the
        // repetition is what gets the other two refused.
        bool accepted;
    } cases[] = {{64, 0, false}, {64, 64, false}, {1, 0, true}};
    for (const auto& c : cases) {
        std::vector<uint32_t> words = SharedRecordPackage(c.listings, c.constants);
        // The first word is the size in bytes, so the check is given the block's true length.
        EXPECT_EQ(shaderPackage::CheckShaderPackage(words.data(), words[0]), c.accepted)
            << c.listings << " listings, " << c.constants << " constants";
    }
}

// What lies on the root's list head word (bytes 32 to 35) of a small package
// of two groups: "screen.vs", empty, and "base_ref.vs" with the one program
// "ps_clip_fragment".
enum class OnHead { Nothing, GroupRecord, ProgramList };

// Starts with the eight words before the head, so whatever is allocated next lands on word 8,
// bytes 32 to 35. The three layouts differ in what that is and in the order of the group records
// and the program list; the content is otherwise the same.
std::vector<uint32_t> HeadWordPackage(OnHead onHead) {
    std::vector<uint32_t> w(sizeof(Package) / 4 - 1);  // the root up to its head word
    const auto alloc = [&](size_t words) {
        w.resize(w.size() + words);
        return w.size() - words;
    };
    const auto rel = [&](size_t field, size_t target) {
        w[field] = uint32_t((int64_t(target) - int64_t(field)) * 4);
    };
    const auto text = [&](const char* s) {
        const size_t n = strlen(s);
        // Rounded up to whole words with zeros behind: "screen.vs" has 9 characters and takes 3
        // words. A name of 16 takes exactly 4 and has no zero after it, so readers must go by the
        // stored length.
        const size_t at = alloc((n + 3) / 4);
        memcpy(&w[at], s, n);
        return at;
    };
    size_t groups = 0, programs = 0;
    if (onHead == OnHead::GroupRecord) {
        // Ten words hold the two group records of five words each.
        groups = alloc(10);
        programs = alloc(1);
    } else if (onHead == OnHead::ProgramList) {
        programs = alloc(1);
        groups = alloc(10);
    } else {
        alloc(1);
        groups = alloc(10);
        programs = alloc(1);
    }
    const char* const groupNames[] = {"screen.vs", "base_ref.vs"};
    const size_t groupEntries = alloc(4), groupHashes = alloc(2);
    for (size_t g = 0; g < 2; ++g) {
        const char* name = groupNames[g];
        w[groupEntries + 2 * g] = uint32_t(strlen(name));
        // The text is allocated before rel runs, so the vector has already grown when the offset
        // is written through its index.
        rel(groupEntries + 2 * g + 1, text(name));
        // The hash must come from the same function the package's lookups use, or the name would
        // not be found.
        w[groupHashes + g] = NameHash(name, int32_t(strlen(name)));
    }
    const char* const program = "ps_clip_fragment";
    const size_t programEntry = alloc(2), programHash = alloc(1);
    w[programEntry] = uint32_t(strlen(program));
    rel(programEntry + 1, text(program));
    w[programHash] = NameHash(program, int32_t(strlen(program)));
    const size_t record = alloc(sizeof(ProgramRecord) / 4);
    const size_t code = alloc(2);
    w[code] = 0xFFFF0300u;
    w[code + 1] = 0x0000FFFFu;
    w[record] = 1;
    rel(record + 12, code);
    rel(programs, record);
    // The second group's record. The first stays all zero, which makes "screen.vs" a group with no
    // programs.
    const size_t base = groups + sizeof(shaderPackage::GroupRecord) / 4;
    w[base] = 1;
    rel(base + 1, programEntry);
    rel(base + 2, programHash);
    w[base + 3] = 1;
    rel(base + 4, programs);
    w[1] = 2;
    rel(2, groupEntries);
    rel(3, groupHashes);
    w[4] = 2;
    rel(5, groups);
    w[0] = uint32_t(w.size() * 4);
    return w;
}

TEST(ShaderPackage, RecordsOnTheListHeadWordAreRefused) {
    // Binding writes the list head: a name count or a program list placed
    // there would change under the lookups that follow (a count of millions
    // of names, a program at offset 0).
    std::vector<uint32_t> apart = HeadWordPackage(OnHead::Nothing);
    // The layout with the head word kept free must pass, so that the refusals further down come
    // from the overlap alone.
    ASSERT_TRUE(shaderPackage::CheckShaderPackage(apart.data(), apart[0]));
    auto* package = reinterpret_cast<Package*>(apart.data());
    ShaderSet set;
    render::BindLinks(package, nullptr, &set);
    // The link is found through the second group, so the hand-made names, hashes and offsets work
    // for lookups as well as for the check.
    EXPECT_TRUE(package->IsBound(&set.ps_clip_fragment));
    EXPECT_EQ(package->Head(), &set.ps_clip_fragment);
    package->ReleaseLinks();

    for (const OnHead onHead : {OnHead::GroupRecord, OnHead::ProgramList}) {
        const std::vector<uint32_t> words = HeadWordPackage(onHead);
        EXPECT_FALSE(shaderPackage::CheckShaderPackage(words.data(), words[0])) << int(onHead);
    }
}

TEST(ShaderPackage, AVariantOutsideItsTableIsSkipped) {
    const std::string bytes = ReadFile(DEMO_SHADER_PACKAGE);
    TempFolder temp;
    PackagePtr original = Read(DEMO_SHADER_PACKAGE);
    ASSERT_NE(original, nullptr);
    const ProgramRecord* tmask =
        original->FindProgram(original->FindGroup("screen.vs"), "ps_tmask");
    ASSERT_EQ(tmask->variants.count, 3u);
    // Variant(2) is the third record listed; its number is a separate field, the one overwritten
    // below.
    const size_t variant = size_t(reinterpret_cast<const uint8_t*>(tmask->Variant(2)) -
                                  reinterpret_cast<const uint8_t*>(original.get()));
    std::string damaged = bytes;
    // The table has 3 slots, so 7 lies outside it. It is not negative, so the reader accepts it
    // and the binding has to skip it.
    const uint32_t outside = 7;
    memcpy(&damaged[variant + 12], &outside, 4);
    WriteFile(temp / "shader.x000", damaged);
    PackagePtr package = Read(temp / "shader.x000");
    ASSERT_NE(package, nullptr);
    ShaderSet set;
    render::BindLinks(package.get(), nullptr, &set);
    ASSERT_EQ(set.ps_tmask.variantCount, render::kTmaskVariants);
    // Slots 0 and 1 have clones of their own. Slot 2 lost its record and points back at the link,
    // so a lookup there still gets a usable link and not null.
    EXPECT_NE(set.ps_tmask.variants[0], &set.ps_tmask);
    EXPECT_NE(set.ps_tmask.variants[1], &set.ps_tmask);
    EXPECT_EQ(set.ps_tmask.variants[2], &set.ps_tmask);
    package->ReleaseLinks();
}

TEST(ShaderLinks, BindingWithoutADeviceResolvesEveryLink) {
    PackagePtr package = Read(DEMO_SHADER_PACKAGE);
    ASSERT_NE(package, nullptr);
    ShaderSet set;
    // With a null device the names, registers and variant tables are still resolved, which is what
    // the rest of the test looks at.
    render::BindShaderPackage(nullptr, package.get(), &set);
    EXPECT_EQ(BoundCount(*package), render::kShaderSetLinkCount);
    // The last bound is the head.
    EXPECT_EQ(package->Head(), &set.vs_football);

    // Holds a reference, since the links under test are the set's own objects on the package's
    // list.
    struct Count {
        const ShaderLink& link;
        int32_t constants;
    };
    const Count counts[] = {
        {set.vs_screen1, 6},
        {set.ps_screen1_effect, 7},
        {set.ps_video_uyvy, 8},
        {set.vs_vmask, 3},
        {set.ps_tmask, 0},
        {set.psGauss5x5, 2},
        {set.ps_screen_final, 7},
        {set.ps_radial_blur, 3},
        {set.ps_water, 13},
        {set.fx0, 5},
        {set.sky, 9},
        {set.ps_p_i1, 13},
        {set.vs_particle, 13},
        {set.vs_refract, 8},
        {set.vs_ref, 25},
        {set.ps_ref, 25},
        {set.vs_ref_particle, 26},
        {set.vs_merge_shadow, 5},
        {set.ps_merge_shadow_split3, 1},
        {set.vs_occlusion, 4},
        {set.ps_football, 11},
        {set.mask, 0},
    };
    for (const Count& c : counts) EXPECT_EQ(c.link.constantCount, c.constants);
    // Index 25 is the last of 26 constants and 7 the last of 8 below, so a constant added or
    // dropped earlier in either list would show here.
    EXPECT_STREQ(set.vs_ref_particle.constants[25].name, "mOffset");
    EXPECT_STREQ(set.ps_video_uyvy.constants[7].name, "video_sampler_d");
    EXPECT_EQ(set.ps_tmask.variantCount, render::kTmaskVariants);
    EXPECT_EQ(set.ps_ref.variantCount, 11520);
    EXPECT_EQ(set.ps_merge_shadow_split3.variantCount, 256);

    // A vertex-only link: vertex registers, no pixel registers.
    EXPECT_EQ(set.vs_screen1.constants[render_shaders::kScreenProj].vertexRegister, 0);
    // -1 stands for no register of that kind.
    EXPECT_EQ(set.vs_screen1.constants[render_shaders::kScreenProj].pixelRegister, -1);
    EXPECT_EQ(set.vs_screen1.constants[render_shaders::kCoverageId].vertexRegister, -1);
    // A pair keeps both kinds.
    EXPECT_EQ(set.sky.constants[render_shaders::kFnViewProj].vertexRegister, 0);
    EXPECT_EQ(set.sky.constants[render_shaders::kSkyFogColor].pixelRegister, 0);
    // Variants that share a register leave it on the link; the clones keep theirs.
    const auto& finalGamma = set.ps_screen_final.constants[render_shaders::kGamma0];
    EXPECT_EQ(finalGamma.pixelRegister, 2);
    for (int32_t k = 0; k < set.ps_screen_final.variantCount; ++k)
        EXPECT_EQ(set.ps_screen_final.variants[k]->constants[render_shaders::kGamma0].pixelRegister,
                  2);
    // ps_ref's slots beyond what the package lists are the link itself.
    EXPECT_NE(set.ps_ref.variants[0], &set.ps_ref);
    // 11519 is the last of the 11520 slots.
    EXPECT_EQ(set.ps_ref.variants[11519], &set.ps_ref);

    // Bound already: a second entry changes nothing.
    ShaderLink* const head = package->Head();
    // The head and the count both stay, so no link is put on the list a second time; that would
    // make its next pointer close a loop.
    render::BindShaderPackage(nullptr, package.get(), &set);
    EXPECT_EQ(package->Head(), head);
    EXPECT_EQ(BoundCount(*package), render::kShaderSetLinkCount);

    package->ReleaseLinks();
    EXPECT_EQ(package->Head(), nullptr);
    EXPECT_EQ(set.vs_football.next, nullptr);
    // Releasing also drops the variant tables and sets the counts to zero, not just the list.
    EXPECT_EQ(set.ps_ref.variantCount, 0);
    EXPECT_EQ(set.ps_ref.variants, nullptr);
    // Released: the next restore binds everything again.
    render::BindShaderPackage(nullptr, package.get(), &set);
    EXPECT_EQ(BoundCount(*package), render::kShaderSetLinkCount);
    package->ReleaseLinks();
}

TEST(ShaderLinks, AMissingGroupAndMissingVariantsLeaveTheirSlotsEmpty) {
    TempFolder temp;
    // The edit works on the copied sources before the packer runs, so the demo sources stay as
    // they are.
    const std::string path = PackAltered(temp, [](const std::string& sources) {
        std::filesystem::remove_all(sources + "/football.vs");
        // ps_tmask with variants 0 and 2 of 3 only.
        const std::string file = sources + "/screen.vs/ps_tmask.glsl";
        std::string text = ReadFile(file);
        const size_t at = text.find("#variants 3 0-2");
        // The replacement relies on this exact text in the demo source; the 15 below is its
        // length.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, 15, "#variants 3 0,2");
        WriteFile(file, text);
    });
    PackagePtr package = Read(path);
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(package->FindGroup("football.vs"), -1);
    ShaderSet set;
    render::BindLinks(package.get(), nullptr, &set);
    // The removed group held two links, ps_football and vs_football; the others are still bound.
    EXPECT_EQ(BoundCount(*package), render::kShaderSetLinkCount - 2);
    EXPECT_EQ(set.ps_football.constantCount, 0);
    EXPECT_EQ(set.vs_football.variantCount, 0);
    EXPECT_FALSE(package->IsBound(&set.ps_football));
    // Asking directly with the missing group's index -1 gives -1 as well.
    EXPECT_EQ(package->BindProgramVariants(nullptr, &set.vs_football, 4, -1, "vs_football",
                                           ProgramKind::Vertex),
              -1);
    // The table keeps the full 3 slots though two variants are listed, so variant numbers still
    // index it directly; slot 1 falls back to the link.
    ASSERT_EQ(set.ps_tmask.variantCount, 3);
    EXPECT_NE(set.ps_tmask.variants[0], &set.ps_tmask);
    EXPECT_EQ(set.ps_tmask.variants[1], &set.ps_tmask);
    EXPECT_NE(set.ps_tmask.variants[2], &set.ps_tmask);
    package->ReleaseLinks();
}

// Two variants that put a constant in different registers leave the link's
// register at -1; a register they share stays.
TEST(ShaderLinks, MergeVariantRegistersKeepsOnlySharedRegisters) {
    ShaderLink link;
    // Declared before the clones are made, so that they start with the same constants.
    link.Declare(0, "shared");
    link.Declare(1, "differs");
    link.Declare(2, "unused");
    constexpr int32_t kSlots = 4;
    // One block holds the 4 slot pointers and, right behind them, the 2 clones. The test never
    // frees it: ReleaseAll at the end does, so it has to come from the heap.
    void* block = MspaceAlloc(CurrentHeap(), sizeof(ShaderLink*) * kSlots + sizeof(ShaderLink) * 2);
    ASSERT_NE(block, nullptr);
    link.variants = static_cast<ShaderLink**>(block);
    link.variantCount = kSlots;
    auto* clones = reinterpret_cast<ShaderLink*>(static_cast<ShaderLink**>(block) + kSlots);
    ShaderLink* v0 = new (&clones[0]) ShaderLink(link);
    ShaderLink* v3 = new (&clones[1]) ShaderLink(link);
    // Each slot starts as the link itself; then 0 and 3 get clones, leaving 1 and 2 as slots
    // without a variant.
    for (int32_t k = 0; k < kSlots; ++k) link.variants[k] = &link;
    link.variants[0] = v0;
    link.variants[3] = v3;
    // Constant 0 has pixel register 5 in both clones. Constant 1 has 2 in one and 7 in the other,
    // and a vertex register in the first only. Constant 2 gets none.
    v0->constants[0].pixelRegister = 5;
    v3->constants[0].pixelRegister = 5;
    v0->constants[1].pixelRegister = 2;
    v3->constants[1].pixelRegister = 7;
    v0->constants[1].vertexRegister = 1;
    EXPECT_EQ(ShaderLink::MergeVariantRegisters(&link), 3);
    EXPECT_EQ(link.constants[0].pixelRegister, 5);
    EXPECT_EQ(link.constants[1].pixelRegister, -1);
    // The other clone has no vertex register here. That does not count as a difference, so the 1
    // is kept.
    EXPECT_EQ(link.constants[1].vertexRegister, 1);
    EXPECT_EQ(link.constants[2].pixelRegister, -1);
    // Merging writes to the link; the clones keep their own registers.
    EXPECT_EQ(v3->constants[1].pixelRegister, 7);
    EXPECT_EQ(link.Variant(1), &link);
    EXPECT_EQ(link.Variant(3), v3);
    // A number past the table gives the link too, as the empty slot 1 does.
    EXPECT_EQ(link.Variant(4), &link);
    ShaderLink::ReleaseAll(&link);
    EXPECT_EQ(link.variants, nullptr);
    EXPECT_EQ(link.variantCount, 0);
}

TEST(ShaderLinks, VariantKeysCountAndIndex) {
    EXPECT_EQ(shaderPackage::ReferencePixelVariantCount(), 11520);
    EXPECT_EQ(shaderPackage::ShadowMergeVariantCount(), 256);
    shaderPackage::VariantKey key = shaderPackage::ShadowMergeKey();
    key.value[0] = 1;
    key.value[6] = 3;
    // Each position of a key has a weight and the index is the weighted sum: 1 * 1 + 3 * 64 = 193,
    // inside the 256 variants.
    EXPECT_EQ(key.Index(), 1 + 64 * 3);
    shaderPackage::VariantKey ref = shaderPackage::ReferencePixelKey();
    ref.value[3] = 2;
    ref.value[4] = 1;
    ref.value[8] = 1;
    // Positions 3, 4 and 8 weigh 8, 24 and 1440, so the index is 16 + 24 + 1440 = 1480. Changing
    // the range or order of a position would shift the index of variants already packed.
    EXPECT_EQ(ref.Index(), 8 * 2 + 24 * 1 + 1440);
}

}  // namespace
