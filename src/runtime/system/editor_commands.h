// The tool side's commands that start other programs: open a script at a
// line in the registered script editor, an image in the registered image
// editor, and one or two folders with the registered folder command. Each
// program is found through a value under HKEY_LOCAL_MACHINE and must exist;
// it gets the paths and the line as arguments of their own, so no blank or
// quote in a path, and nothing in the registered value, is read again by a
// shell. A missing key, an empty value or a missing program start nothing.
#pragma once

#include <cstdint>

#include "platform/desktop/desktop.h"
#include "runtime/base/counted_string.h"
#include "runtime/files/path.h"

namespace runtime {

constexpr char kScriptEditorKey[] = "SOFTWARE\\Classes\\game_script\\shell\\open\\command";
constexpr char kImageEditorKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\photoshop.exe";
constexpr char kFolderCommandKey[] = "SOFTWARE\\Halvmark\\SHELL\\folder\\open\\command";
// The editor's line argument; the line given is 0-based, the editor's 1-based.
constexpr char kGotoLineFormat[] = "-goto:%d";
constexpr char16_t kFirstFolderMark[] = u"%1";
constexpr char16_t kSecondFolderMark[] = u"%2";

// A zero-terminated wide text followed by a WString, and the other way round.
WString ConcatWCStrWide(const char16_t* text, const WString& wide);
WString ConcatWideWCStr(const WString& wide, const char16_t* text);
// The path's wide form between double quotes.
WString QuotePath(const Path& path);

// line: 0-based, -1 for none.
void OpenScriptInEditor(platform::WindowHandle window, const Path& path, int32_t line);
void OpenInImageEditor(platform::WindowHandle window, bool activate, const Path& path);
// The registered command's "%1" and "%2" arguments, in its order, become the
// first and the second folder; its other arguments are left out.
void OpenFolderWithShellCommand(platform::WindowHandle window, const Path& first,
                                const Path& second);

}  // namespace runtime
