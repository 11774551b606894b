// Reads arbitrary bytes as a compiled table image file ({u32 size; image}):
// the check must refuse anything that points outside the bytes, loops or
// nests too deep, and what it accepts must load, build a manifest from the
// image in place, and write back to an image that loads to the same tree.
#include <cstdint>
#include <cstring>

#include "runtime/base/mspace.h"
#include "runtime/files/memory_stream.h"
#include "script/table/resource_manifest.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"

using namespace runtime;
using namespace script;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

volatile uint64_t g_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    MemoryStream stream(const_cast<uint8_t*>(data), size);
    TableNode node;
    if (!ReadTableImage(node, stream)) {
        Check(node.Count() == 0 && node.Type() == kScriptEmpty);
        return 0;
    }

    // The same image checked and walked in place, as the record builders
    // of script images do.
    uint32_t imageSize = 0;
    memcpy(&imageSize, data, 4);
    void* image = MemResize(nullptr, imageSize);
    if (image == nullptr) return 0;
    memcpy(image, data + 4, imageSize);
    Check(CheckTableImage(image, imageSize, 0));
    ResourceManifest record;
    ResourceManifest::BuildFromImage(&record, *static_cast<const TableImageNode*>(image));
    g_sink = g_sink + uint64_t(ResourceManifest::MemorySize(&record));
    MemFree(image);

    // A number may hold any bits (NaN is not equal to itself), so the
    // reloaded tree is compared through its image bytes.
    MemoryStream written;
    Check(WriteTableImage(node, written));
    MemoryStream reader(written.data, written.size);
    TableNode again;
    Check(ReadTableImage(again, reader));
    MemoryStream rewritten;
    Check(WriteTableImage(again, rewritten));
    Check(rewritten.size == written.size &&
          memcmp(rewritten.data, written.data, size_t(written.size)) == 0);
    return 0;
}
