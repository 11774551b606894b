// The script world of one scene or owner: its modules, the value nodes of
// its scripts and the modules released but still referenced. Collected as a
// whole when the scene ends.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "script/script_namespace.h"
#include "script/vm/script_value_node.h"

namespace script {

struct ScriptModule;
struct ScriptImage;
struct ScriptEvent;
class ScriptEventList;

constexpr uint32_t kContextBreakOnError = 0x4000;

class Shell;

struct ModuleList {
    ScriptModule* head = nullptr;
    ScriptModule* tail = nullptr;
    int32_t count = 0;
};

struct ScriptContext {
    Shell* shell = nullptr;
    ScriptContext* outer = nullptr;
    baseArray<ScriptModule*> modules;
    baseArray<ScriptContext*> linked;
    ModuleList released;
    ScriptNodeList nodes;
    uint32_t flags = 0;
    // The shell's event list; an inner context uses its outer one's.
    ScriptEventList* events = nullptr;

    ScriptContext() = default;
    ~ScriptContext();
    ScriptContext(const ScriptContext&) = delete;
    ScriptContext& operator=(const ScriptContext&) = delete;

    // Null when image is null.
    ScriptModule* CreateModule(ScriptImage* image, uint32_t moduleFlags);
    ScriptModule* FindModule(TextRef name) const;
    ScriptValueNode* NewNode() { return nodes.NewNode(); }
    // A new event listed with the shell (count 1, the list's). Without a
    // list the event starts at 0 and lives only as long as values hold it.
    ScriptEvent* NewEvent();

    // Heap bytes held by the context's modules (listed and released), their
    // instances and the context's nodes.
    int64_t MemorySize() const;
    int32_t NodeCount() const { return nodes.Count(); }

    // Scene end: every module shut down and released.
    void DropModules();
    void CollectNodes();
    void DestroyReleased();
    // Runs every module's instances and frees unreferenced empty modules.
    // True when any instance was taken.
    bool RunInstances();
    // Runs the ready instances of every module once over (each module's
    // RunReady). True when anything ran.
    bool RunReadyPass();
    // The per-frame step of this context alone: RunInstances, then ready
    // passes until one runs nothing. True when anything ran.
    bool Update();

    void AddReleased(ScriptModule* module);
    void RemoveReleased(ScriptModule* module);
};

}  // namespace script
