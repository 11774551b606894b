// Run-time loading of the system's modules by name (LoadLibrary and
// GetProcAddress). Linux has none of the Windows modules the program asks
// for: each platform layer that stands in for one registers its name and
// entry points here, and a test can mark a module missing to walk the
// start-up failure paths.
#pragma once

#include <cstdint>

namespace platform {

struct ModuleRecord;  // opaque
using ModuleHandle = const ModuleRecord*;
using ModuleProc = void (*)();

struct ModuleExport {
    const char* name;
    ModuleProc proc;
};

// Registers (or replaces) the module of that name with its exports; the name
// and the export table must outlive the program. Names compare without case.
// False when the table is full.
bool RegisterModule(const char* name, const ModuleExport* exports, uint32_t exportCount);

// Null when the module is not registered or is marked missing.
ModuleHandle LoadModule(const char* name);
// Null when the handle is null or the module has no such export.
ModuleProc GetModuleProc(ModuleHandle module, const char* procName);

// Marks a registered (or later registered) module missing, or present again.
void SetModuleMissing(const char* name, bool missing);

}  // namespace platform
