// Reads arbitrary bytes as the data folder of the game's content and loads
// it as the data context does: the material set (its slots filled from the
// graphics packages), the model catalog (its types bound from the script
// tables), the texture catalog and its packages, every element of the
// catalog with the shared sub-elements it names, the render list, the sound
// catalog and its banks. What the loaders write into the blocks in place
// must leave them as their checks accepted them. Then every element is
// unloaded and the content released: the run-time handles the loaders
// attached to the blocks must all be given back.
//
// Byte 0 holds options: bit 0 maps the sound banks, bit 1 unloads the
// elements last to first, bits 2-4 and 5-7 give the image counts of the
// reflection and detail packages. The rest is files until the input ends,
// each u8 name (an index into kNames), u16 size and that many bytes (fewer
// when the input ends first). A later file of the same name replaces it.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/base/heap_regions.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mt_random.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"
#include "runtime/content/material_set.h"
#include "runtime/content/model_catalog.h"
#include "runtime/content/model_data.h"
#include "runtime/content/sound_catalog.h"
#include "runtime/content/texture_catalog.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "runtime/files/run_time_handle.h"

using namespace runtime;

namespace {

// The files an input can hold, relative to the data folder. The model
// catalog in the corpus's starting inputs lists the elements "a", "b" and
// "c\d".
constexpr const char* kNames[] = {
    "model.m000",          "mtl.m000",         "textures.table",   "world.t000", "props.t000",
    "shared/parts.s000",   "shared/more.s000", "a.0000",           "b.0000",     "c/d.0000",
    "sound/catalog.table", "sound/main.v000",  "sound/voice.v000",
};
constexpr uint32_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

// Elements loaded per input, at most.
constexpr int32_t kMaxElements = 16;

// The user interface's image packages as the data context sees them: the
// graphics packages whose images fill the material set's slots, with image
// counts an input chooses.
constexpr int32_t kMaxImages = 7;
constexpr const char* kImagePackageNames[] = {kGraphicsReflectionPackage, kGraphicsDetailPackage,
                                              kGraphicsShadowPackage};
struct FakeImagePackage {
    int32_t images = 0;
    uint8_t records[kMaxImages] = {};
};
FakeImagePackage g_imagePackages[3];
uint8_t g_imagePackageSet;

// The script tables the catalog reads, as the table cache would give them:
// the characters table has a character with a model and one without; any
// other table (an element script table) has a row for every element name,
// naming a type and a script.
void ForEachTableRow(script::TableCache*, TextRef name, CatalogRowVisitor visit, void* user) {
    static int32_t row;
    CatalogRow r;
    r.row = reinterpret_cast<CatalogTableRow*>(&row);
    if (name.length == int32_t(strlen(kCharacterTableName)) &&
        memcmp(name.data, kCharacterTableName, size_t(name.length)) == 0) {
        CatalogCell model;
        model.name = TextRef("model");
        model.isText = true;
        model.text = TextRef("a");
        r.name = TextRef("characters\\hero");
        r.cells = &model;
        r.cellCount = 1;
        visit(user, r);
        r.name = TextRef("characters\\extra");
        r.cellCount = 0;
        visit(user, r);
        return;
    }
    const ModelCatalog* catalog = g_dataContext.models;
    if (catalog == nullptr || catalog->Lists() == nullptr) return;
    CatalogCell cells[2];
    cells[0].name = TextRef("type");
    cells[0].isText = true;
    cells[0].text = TextRef("gun");
    cells[1].name = TextRef("script");
    cells[1].isText = true;
    cells[1].text = TextRef("weapon");
    r.cells = cells;
    r.cellCount = 2;
    const int32_t count = catalog->Lists()->names.count;
    for (int32_t i = 0; i < count && i < kMaxElements; ++i) {
        r.name = catalog->ElementName(i);
        visit(user, r);
    }
}

ContentServices FakeServices() {
    ContentServices s;
    s.createImagePackageSet = [] { return reinterpret_cast<ImagePackageSet*>(&g_imagePackageSet); };
    s.destroyImagePackageSet = [](ImagePackageSet*) {};
    s.getImagePackage = [](ImagePackageSet*, TextRef name) -> ImagePackage* {
        for (size_t k = 0; k < 3; ++k)
            if (static_cast<size_t>(name.length) == strlen(kImagePackageNames[k]) &&
                memcmp(name.data, kImagePackageNames[k], strlen(kImagePackageNames[k])) == 0)
                return reinterpret_cast<ImagePackage*>(&g_imagePackages[k]);
        return nullptr;
    };
    s.imageCount = [](const ImagePackage* p) {
        return reinterpret_cast<const FakeImagePackage*>(p)->images;
    };
    s.useImage = [](ImagePackage* p, int32_t i, int32_t) -> void* {
        return &reinterpret_cast<FakeImagePackage*>(p)->records[i];
    };
    s.forEachTableRow = &ForEachTableRow;
    return s;
}

volatile uint64_t g_sink;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void Quiet(uint32_t, const char*) {}

// The data folder, in a folder of its own, emptied for every input.
const std::filesystem::path& DataFolder() {
    static const std::filesystem::path folder = [] {
        std::string name = (std::filesystem::temp_directory_path() / "fuzz-content-XXXXXX");
        if (mkdtemp(name.data()) == nullptr) std::abort();
        static std::string removed;
        removed = name;
        std::atexit([] { std::filesystem::remove_all(removed); });
        return std::filesystem::path(name);
    }();
    return folder;
}

bool WriteFile(const std::filesystem::path& file, const uint8_t* data, size_t size) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    FILE* f = fopen(file.c_str(), "wb");
    if (f == nullptr) return false;
    const bool written = size == 0 || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && written;
}

