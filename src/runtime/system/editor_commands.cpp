#include "runtime/system/editor_commands.h"

#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/kernel/os_text.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell.h"
#include "runtime/base/text_builder.h"
#include "runtime/files/file_system.h"
#include "runtime/system/command_line.h"
#include "runtime/system/registry_key.h"

namespace runtime {

namespace {

// The system path of an engine name, with the real spelling of the parts
// that exist.
std::string SystemPathOfName(WTextRef name) {
    char path[platform::kMaxSystemPath];
    const platform::FileName file(name.data, static_cast<size_t>(name.length));
    if (platform::ResolveSystemPath(file, path, sizeof(path)) ||
        platform::SystemPathOf(file, path, sizeof(path)))
        return path;
    return std::string();
}

// A path given to another program as an argument of its own. A relative
// one that begins with "-" ("-x.script", "--exec=...") would be read as an
// option of that program: it gets a leading "./", which names the same file.
std::string PathArgument(const Path& path) {
    std::string argument = SystemPathOfName(path.ToWide());
    if (!argument.empty() && argument[0] == '-') argument.insert(0, "./");
    return argument;
}

// The default value of a key under HKEY_LOCAL_MACHINE; empty when missing.
WString ReadCommand(const char* keyPath) {
    RegistryKey key;
    WString value;
    if (key.Open(platform::kHkeyLocalMachine, keyPath)) key.ReadString(value, nullptr);
    key.Close();
    return value;
}

// Splits a registered command line; empty when there is none.
void SplitCommand(const WString& value, CommandLine* command) {
    if (value.IsEmpty()) return;
    command->Parse(value.Data(), nullptr, 0);
}

bool Start(const WString& program, const std::vector<std::string>& arguments) {
    if (program.IsEmpty() || !FileExistsW(program)) return false;
    const std::string executable = SystemPathOfName(program);
    if (executable.empty()) return false;
    std::vector<const char*> argv;
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    return platform::StartProgram(executable.c_str(), argv.data(), argv.size());
}

bool Equals(const char16_t* a, const char16_t* b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}

}  // namespace

WString ConcatWCStrWide(const char16_t* text, const WString& wide) {
    return WString::Concat(WTextRef(text), wide);
}

WString ConcatWideWCStr(const WString& wide, const char16_t* text) {
    return WString::Concat(wide, WTextRef(text));
}

WString QuotePath(const Path& path) {
    return ConcatWideWCStr(ConcatWCStrWide(u"\"", path.ToWide()), u"\"");
}

void OpenScriptInEditor(platform::WindowHandle window, const Path& path, int32_t line) {
    CommandLine command;
    SplitCommand(ReadCommand(kScriptEditorKey), &command);
    WString program;
    if (command.count > 0) program.AssignCString(command.args[0]);
    command.Clear();

    std::vector<std::string> arguments{PathArgument(path)};
    if (line != -1) {
        char goTo[kTextBuilderShort];
        auto text = TextBuilder::OnBuffer80(goTo, kGotoLineFormat);
        text.ArgInt(line + 1);
        arguments.emplace_back(text.Data(), static_cast<size_t>(text.Length()));
    }
    Start(program, arguments);
}

void OpenInImageEditor(platform::WindowHandle window, bool activate, const Path& path) {
    // Whether the editor comes to the front is its own affair here.
    const WString program = ReadCommand(kImageEditorKey);
    Start(program, {PathArgument(path)});
}

void OpenFolderWithShellCommand(platform::WindowHandle window, const Path& first,
                                const Path& second) {
    CommandLine command;
    SplitCommand(ReadCommand(kFolderCommandKey), &command);
    WString program;
    std::vector<std::string> arguments;
    if (command.count > 0) program.AssignCString(command.args[0]);
    for (int32_t i = 1; i < command.count; ++i) {
        if (Equals(command.args[i], kFirstFolderMark))
            arguments.push_back(PathArgument(first));
        else if (Equals(command.args[i], kSecondFolderMark))
            arguments.push_back(PathArgument(second));
    }
    command.Clear();
    Start(program, arguments);
}

}  // namespace runtime
