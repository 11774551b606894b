// Heap statistics of script contexts: what their modules, instances, value
// nodes and element lists hold.
#include "script/script_namespace.h"
#include "script/table/table_node.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_module.h"
#include "script/vm/script_value_array.h"
#include "script/vm/script_value_node.h"

namespace script {

namespace {

// Bytes one module accounts for: its record, its lists and the instances it has listed. Nodes
// behind the globals are left out, since they come from the context's node list and
// ScriptContext::MemorySize counts them there.
int64_t ModuleSize(const ScriptModule& module) {
    int64_t size = int64_t(sizeof(ScriptModule)) + module.globals.MemorySize() +
                   CountedTextBytes(module.ownValue.text) + module.ownValue.elements.MemorySize();
    // Widened before multiplying, so a large count cannot overflow 32 bits.
    size += int64_t(module.importValues.count) * int64_t(sizeof(ScriptValue));
    size += int64_t(module.importedObjects.count) * int64_t(sizeof(void*));
    size += int64_t(module.nativeModules.count) * int64_t(sizeof(int32_t));
    size += int64_t(module.heldInstances.count) * int64_t(sizeof(ProgramInstance*));
    // Stopped instances still waiting for the purge are listed and count too; spare records have
    // left this list.
    for (const ProgramInstance* i = module.instances.head; i != nullptr; i = i->moduleLink.next) {
        // The value slots follow the record in the same allocation: with valueCount 3, one record
        // plus three ScriptValue.
        size += int64_t(sizeof(ProgramInstance)) +
                int64_t(i->valueCount) * int64_t(sizeof(ScriptValue)) + i->variables.MemorySize();
        for (int32_t v = 0; v < i->valueCount; ++v) {
            size += CountedTextBytes(i->values[v].text) + i->values[v].elements.MemorySize();
        }
    }
    return size;
}

}  // namespace

// Slots in use and their names only; adding the nodes here would count them twice in the context's
// total.
int64_t ScriptValueArray::MemorySize() const {
    int64_t size = int64_t(count) * int64_t(sizeof(ScriptElementSlot));
    for (int i = 0; i < count; ++i) size += CountedTextBytes(data[i].name);
    return size;
}

int64_t ScriptContext::MemorySize() const {
    int64_t size = 0;
    for (const ScriptModule* module : modules) size += ModuleSize(*module);
    // Modules awaiting collection still hold memory. One present in both lists would be counted
    // twice.
    for (const ScriptModule* m = released.head; m != nullptr; m = m->releaseLink.next) {
        size += ModuleSize(*m);
    }
    // The head and tail are list ends, not values, so the walk starts after one and stops before
    // the other.
    for (const ScriptValueNode* node = nodes.head.next; node != nullptr && node != &nodes.tail;
         node = node->next) {
        size += int64_t(sizeof(ScriptValueNode)) + CountedTextBytes(node->text) +
                node->elements.MemorySize() + node->ObjectMemorySize();
    }
    return size;
}

}  // namespace script
