// The user's folders and the starting of other programs. Folders come from
// the XDG base-directory variables and "user-dirs.dirs"; programs start
// through posix_spawn with an argument vector, never through a shell, so
// nothing in a path or a registered command is parsed a second time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

enum class UserFolder : uint8_t {
    Documents,     // XDG_DOCUMENTS_DIR, else ~/Documents
    LocalAppData,  // $XDG_DATA_HOME, else ~/.local/share
    AppData,       // $XDG_CONFIG_HOME, else ~/.config
    Profile,       // $HOME
};

// The folder as a system path (UTF-8 bytes, no trailing "/"), written
// zero-terminated when it fits; returns its length, 0 when it cannot be told.
size_t GetUserFolder(UserFolder folder, char* out, size_t capacity);

using ProcessId = int32_t;

// Starts program (a system path) with argv[0] = program and then the given
// arguments, in the caller's working folder. The child's standard input is
// /dev/null. False when it cannot be started; *process gets its id.
bool StartProgram(const char* program, const char* const* arguments, size_t count,
                  ProcessId* process = nullptr);
// Waits up to timeoutMs for a started program to end; true with its exit
// status (the code, or 128 + the signal) when it did.
bool WaitProgram(ProcessId process, uint32_t timeoutMs, int32_t* status = nullptr);

// Opens a folder, document or link with the desktop's default application
// ("xdg-open" found on PATH).
bool OpenWithDefaultApplication(const char* target);

}  // namespace platform
