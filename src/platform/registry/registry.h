// A per-user key store in the shape of the system registry: two roots,
// keys named by paths of "\"-separated components (compared without ASCII
// case), and named values of a type. The store is one text file, by default
// "$XDG_CONFIG_HOME/game/registry" ("~/.config/game/registry" without the
// variable); both roots live in it, since a user cannot write a
// machine-wide store. Every call reads the file, and every change rewrites
// it through the files layer's atomic replace (a temporary of its own
// beside it, file and folder flushed, its mode kept), so other processes
// see it at once and a failed write leaves the old store. A change holds
// the lock file beside the store (its name + ".lock") from its read to its
// rewrite, so two processes do not lose each other's changes. A store that
// exists but cannot be read gives kRegAccessDenied, and is never written
// over.
//
// The file is meant to be edited by people too (to register an editor):
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Classes\game_script\shell\open\command]
//   @=sz:"/usr/bin/gedit" "%1"
//   "Language"=dword:00000409
//   "blob"=hex(3):01,02,ff
// Strings are UTF-8 between double quotes, with \\ and \" escaped; a string
// of more than one quoted part (a command line, as above) is taken as
// written, quotes and all. Names the file cannot carry (a key path with a
// line break, a name with a lone surrogate) are refused with
// kRegInvalidParameter. Blanks around a line are skipped; a key whose
// section is given twice reads as one, its first value of a name winning,
// and a rewrite writes it as one section. Lines that are no such value
// (comments, other roots' sections, values in no such form) are read by no
// call, and rewrites keep them as they stand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using RegistryHandle = uintptr_t;  // 0: none
constexpr RegistryHandle kHkeyCurrentUser = 0x80000001u;
constexpr RegistryHandle kHkeyLocalMachine = 0x80000002u;

// Value types.
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;

// Results (the system's codes).
constexpr int32_t kRegSuccess = 0;
constexpr int32_t kRegFileNotFound = 2;
constexpr int32_t kRegAccessDenied = 5;
constexpr int32_t kRegInvalidHandle = 6;
constexpr int32_t kRegInvalidParameter = 87;
constexpr int32_t kRegMoreData = 234;
constexpr int32_t kRegWriteFault = 29;

// Uses this file instead of the default (null: back to the default).
void SetRegistryFile(const char* systemPath);

// Where the store says what is wrong with it, with its path: a store that
// is there but cannot be read (a folder in its place, a read error), and
// lines that are no section, value or comment. Each is said once, not at
// every call, until the store reads cleanly again. Default: standard
// error; null says nothing.
using RegistryMessageHook = void (*)(const char* text);
RegistryMessageHook SetRegistryMessageHook(RegistryMessageHook hook);

// Opens an existing key below an open key or a root.
int32_t RegOpenKey(RegistryHandle parent, const char16_t* path, RegistryHandle* out);
// Opens the key, making it (and missing parents) when absent; *created says
// which happened.
int32_t RegCreateKey(RegistryHandle parent, const char16_t* path, RegistryHandle* out,
                     bool* created);
int32_t RegCloseKey(RegistryHandle key);

// name null or empty: the key's default value. With data null only *size
// (bytes) and *type are set; with a buffer too small, kRegMoreData and the
// size needed. String data is UTF-16 with its terminator.
int32_t RegQueryValue(RegistryHandle key, const char16_t* name, uint32_t* type, void* data,
                      uint32_t* size);
int32_t RegSetValue(RegistryHandle key, const char16_t* name, uint32_t type, const void* data,
                    uint32_t size);
int32_t RegDeleteValue(RegistryHandle key, const char16_t* name);
// The key at path below key, which must have no subkeys (kRegAccessDenied).
int32_t RegDeleteKey(RegistryHandle key, const char16_t* path);

}  // namespace platform
