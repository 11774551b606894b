// Compiles a ".script" source into the script image file the engine loads.
//
//   script_compiler [-DNAME[=VALUE]]... SOURCE.script OUTPUT
//                      the image names the module by SOURCE as given
//   script_compiler [-DNAME[=VALUE]]... --root DATA_DIR SOURCE.script OUTPUT
//                      the image names the module by SOURCE's path below
//                      DATA_DIR, as the engine asks for it
//                      ("script\globals.script")
//   script_compiler [-DNAME[=VALUE]]... --dir SOURCE_DIR OUTPUT_DIR
//                      every *.script below the folder, to the same
//                      relative paths (the table cache finds a compiled
//                      module under its source name); OUTPUT_DIR is made
//                      when missing, and so are the folders below it
//   script_compiler [-DNAME[=VALUE]]... --list SOURCE.script
//                      prints the compiled image's listing instead of
//                      writing it
//
// -D names are given to the preprocessor (a name without a value counts as
// set, "0" and the empty value as not set). A missing folder above the
// output fails the run unless --make-folders is given (anywhere). Compiler
// messages are printed as "file line: message" and fail the run; nothing is
// written then. The image is checked by the loader's own validation before
// it replaces the old file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "runtime/base/text_builder.h"
#include "script/compiler/bytecode_listing.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/compiler/script_preprocessor.h"
#include "script/vm/script_image.h"
#include "tool_files.h"

using namespace runtime;
using namespace script;

namespace fs = std::filesystem;

namespace {

// The path as the engine spells it in data: backslashes.
std::string EnginePath(const std::string& path) {
    std::string out = path;
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: script_compiler [-DNAME[=VALUE]]... SOURCE.script OUTPUT\n"
                 "       script_compiler [-DNAME[=VALUE]]... --root DATA_DIR SOURCE.script "
                 "OUTPUT\n"
                 "       script_compiler [-DNAME[=VALUE]]... --dir SOURCE_DIR OUTPUT_DIR\n"
                 "       script_compiler [-DNAME[=VALUE]]... --list SOURCE.script\n"
                 "       %s (anywhere) makes missing folders of the output\n",
                 tools::kMakeFoldersOption);
    return 2;
}

using Names = std::vector<std::pair<std::string, std::string>>;

// Compiles one source file; false (after printing why) when it fails.
// name is the path stored in the image. An empty output prints the
// image's listing to standard output instead of writing the image.
bool CompileFile(const fs::path& source, const fs::path& output, const std::string& name,
                 const Names& names, bool makeFolders) {
    if (!output.empty() && tools::SameFile(source, output)) {
        std::fprintf(stderr, "%s: the output would replace its own source\n",
                     source.string().c_str());
        return false;
    }
    std::string bytes;
    if (!tools::ReadFile(source, &bytes)) {
        std::fprintf(stderr, "%s: cannot read\n", source.string().c_str());
        return false;
    }
    ScriptPreprocessor pre(TextRef(bytes.data(), int32_t(bytes.size())));
    for (const auto& [key, value] : names) {
        pre.Define(String(key.data(), int32_t(key.size())),
                   String(value.data(), int32_t(value.size())));
    }
    pre.Preprocess();
    const String text = pre.OutputText();

    ProgramBuilder builder;
    if (!CompileModule(builder, text.View())) {
        for (const String& message : builder.messages) {
            std::fprintf(stderr, "%s %.*s\n", source.string().c_str(), int(message.Length()),
                         message.Data());
        }
        return false;
    }
    const std::string path = EnginePath(name);
    uint32_t size = 0;
    void* image = WriteModuleImage(builder, TextRef(path.data(), int32_t(path.size())), &size);
    if (image == nullptr) {
        std::fprintf(stderr, "%s: out of memory writing the image\n", source.string().c_str());
        return false;
    }
    const bool valid = CheckScriptImage(image, size);
    bool written = valid;
    std::string error;
    if (valid && output.empty()) {
        if (const ScriptImage* view = ScriptImage::FromBlock(image, size)) {
            TextBuilder out;
            ListImage(*view, out, TextRef());
            // A listing that does not reach the output in full (a full disk)
            // fails the run like an image that cannot be written.
            const size_t length = size_t(out.Length());
            written =
                std::fwrite(out.Data(), 1, length, stdout) == length && std::fflush(stdout) == 0;
        }
    } else if (valid) {
        written = tools::WriteFile(output, image, size, &error, makeFolders);
    }
    MemFree(image);
    if (!valid) {
        std::fprintf(stderr, "%s: the written image fails the loader's check\n",
                     source.string().c_str());
        return false;
    }
    if (!written) {
        if (output.empty()) {
            std::fprintf(stderr, "%s: the listing cannot be written\n", source.string().c_str());
        } else {
            std::fprintf(stderr, "%s: cannot write: %s\n", output.string().c_str(), error.c_str());
        }
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool makeFolders = tools::TakeMakeFoldersOption(&argc, argv);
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
    if (files.size() == 3 && files[0] == "--dir") {
        const fs::path root = files[1];
        std::error_code error;
        std::vector<fs::path> sources;
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
             it.increment(error)) {
            // An output folder inside the source folder holds earlier images
            // under the sources' names; they are not sources.
            std::error_code kind;
            if (it->is_directory(kind) && tools::SameFile(it->path(), files[2])) {
                it.disable_recursion_pending();
                continue;
            }
            // A source whose kind cannot be read (a link that loops or leads
            // nowhere) is listed all the same, so that its failed read fails the run.
            if (it->path().extension() == ".script" && (it->is_regular_file(kind) || kind)) {
                sources.push_back(it->path());
            }
        }
        if (error) {
            std::fprintf(stderr, "%s: cannot list\n", root.string().c_str());
            return 1;
        }
        std::string why;
        if (!tools::MakeOutputFolder(files[2], makeFolders, &why)) {
            std::fprintf(stderr, "%s: cannot write: %s\n", files[2].c_str(), why.c_str());
            return 1;
        }
        std::sort(sources.begin(), sources.end());
        bool ok = true;
        for (const fs::path& source : sources) {
            // The folders below the output folder mirror the sources'.
            const fs::path relative = source.lexically_relative(root);
            ok = CompileFile(source, fs::path(files[2]) / relative, relative.string(), names,
                             true) &&
                 ok;
        }
        return ok ? 0 : 1;
    }
    // An empty output path ("$OUT" of an unset variable) would read as the
    // listing's empty output below: the image would be printed, not written.
    if ((files.size() == 4 && files[0] == "--root") ||
        (files.size() == 2 && files[0] != "--list")) {
        if (files.back().empty()) {
            std::fprintf(stderr, "%s: no output file named\n", files[files.size() - 2].c_str());
            return 2;
        }
    }
    if (files.size() == 4 && files[0] == "--root") {
        const fs::path relative = fs::path(files[2]).lexically_relative(files[1]);
        if (relative.empty() || *relative.begin() == "..") {
            std::fprintf(stderr, "%s: not below %s\n", files[2].c_str(), files[1].c_str());
            return 1;
        }
        return CompileFile(files[2], files[3], relative.string(), names, makeFolders) ? 0 : 1;
    }
    if (files.size() == 2 && files[0] == "--list") {
        return CompileFile(files[1], fs::path(), files[1], names, false) ? 0 : 1;
    }
    if (files.size() != 2) return Usage();
    return CompileFile(files[0], files[1], files[0], names, makeFolders) ? 0 : 1;
}
