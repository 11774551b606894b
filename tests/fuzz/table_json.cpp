// Reads arbitrary bytes as a JSON document into a table tree and checks
// that the tree survives the image form unchanged.
#include <cstdint>

#include "runtime/files/memory_stream.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"

using namespace runtime;
using namespace script;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

volatile uint64_t g_sink;

void Touch(const TableNode& node) {
    g_sink = g_sink + uint64_t(node.value.text.Length()) + uint64_t(node.Count());
    for (int i = 0; i < node.Count(); ++i) {
        g_sink = g_sink + uint64_t(node.NameAt(i).Length());
        Touch(node.ChildAt(i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    DataTable table;
    table.ParseJson(String(reinterpret_cast<const char*>(data), int32_t(size)));
    Touch(table.root);
    MemoryStream image;
    Check(WriteTableImage(table.root, image));
    MemoryStream reader(image.data, image.size);
    TableNode loaded;
    Check(ReadTableImage(loaded, reader));
    Check(loaded.Equals(table.root));
    return 0;
}
