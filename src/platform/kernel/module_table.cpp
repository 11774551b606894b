/*
 * Keeps a fixed table of named modules and a separate list of names marked missing, both guarded
 * by one spin lock. Registration fills a slot and takes its missing flag from that list; loading
 * hands out a pointer to the slot, and an entry point is then looked up in the slot's exports.
 * Slots are never released, so a handle stays valid for the whole run.
 */
#include "platform/kernel/module_table.h"

#include <strings.h>

#include <cstring>

#include "platform/kernel/kernel.h"

namespace platform {

struct ModuleRecord {
    const char* name;
    const ModuleExport* exports;
    uint32_t exportCount;
    bool missing;
};

namespace {

// A handful of stand-in modules exist; the table never grows.
constexpr uint32_t kModuleSlots = 16;
constexpr size_t kModuleNameChars = 64;

ModuleRecord g_modules[kModuleSlots];
char g_missingNames[kModuleSlots][kModuleNameChars];
volatile int32_t g_lock = 0;

// The caller holds g_lock, as for MarkedMissingLocked; a null name marks a free slot.
ModuleRecord* FindLocked(const char* name) {
    for (auto& m : g_modules)
        if (m.name != nullptr && strcasecmp(m.name, name) == 0) return &m;
    return nullptr;
}

bool MarkedMissingLocked(const char* name) {
    for (auto& n : g_missingNames)
        if (n[0] != 0 && strcasecmp(n, name) == 0) return true;
    return false;
}

class TableLock {
public:
    TableLock() { SpinLock(&g_lock); }
    ~TableLock() { SpinUnlock(&g_lock); }
};

}  // namespace

bool RegisterModule(const char* name, const ModuleExport* exports, uint32_t exportCount) {
    if (name == nullptr) return false;
    TableLock lock;
    // A module registered again reuses its slot, so handles already given out see the new exports.
    ModuleRecord* m = FindLocked(name);
    if (m == nullptr) {
        for (auto& slot : g_modules)
            if (slot.name == nullptr) {
                m = &slot;
                break;
            }
        if (m == nullptr) return false;
    }
    m->name = name;
    m->exports = exports;
    m->exportCount = exportCount;
    m->missing = MarkedMissingLocked(name);
    return true;
}

ModuleHandle LoadModule(const char* name) {
    if (name == nullptr) return nullptr;
    TableLock lock;
    const ModuleRecord* m = FindLocked(name);
    // Missing is tested only here: a handle loaded before the mark still resolves its exports.
    return m != nullptr && !m->missing ? m : nullptr;
}

ModuleProc GetModuleProc(ModuleHandle module, const char* procName) {
    if (module == nullptr || procName == nullptr) return nullptr;
    for (uint32_t i = 0; i < module->exportCount; ++i)
        if (strcmp(module->exports[i].name, procName) == 0) return module->exports[i].proc;
    return nullptr;
}

void SetModuleMissing(const char* name, bool missing) {
    if (name == nullptr) return;
    TableLock lock;
    // Remembered by name so that a module registered later starts missing too.
    char* free = nullptr;
    char* found = nullptr;
    for (auto& n : g_missingNames) {
        if (n[0] == 0) {
            if (free == nullptr) free = n;
        } else if (strcasecmp(n, name) == 0) {
            found = n;
        }
    }
    // strcpy needs room for the zero, so at most 63 characters are remembered.
    if (missing && found == nullptr && free != nullptr && strlen(name) < kModuleNameChars)
        strcpy(free, name);
    // Clearing the first character frees the slot for another name.
    if (!missing && found != nullptr) found[0] = 0;
    if (ModuleRecord* m = FindLocked(name)) m->missing = missing;
}

}  // namespace platform
