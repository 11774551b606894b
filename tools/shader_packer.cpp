// shader_packer: builds the shader package ("shader.x000") from GLSL
// sources, one file per program, in one folder per source group:
//
//     shader_packer [--make-folders] <source folder> <package file>
//
// A missing folder of the package file fails the run unless --make-folders.
// The lines for the packer in each program file are described in
// shader_sources.h; "#include" takes its files from the source folder's
// "include" folder, which is no group.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "shader_sources.h"
#include "tool_files.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSourceExtension = ".glsl";
constexpr const char* kIncludeOnlyFolder = "include";

bool Fail(const fs::path& file, int line, const std::string& why) {
    fprintf(stderr, "%s(%d): %s\n", file.string().c_str(), line, why.c_str());
    return false;
}

bool ParseProgram(const fs::path& root, const fs::path& file, tools::ShaderProgram* program) {
    std::string text;
    if (!tools::ReadFile(file, &text)) return Fail(file, 0, "cannot be read");
    const auto readInclude = [&root](const std::string& name, std::string* included) {
        return tools::ReadFile(root / kIncludeOnlyFolder / name, included);
    };
    tools::ShaderSourceError error;
    if (!tools::ParseShaderProgram(text, readInclude, program, &error))
        return Fail(file, error.line, error.why);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool makeFolders = tools::TakeMakeFoldersOption(&argc, argv);
    if (argc != 3) {
        fprintf(stderr, "usage: shader_packer [%s] <source folder> <package file>\n",
                tools::kMakeFoldersOption);
        return 2;
    }
    const fs::path root = argv[1];
    std::error_code error;
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(root, error)) {
        // An entry whose kind cannot be told (a link that loops, a folder
        // not open to this user) may be a group: the package would lack it.
        std::error_code kind;
        const bool folder = entry.is_directory(kind);
        if (kind) {
            fprintf(stderr, "%s: cannot be read\n", entry.path().string().c_str());
            return 1;
        }
        if (folder && entry.path().filename() != kIncludeOnlyFolder)
            folders.push_back(entry.path());
    }
    if (error) {
        fprintf(stderr, "%s: cannot be listed\n", argv[1]);
        return 1;
    }
    std::sort(folders.begin(), folders.end());
    std::vector<tools::ShaderGroup> groups;
    for (const fs::path& folder : folders) {
        tools::ShaderGroup group;
        group.name = folder.filename().string();
        std::vector<fs::path> files;
        std::error_code listError;
        for (const auto& entry : fs::directory_iterator(folder, listError))
            if (entry.path().extension() == kSourceExtension) files.push_back(entry.path());
        if (listError) {
            fprintf(stderr, "%s: cannot be listed\n", folder.string().c_str());
            return 1;
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            if (tools::SameFile(file, argv[2])) {
                fprintf(stderr, "%s: the package would replace this source\n",
                        file.string().c_str());
                return 1;
            }
            tools::ShaderProgram program;
            program.name = file.stem().string();
            if (!ParseProgram(root, file, &program)) return 1;
            group.programs.push_back(std::move(program));
        }
        groups.push_back(std::move(group));
    }
    std::vector<uint8_t> bytes;
    std::string tooLong;
    if (!tools::WriteShaderPackage(groups, &bytes, &tooLong)) {
        fprintf(stderr, "%s: source too long\n", tooLong.c_str());
        return 1;
    }
    std::string writeError;
    if (!tools::WriteFile(argv[2], bytes.data(), bytes.size(), &writeError, makeFolders)) {
        fprintf(stderr, "%s: cannot be written: %s\n", argv[2], writeError.c_str());
        return 1;
    }
    return 0;
}
