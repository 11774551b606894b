// Reads arbitrary table text as one of a character package's files and
// loads a package over it: byte 0 picks the file (0 the package table, 1
// the effect table), the rest is line-form table text. Every file the load
// asks the cache for must lie inside the data folder, every image slot must
// answer to the base script or an extra script of the package table, and
// the package must load the model's part whatever the tables say. The
// kind's key table names a few actions, so input formulas are evaluated;
// every binding has a command and a slot of the table or none.
#include <cstdint>
#include <cstring>
#include <vector>

#include "character/character_package.h"
#include "model_block_writer/model_block_writer.h"
#include "runtime/base/log_hook.h"
#include "runtime/content/data_context.h"
#include "runtime/content/model_catalog.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"
#include "shell/app/app_input.h"
#include "shell/app/handler_registry.h"
#include "shell/input/key_table.h"
#include "shell/input/player_mode.h"

using namespace character;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void Quiet(uint32_t, const char*) {}

constexpr const char* kFiles[] = {"script\\fuzz\\deckhand.package.table",
                                  "script\\fuzz\\deckhand.effect.table"};

// The demo's skeleton shape: a head, two flagged spheres, a clip whose
// action has events, and the entries the package table names.
const std::vector<uint8_t>& Model() {
    static const std::vector<uint8_t> block = [] {
        tools::ModelDesc m;
        m.joints = {{"hips", -1, tools::kIdentity}, {"head", 0, tools::kIdentity}};
        m.subElements = {"models\\deckhand_clips", "gear"};
        m.clips = {{"walk", 0, 0, 0, 1.2f}, {"upper", 0, 0, 1, 1.0f}};
        m.clips[1].mask = 1;
        m.actions = {{"walk", 0, 1.2f, {{0.3f, 0, 6}, {0.9f, 0, 11}}}};
        m.spheres = {{1, 0, 1, 0.1f}, {2, 1, 0, 0.2f}};
        return tools::ModelBlockBytes(m);
    }();
    return block;
}

// The kind's class, whose key table the play mode keeps under id 1.
const ModelHandlerType& Kind() {
    static const ModelHandlerType kind = [] {
        auto* keys = new KeyTable(&g_keyTableOwner);
        const char* names[] = {"jump", "run", "use", "fire", "crouch"};
        for (int32_t i = 0; i < 5; ++i) keys->slots[i * 7].name = String::FromCString(names[i]);
        EnsurePlayerMode().AddKeyTable(1, keys);
        return ModelHandlerType{"character", nullptr, nullptr, nullptr, 1};
    }();
    return kind;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    static const LogLineHook saved = SetLogLineHook(Quiet);
    (void)saved;
    TableCache cache;
    auto* table = new DataTable();
    table->ParseText(String(reinterpret_cast<const char*>(data + 1), int32_t(size - 1)));
    table->AddRef();
    cache.tables.Add(table);
    cache.tableNames.Add(String::FromCString(kFiles[data[0] % 2]));
    cache.tableNames.UpdateHashes();
    TableCache* previous = g_dataContext.tableCache;
    g_dataContext.tableCache = &cache;

    std::vector<uint8_t> block = Model();
    LoadedElement element;
    element.block = reinterpret_cast<ModelData*>(block.data());
    CharacterRecord record;
    record.script = String::FromCString("script\\fuzz\\deckhand");
    {
        CharacterPackage package;
        package.Init(&element);
        package.catalogEntry = &record;
        package.characterClass = &Kind();
        package.Load();
        package.FinishLoad();
        Check(package.scriptImages.count >= 1);
        Check(package.animations.count == 2 && package.animations[0].events.count == 2);
        Check(package.eyeSphere == 0 && package.secondSphere == 1 && package.headJoint == 1);
        Check(package.inventory != nullptr);
        Check(package.ComputeMemoryUse() > 0);
        for (const InputBinding& binding : package.inputBindings) {
            Check(!binding.command.IsEmpty());
            Check(binding.keySlot >= -1 && binding.keySlot < kKeyTableSlots);
            Check(binding.keySlot == binding.defaultKeySlot && binding.kind == binding.defaultKind);
        }
        for (const String& name : cache.tableNames) Check(StaysInDataFolder(name.View()));
        for (const String& name : cache.blobNames) Check(StaysInDataFolder(name.View()));
        // One image slot per script asked for: the base, then each extra
        // one (an extra script named twice is asked once).
        Check(cache.blobNames.count <= package.scriptImages.count);
    }
    g_dataContext.tableCache = previous;
    cache.Destroy();
    return 0;
}
