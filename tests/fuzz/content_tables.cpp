// Reads arbitrary bytes as one of the game's content tables and builds from
// it what the game builds: the scene list of "script\scene.table", a scene's
// resource manifest, a character's sound set and an action table's action
// set (every row also parsed on its own as an action definition). Every
// name a list holds must be found again, every list must agree with its
// groups, and everything must let go of the table cleanly.
//
// Byte 0 bit 0 reads the rest as JSON instead of line-form table text.
#include <cstdint>
#include <cstring>

#include "runtime/base/counted_string.h"
#include "runtime/base/log_hook.h"
#include "script/shells/action_definition.h"
#include "script/shells/scene_catalog.h"
#include "script/table/resource_manifest.h"
#include "script/table/table_node.h"

using namespace runtime;
using namespace script;

namespace {

volatile uint64_t g_sink;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void Quiet(uint32_t, const char*) {}

uint64_t Touch(TextRef text) {
    uint64_t sum = uint64_t(text.length);
    for (int32_t i = 0; i < text.length; ++i) sum += uint8_t(text.data[i]);
    return sum;
}

// Every name is found at an index that holds the same name.
void CheckFound(const HashedStringArray& names) {
    for (int i = 0; i < names.count; ++i) {
        const int found = names.Find(names[i].View());
        Check(found >= 0 && found < names.count && names[found].Equals(names[i].View()));
    }
}

void CheckGroups(const HashedStringArray& names, const baseArray<int32_t>& groups,
                 int32_t groupCount) {
    CheckFound(names);
    Check(groups.count == names.count);
    for (int32_t group : groups) Check(group >= -1 && group < groupCount);
}

void CheckManifest(const ResourceManifest& record) {
    const int32_t groups = record.groups.count;
    CheckGroups(record.modelNames, record.modelGroups, groups);
    CheckGroups(record.characterNames, record.characterGroups, groups);
    CheckGroups(record.soundNames, record.soundGroups, groups);
    CheckGroups(record.imageNames, record.imageGroups, groups);
    CheckGroups(record.scriptNames, record.scriptGroups, groups);
    CheckGroups(record.actionNames, record.actionGroups, groups);
    CheckFound(record.textImageNames);
    g_sink = g_sink + uint64_t(ResourceManifest::MemorySize(&record));
}

uint64_t TouchDefinition(const ActionDefinition& definition) {
    uint64_t sum = Touch(definition.name.View()) + Touch(definition.eventModule.View()) +
                   Touch(definition.setupModule.View());
    for (const ActionEvent& event : definition.events) {
        Check(event.row != nullptr);
        Check(event.kind >= kActionKindNone && event.kind <= kActionKindLabel);
        sum += Touch(event.text.View()) + Touch(event.package.View()) + Touch(event.target.View()) +
               uint64_t(event.row->Count()) + event.flags;
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const LogLineHook saved = SetLogLineHook(Quiet);
    (void)saved;
    if (size == 0 || size > (1u << 20)) return 0;
    auto* table = new DataTable();
    table->AddRef();
    const String text(reinterpret_cast<const char*>(data + 1), int32_t(size - 1));
    if ((data[0] & 1) != 0) {
        table->ParseJson(text);
    } else {
        table->ParseText(text);
    }

    {
        SceneCatalog catalog;
        SceneCatalog::Build(&catalog, *table);
        Check(catalog.sceneNames.count == catalog.scenes.count);
        CheckFound(catalog.sceneNames);
        uint64_t sum = 0;
        for (const SceneEntry& entry : catalog.scenes) {
            sum += uint64_t(entry.load) + entry.test + entry.background + entry.sequence;
            Check(entry.test + entry.background + entry.sequence <= 1);
        }
        g_sink = g_sink + sum;
    }
    {
        ResourceManifest record;
        ResourceManifest::Build(&record, *table);
        CheckManifest(record);
    }
    {
        ResourceManifest record;
        SoundSet::Build(&record, *table);
        CheckManifest(record);
    }
    {
        ResourceManifest record;
        ActionSet::Build(&record, *table);
        CheckManifest(record);
        Check(record.actionDefinitions.count == record.actionNames.count);
        for (const ActionDefinition* definition : record.actionDefinitions) {
            Check(definition != nullptr && definition->useCount >= 1);
            g_sink = g_sink + TouchDefinition(*definition);
        }
    }
    for (int r = 0; r < table->root.Count(); ++r) {
        ActionDefinition definition;
        ParseActionDefinition(&definition, table->root.ChildAt(r));
        g_sink = g_sink + TouchDefinition(definition);
    }
    table->Release();
    return 0;
}
