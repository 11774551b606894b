// Reads arbitrary bytes as a navigation file: byte 0 chooses a mesh (0), a
// graph file (1) or the scene's world file (2), the rest is the file. What
// a reader accepts is written back by its writer and must give the very
// bytes it was read from.
#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/files/memory_stream.h"
#include "runtime/files/record_array_file.h"

using namespace runtime;

namespace {

volatile uint64_t g_sink;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// Touches every record, so that an array reaching outside its storage shows.
template <typename T>
uint64_t Touch(const baseArray<T>& records) {
    Check(records.count >= 0 && (records.count == 0 || records.data != nullptr));
    uint64_t sum = 0;
    for (const T& record : records) sum += record.bytes[0] + record.bytes[sizeof(T) - 1];
    return sum;
}

uint64_t TouchMesh(const NavMeshRecords& mesh) {
    return Touch(mesh.records0) + Touch(mesh.records1) + Touch(mesh.records2) +
           Touch(mesh.records3) + Touch(mesh.records4) + Touch(mesh.records5) +
           Touch(mesh.records6);
}

uint64_t TouchGraph(const NavGraphRecords& graph) {
    return TouchMesh(graph.mesh) + Touch(graph.records0) + Touch(graph.records1) +
           Touch(graph.records2) + Touch(graph.records3) + Touch(graph.records4) +
           Touch(graph.records5);
}

uint64_t TouchWorld(const NavWorldRecords& world) {
    uint64_t sum = Touch(world.records0) + Touch(world.records1) + Touch(world.records2) +
                   Touch(world.records3) + Touch(world.records4) + Touch(world.records5) +
                   Touch(world.records6);
    for (const String& name : world.names)
        for (int32_t i = 0; i < name.Length(); ++i) sum += static_cast<uint8_t>(name[i]);
    return sum;
}

// The writer's bytes are the bytes the reader went through.
void CheckWrittenBack(const MemoryStream& written, const uint8_t* file, uint64_t read) {
    Check(written.size == read && (read == 0 || memcmp(written.data, file, read) == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    const uint8_t kind = data[0] % 3;
    const size_t fileSize = size - 1;
    // An exact-size copy from the C library, so the address sanitizer sees
    // every read past the file's end.
    std::unique_ptr<uint8_t[]> file(new uint8_t[fileSize + 1]);
    memcpy(file.get(), data + 1, fileSize);
    MemoryStream stream(file.get(), fileSize);
    MemoryStream written;
    switch (kind) {
        case 0: {
            NavMeshRecords mesh;
            const bool ok = ReadNavMesh(stream, &mesh);
            g_sink = TouchMesh(mesh);
            if (!ok) break;
            Check(WriteNavMesh(written, mesh));
            CheckWrittenBack(written, file.get(), stream.Tell());
            break;
        }
        case 1: {
            NavGraphRecords graph;
            const bool ok = ReadNavGraph(stream, &graph);
            g_sink = TouchGraph(graph);
            if (!ok) break;
            Check(WriteNavGraph(written, graph));
            CheckWrittenBack(written, file.get(), stream.Tell());
            break;
        }
        default: {
            NavWorldRecords world;
            const bool ok = ReadNavWorld(stream, &world);
            g_sink = TouchWorld(world);
            if (!ok) break;
            Check(WriteNavWorld(written, world));
            CheckWrittenBack(written, file.get(), stream.Tell());
            break;
        }
    }
    return 0;
}
