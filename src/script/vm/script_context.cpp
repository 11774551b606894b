#include "script/vm/script_context.h"

#include <cstring>
#include <new>
#include <utility>

#include "script/shells/script_shell.h"
#include "script/vm/script_event.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"

namespace script {

namespace {

void UnlinkNode(ScriptValueNode* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = nullptr;
    node->next = nullptr;
    node->list = nullptr;
}

}  // namespace

ScriptContext::~ScriptContext() {
    if (shell != nullptr) shell->DetachContext(*this);
    DropModules();
    CollectNodes();
    // Without an outer context nothing can take what is left.
    while (released.head != nullptr) {
        ScriptModule* module = released.head;
        RemoveReleased(module);
        module->Destroy();
        delete module;
    }
}

ScriptModule* ScriptContext::CreateModule(ScriptImage* image, uint32_t moduleFlags) {
    if (image == nullptr) return nullptr;
    auto* module = new ScriptModule();
    module->context = this;
    module->flags = moduleFlags;
    if ((moduleFlags & kModuleTemporary) != 0) {
        AddReleased(module);
    } else {
        modules.Add(module);
    }
    image->AddRef();
    module->image = image;
    const int32_t importCount = image->ImportCount();
    if (importCount > 0 && module->importedObjects.Grow(importCount) >= 0) {
        for (void*& object : module->importedObjects) object = nullptr;
    }
    const int32_t globalCount = image->GlobalCount();
    if (globalCount > 0 && module->globals.Resize(globalCount)) {
        for (int32_t i = 0; i < globalCount; ++i) {
            module->globals[i].name.AssignRef(image->GlobalName(i));
            ScriptValueNode::NewElementNode(&module->globals[i], &nodes);
        }
    }
    const int32_t symbolCount = image->importSymbolCount;
    if (symbolCount > 0 && module->importValues.Grow(symbolCount) >= 0) {
        ScriptValue::ConstructArray(module->importValues.data, symbolCount);
    }
    return module;
}

ScriptEvent* ScriptContext::NewEvent() {
    for (ScriptContext* c = this; c != nullptr; c = c->outer) {
        if (c->events != nullptr) return c->events->NewEvent();
    }
    auto* event = new (std::nothrow) ScriptEvent();
    if (event != nullptr) event->referenceCount = 0;
    return event;
}

ScriptModule* ScriptContext::FindModule(TextRef name) const {
    for (ScriptModule* module : modules) {
        if ((module->flags & kModuleNamed) == 0) continue;
        const TextRef own = module->Name();
        if (own.length == name.length &&
            memcmp(own.data, name.data, static_cast<size_t>(name.length)) == 0) {
            return module;
        }
    }
    for (const ScriptContext* other : linked) {
        if (ScriptModule* found = other->FindModule(name)) return found;
    }
    return nullptr;
}

void ScriptContext::AddReleased(ScriptModule* module) {
    module->releaseLink.self = module;
    module->releaseLink.prev = released.tail;
    module->releaseLink.next = nullptr;
    if (released.tail != nullptr) {
        released.tail->releaseLink.next = module;
    } else {
        released.head = module;
    }
    released.tail = module;
    ++released.count;
}

void ScriptContext::RemoveReleased(ScriptModule* module) {
    ModuleLink& link = module->releaseLink;
    if (link.self == nullptr) return;
    if (link.prev != nullptr) {
        link.prev->releaseLink.next = link.next;
    } else {
        released.head = link.next;
    }
    if (link.next != nullptr) {
        link.next->releaseLink.prev = link.prev;
    } else {
        released.tail = link.prev;
    }
    link = ModuleLink{};
    --released.count;
}

void ScriptContext::DropModules() {
    // Shutting one module down may release another listed one: take the
    // list first.
    baseArray<ScriptModule*> dropped = std::move(modules);
    for (ScriptModule* module : dropped) {
        module->Shutdown();
        AddReleased(module);
    }
    dropped.clear();
    DestroyReleased();
    flags = 0;
}

void ScriptContext::DestroyReleased() {
    ScriptModule* module = released.head;
    while (module != nullptr) {
        if (module->referenceCount - module->instanceHolds <= 0 &&
            (module->flags & kModuleShutDown) == 0) {
            // Instances its shutdown leaves held keep it (KeepModule). The
            // shutdown may release others: start over.
            module->Shutdown();
            module = released.head;
            continue;
        }
        ScriptModule* next = module->releaseLink.next;
        if (module->referenceCount <= 0) {
            RemoveReleased(module);
            module->Destroy();
            delete module;
            // Destroying may have freed others: start over.
            module = released.head;
            continue;
        }
        module = next;
    }
}

void ScriptContext::CollectNodes() {
    // A node at count 0 is being let go by a release further up the stack
    // (what it held ran code that ended the scene): that release unlinks and
    // frees it, and the collection leaves it alone. Nodes made while the
    // collection runs come after the last one taken here and stay too.
    ScriptValueNode* const last = nodes.tail.prev;
    for (ScriptValueNode* node = nodes.head.next; node != &nodes.tail; node = node->next) {
        if (node->referenceCount > 0) ++node->referenceCount;
    }
    if (outer == nullptr) {
        for (ScriptModule* module = released.head; module != nullptr;
             module = module->releaseLink.next) {
            module->Shutdown();
        }
    }
    for (ScriptValueNode* node = nodes.head.next; last != &nodes.head; node = node->next) {
        if (node->referenceCount > 0 && (outer == nullptr || node->referenceCount == 1)) {
            node->ClearContents();
        }
        if (node == last) break;
    }
    ScriptValueNode* node = nodes.head.next;
    for (bool done = last == &nodes.head; !done;) {
        done = node == last;
        ScriptValueNode* next = node->next;
        if (node->referenceCount <= 0) {
            // Its release is under way.
        } else if (--node->referenceCount <= 0) {
            UnlinkNode(node);
            delete node;
        } else if (outer != nullptr) {
            UnlinkNode(node);
            outer->nodes.Append(node);
        }
        node = next;
    }
    DestroyReleased();
    if (outer == nullptr) return;
    while (released.head != nullptr) {
        ScriptModule* module = released.head;
        RemoveReleased(module);
        module->context = outer;
        // Its instances that still run here make their nodes in the outer
        // context from now on: this one's end leaves none behind.
        for (ProgramInstance* instance = module->instances.head; instance != nullptr;
             instance = instance->moduleLink.next) {
            if (instance->context == this) instance->context = outer;
        }
        outer->AddReleased(module);
    }
}

bool ScriptContext::RunInstances() {
    bool any = false;
    for (int i = 0; i < modules.count;) {
        ScriptModule* module = modules[i];
        any = module->RunInstances() || any;
        // What ran may have ended the scene: the drop took the module to
        // the release list (which frees it) and emptied this list, which
        // may hold the next scene's modules by now.
        if (i >= modules.count || modules[i] != module) continue;
        if (module->referenceCount - module->instanceHolds <= 0 && module->instances.count == 0) {
            for (int j = i + 1; j < modules.count; ++j) modules[j - 1] = modules[j];
            if (--modules.count == 0) modules.clear();
            // Instances held past the list keep it until they go: its
            // shutdown lets go of what it holds of them.
            module->Shutdown();
            if (module->referenceCount > 0) {
                AddReleased(module);
                continue;
            }
            module->Destroy();
            delete module;
            continue;
        }
        ++i;
    }
    return any;
}

bool ScriptContext::RunReadyPass() {
    bool ran = false;
    for (int i = 0; i < modules.count; ++i) ran = modules[i]->RunReady() || ran;
    return ran;
}

bool ScriptContext::Update() {
    bool any = RunInstances();
    while (RunReadyPass()) any = true;
    return any;
}

}  // namespace script