// What the loaders wrote into a block in place (run-time handles, texture
// words) must leave it as its checks accepted it.
void CheckElement(const ModelData* block) {
    Check(ModelData::Check(block, block->size));
}

void CheckShared(ModelCatalog* catalog) {
    for (const SharedEntry* entry : catalog->Lists()->shared)
        if (entry != nullptr && entry->data != nullptr)
            Check(SharedBlock::Check(entry->data, entry->data->size));
}

void CheckTexturePackages(const TextureCatalog* catalog) {
    if (catalog == nullptr) return;
    for (const TexturePackageRecord* package : catalog->packages) {
        uint32_t size = 0;
        memcpy(&size, package->block + 4, sizeof(size));
        Check(texture_package::CheckBlock(package->block, size));
    }
}

uint64_t TouchElement(const LoadedElement& element) {
    ModelData* block = element.block;
    CheckElement(block);
    uint64_t sum = block->size;
    for (const TexturePackageRef& ref : block->textures)
        if (const TexturePackageRecord* package = ref.package.Get()) sum += package->EntryCount();
    if (const SkeletonData* table = block->Skeleton()) {
        for (const ClipRecord& attachment : table->clips)
            if (const CurveBlock* record = attachment.bound.Get())
                sum += uint32_t(record->trackCount);
        for (const SubElementRef& ref : table->subElements)
            if (const SharedEntry* entry = ref.owner.Get()) sum += entry->reloadRequested;
    }
    sum += static_cast<uint64_t>(ModelData::ResolveLinks(block));
    CheckElement(block);
    ModelData::Totals totals;
    ModelData::Statistics(block, &totals);
    return sum + static_cast<uint64_t>(totals.textureBytes + totals.surfaces);
}

uint64_t TouchRenderList(ModelCatalog* catalog) {
    RenderMeshList list;
    list.Gather(catalog);
    uint64_t sum = 0;
    for (const ModelMesh* mesh : list.meshes) {
        for (const MeshCapsule& capsule : mesh->capsules) sum += uint32_t(capsule.joint);
        for (const MeshSubset& surface : mesh->subsets)
            if (const auto* record = surface.material.Get<const MaterialRecord>())
                sum += record->index;
    }
    for (const ParameterRecord* part : list.parts) sum += part->words[0];
    return sum;
}

uint64_t TouchSounds(SoundCatalog* catalog) {
    if (catalog == nullptr) return 0;
    MtRandom random;
    random.Seed(1);
    uint64_t sum = 0;
    for (SoundBank* bank : catalog->banks) {
        for (uint32_t k = 0; k < bank->variantNames.count && k < 8; ++k) {
            SoundRef ref;
            if (!catalog->Resolve(ref, bank->variantNames.Names()[k].View())) continue;
            if (const SoundEntry* entry = ref.PickVariant(random, 0)) sum += entry->words[0];
        }
        for (uint32_t i = 0; i < bank->samples.count; ++i) {
            uint32_t size = 0;
            const uint8_t* data = bank->GetSample(i, &size);
            if (size > 0) sum += data[0] + data[size - 1];
        }
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        SetLogLineHook(Quiet);
        ReserveHeapRegions();
        // Engine paths name a drive; "C:" is the root.
        g_projectFolders.dataFolder = Path(("C:" + DataFolder().string()).c_str());
        SetContentServices(FakeServices());
        return true;
    }();
    (void)ready;
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t options = data[0];

    const std::filesystem::path& folder = DataFolder();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        std::filesystem::remove_all(entry.path(), error);
    size_t at = 1;
    while (size - at >= 3) {
        const uint32_t name = data[at] % kNameCount;
        size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        if (length > size - at) length = size - at;
        if (!WriteFile(folder / kNames[name], data + at, length)) return 0;
        at += length;
    }

    const uint32_t handles = LiveRunTimeHandles();
    g_mapSoundBanks = (options & 1) != 0;
    g_imagePackages[0].images = (options >> 2) & 7;
    g_imagePackages[1].images = (options >> 5) & 7;
    g_imagePackages[2].images = 2;
    InitDataContext();
    LoadSystemImagePackages();
    LoadGameContent();
    if (const MaterialSet* materials = g_dataContext.materials)
        Check(CheckMaterialSet(materials, materials->size));
    if (const ModelCatalog* catalog = g_dataContext.models)
        Check(catalog->size < kModelCatalogHeaderSize ||
              ModelCatalog::CheckBlock(catalog, catalog->size));
    EnsureSoundCatalog();
    CheckTexturePackages(g_dataContext.textures);
    uint64_t sum = TouchSounds(g_dataContext.soundCatalog);
    if (ModelCatalog* catalog = g_dataContext.models) {
        const int32_t count = catalog->ElementCount();
        const int32_t n = count < kMaxElements ? count : kMaxElements;
        for (int32_t i = 0; i < n; ++i)
            if (const LoadedElement* element = GetModelElement(i)) sum += TouchElement(*element);
        CheckShared(catalog);
        sum += TouchRenderList(catalog);
        // An element unloaded while others hold its shared blocks, then
        // loaded again.
        if (n > 0) {
            catalog->UnloadElement(0);
            if (const LoadedElement* element = GetModelElement(0)) sum += TouchElement(*element);
        }
        for (int32_t k = 0; k < n; ++k) catalog->UnloadElement((options & 2) != 0 ? n - 1 - k : k);
        sum += TouchRenderList(catalog);
    }
    g_sink = sum;
    ResetDataContext();
    g_mapSoundBanks = false;
    // Every handle a loader attached was given back with its block.
    Check(LiveRunTimeHandles() == handles);
    return 0;
}
