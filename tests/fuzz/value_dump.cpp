// Reads arbitrary bytes as a value dump, makes live values of it and turns
// every global into a table tree; then lets everything go again.
#include <cstdint>
#include <set>
#include <vector>

#include "script/table/table_node.h"
#include "script/table/value_dump.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"

using namespace script;

namespace {

volatile uint64_t g_sink;

void ReleaseTable(TableNode* node) {
    node->ReleaseOwner();
}

// Dumps may hold values that contain themselves; their element references
// are dropped first so that every node goes with the dump.
void DropElements(DumpValue* root, std::set<DumpValue*>& seen) {
    std::vector<DumpValue*> pending{root};
    while (!pending.empty()) {
        DumpValue* value = pending.back();
        pending.pop_back();
        if (value == nullptr || !seen.insert(value).second) continue;
        for (DumpValue* child : value->children) pending.push_back(child);
        ScriptValueNode* node = value->liveNode;
        if (node == nullptr || node->type != kScriptArray) continue;
        for (ScriptElementSlot& slot : node->elements) {
            if (slot.node != nullptr) slot.node->Release();
            slot.node = nullptr;
        }
        node->elements.clear();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ScriptValueServices services{};
    services.releaseTable = ReleaseTable;
    InstallScriptValueServices(services);
    ScriptNodeList context;
    {
        ValueDump dump(String(reinterpret_cast<const char*>(data), int32_t(size)));
        dump.Read();
        dump.Materialize(context);
        std::set<DumpValue*> seen;
        for (int32_t m = 0; m < dump.ModuleCount(); ++m) {
            DumpModule& module = dump.ModuleAt(m);
            for (DumpValue* value : module.values) {
                TableNode node;
                value->ToTableNode(node);
                g_sink = g_sink + uint64_t(node.Count()) + uint64_t(value->type);
                DropElements(value, seen);
            }
        }
    }
    if (!context.IsEmpty()) __builtin_trap();
    return 0;
}
