/*
 * Saves and loads navigation data as a fixed sequence of record arrays, raw bytes and one string
 * list. The order of the calls is the file format: nothing in the stream names an array, so each
 * reader must take the fields in its writer's order and with the same record sizes. A graph file
 * nests a whole mesh between its header and its own arrays; graph and world files start with the
 * version word, while a mesh has none of its own.
 */
#include "runtime/files/record_array_file.h"

namespace runtime {

namespace {

// A short count from the stream is a failure, so a partly moved run of bytes never passes as
// success.
bool WriteRaw(DataStream& stream, const void* bytes, int64_t n) {
    return stream.Write(bytes, n) == static_cast<uint64_t>(n);
}
bool ReadRaw(DataStream& stream, void* bytes, int64_t n) {
    return stream.Read(bytes, n) == static_cast<uint64_t>(n);
}
bool ReadVersion(DataStream& stream) {
    uint32_t version = 0;
    return stream.ReadU32(&version) && version == kNavigationFileVersion;
}

}  // namespace

// The call stands left of "&& ok", so later arrays are still written after a failure and the
// result only remembers it. A mesh with seven empty arrays takes 7 * 4 + 24 = 52 bytes.
bool WriteNavMesh(DataStream& stream, const NavMeshRecords& mesh) {
    bool ok = WriteRecordArray(stream, mesh.records0);
    ok = WriteRecordArray(stream, mesh.records1) && ok;
    ok = WriteRecordArray(stream, mesh.records2) && ok;
    ok = WriteRecordArray(stream, mesh.records3) && ok;
    ok = WriteRecordArray(stream, mesh.records4) && ok;
    ok = WriteRecordArray(stream, mesh.records5) && ok;
    ok = WriteRecordArray(stream, mesh.records6) && ok;
    return WriteRaw(stream, mesh.trailer, kNavMeshTrailerSize) && ok;
}

// Unlike the writer, this stops at the first failure, since the position of the next field is then
// unknown. Arrays read before that point stay filled, so the caller must discard the mesh on
// false.
bool ReadNavMesh(DataStream& stream, NavMeshRecords* mesh) {
    return ReadRecordArray(stream, &mesh->records0) && ReadRecordArray(stream, &mesh->records1) &&
           ReadRecordArray(stream, &mesh->records2) && ReadRecordArray(stream, &mesh->records3) &&
           ReadRecordArray(stream, &mesh->records4) && ReadRecordArray(stream, &mesh->records5) &&
           ReadRecordArray(stream, &mesh->records6) &&
           ReadRaw(stream, mesh->trailer, kNavMeshTrailerSize);
}

bool WriteNavGraph(DataStream& stream, const NavGraphRecords& graph) {
    bool ok = stream.WriteU32(kNavigationFileVersion);
    ok = WriteRaw(stream, graph.header, kNavGraphHeaderSize) && ok;
    ok = WriteNavMesh(stream, graph.mesh) && ok;
    ok = WriteRecordArray(stream, graph.records0) && ok;
    ok = WriteRecordArray(stream, graph.records1) && ok;
    ok = WriteRecordArray(stream, graph.records2) && ok;
    ok = WriteRecordArray(stream, graph.records3) && ok;
    ok = WriteRecordArray(stream, graph.records4) && ok;
    return WriteRecordArray(stream, graph.records5) && ok;
}

// The version is checked before anything in the graph is touched; a mismatch leaves the graph as
// it was.
bool ReadNavGraph(DataStream& stream, NavGraphRecords* graph) {
    return ReadVersion(stream) && ReadRaw(stream, graph->header, kNavGraphHeaderSize) &&
           ReadNavMesh(stream, &graph->mesh) && ReadRecordArray(stream, &graph->records0) &&
           ReadRecordArray(stream, &graph->records1) && ReadRecordArray(stream, &graph->records2) &&
           ReadRecordArray(stream, &graph->records3) && ReadRecordArray(stream, &graph->records4) &&
           ReadRecordArray(stream, &graph->records5);
}

bool WriteNavWorld(DataStream& stream, const NavWorldRecords& world) {
    bool ok = stream.WriteU32(kNavigationFileVersion);
    ok = WriteRecordArray(stream, world.records0) && ok;
    // The names sit between the first and second arrays; moving this line changes the format and
    // needs the same move in ReadNavWorld.
    ok = stream.WriteStringArray(world.names) && ok;
    ok = WriteRecordArray(stream, world.records1) && ok;
    ok = WriteRecordArray(stream, world.records2) && ok;
    ok = WriteRecordArray(stream, world.records3) && ok;
    ok = WriteRecordArray(stream, world.records4) && ok;
    ok = WriteRecordArray(stream, world.records5) && ok;
    return WriteRecordArray(stream, world.records6) && ok;
}

bool ReadNavWorld(DataStream& stream, NavWorldRecords* world) {
    return ReadVersion(stream) && ReadRecordArray(stream, &world->records0) &&
           stream.ReadStringArray(&world->names) && ReadRecordArray(stream, &world->records1) &&
           ReadRecordArray(stream, &world->records2) && ReadRecordArray(stream, &world->records3) &&
           ReadRecordArray(stream, &world->records4) && ReadRecordArray(stream, &world->records5) &&
           ReadRecordArray(stream, &world->records6);
}

}  // namespace runtime
