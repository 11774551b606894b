// Compiles a ".script" source into the script image file the engine loads.
//
//   script_compiler [-DNAME[=VALUE]]... SOURCE.script OUTPUT
//
// -D names are given to the preprocessor (a name without a value counts as
// set, "0" and the empty value as not set). Compiler messages are printed
// as "file line: message" and fail the run; nothing is written then. The
// image is checked by the loader's own validation before it replaces the
// old file.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/mspace.h"
#include "script/module_compile.h"
#include "script/program_builder.h"
#include "script/script_image.h"
#include "script/script_preprocessor.h"

namespace fs = std::filesystem;

namespace {

bool ReadFile(const fs::path& path, std::string* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Writes beside the target and renames over it, so a failed run never
// leaves a cut file behind.
bool WriteFile(const fs::path& path, const void* bytes, size_t n) {
    std::error_code error;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
    fs::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(static_cast<const char*>(bytes), std::streamsize(n));
        out.close();
        if (!out) {
            fs::remove(temporary, error);
            return false;
        }
    }
    fs::rename(temporary, path, error);
    if (error) fs::remove(temporary, error);
    return !error;
}

// The path as the engine spells it in data: backslashes.
std::string EnginePath(const std::string& path) {
    std::string out = path;
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

int Usage() {
    std::fprintf(stderr, "usage: script_compiler [-DNAME[=VALUE]]... SOURCE.script OUTPUT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> names;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("-D", 0) == 0 && argument.size() > 2) {
            const size_t equals = argument.find('=');
            if (equals == std::string::npos) {
                names.emplace_back(argument.substr(2), "1");
            } else {
                names.emplace_back(argument.substr(2, equals - 2), argument.substr(equals + 1));
            }
        } else {
            files.push_back(argument);
        }
    }
    if (files.size() != 2) return Usage();
    std::string source;
    if (!ReadFile(files[0], &source)) {
        std::fprintf(stderr, "%s: cannot read\n", files[0].c_str());
        return 1;
    }
    ScriptPreprocessor pre(TextRef(source.data(), int32_t(source.size())));
    for (const auto& [name, value] : names) {
        pre.Define(String(name.data(), int32_t(name.size())),
                   String(value.data(), int32_t(value.size())));
    }
    pre.Preprocess();
    const String text = pre.OutputText();

    ProgramBuilder builder;
    if (!CompileModule(builder, text.View())) {
        for (const String& message : builder.messages) {
            std::fprintf(stderr, "%s %.*s\n", files[0].c_str(), int(message.Length()),
                         message.Data());
        }
        return 1;
    }
    const std::string path = EnginePath(files[0]);
    uint32_t size = 0;
    void* image = WriteModuleImage(builder, TextRef(path.data(), int32_t(path.size())), &size);
    if (image == nullptr) {
        std::fprintf(stderr, "%s: out of memory writing the image\n", files[0].c_str());
        return 1;
    }
    const bool valid = CheckScriptImage(image, size);
    const bool written = valid && WriteFile(files[1], image, size);
    MemFree(image);
    if (!valid) {
        std::fprintf(stderr, "%s: the written image fails the loader's check\n", files[0].c_str());
        return 1;
    }
    if (!written) {
        std::fprintf(stderr, "%s: cannot write\n", files[1].c_str());
        return 1;
    }
    return 0;
}
