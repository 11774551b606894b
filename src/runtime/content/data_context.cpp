/*
 * Creates, publishes and frees the shared content of the game. A loader records its new object in
 * the owned set, which decides what is freed, and in the system set, which is then copied over the
 * current set that the helpers here read. Work on other subsystems goes through the callbacks of
 * Content(), and most steps are skipped when their callback is null. InitDataContext has to come
 * first, because package lookups need the image package set it publishes; LoadSystemImagePackages
 * must precede LoadGameContent, which adds its packages to the graphics set made there.
 */
#include "runtime/content/data_context.h"

#include <new>

#include "runtime/base/heap_regions.h"
#include "runtime/base/heap_scope.h"
#include "runtime/base/mspace.h"
#include "runtime/content/material_set.h"
#include "runtime/content/model_catalog.h"
#include "runtime/content/model_data.h"
#include "runtime/content/sound_catalog.h"
#include "runtime/content/texture_catalog.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"

namespace runtime {

DataSet g_dataContext;
DataManager g_dataManager;

namespace {

constexpr char kShaderPackageFileName[] = "shader.x000";

// Uses a package's image or item count; 0 without the service.
int32_t ImageCount(const ImagePackage* package) {
    const auto count = Content().imageCount;
    return package != nullptr && count != nullptr ? count(package) : 0;
}

int32_t ItemCount(const ImagePackage* package) {
    const auto count = Content().itemCount;
    return package != nullptr && count != nullptr ? count(package) : 0;
}

void* UseImage(ImagePackage* package, int32_t image) {
    const auto use = Content().useImage;
    // The count of 0 marks the image as wanted for good, so no matching release is needed.
    return use != nullptr ? use(package, image, 0) : nullptr;
}

ImagePackage* GetImagePackage(TextRef name) {
    const auto get = Content().getImagePackage;
    // Looks in the current set, not the system set: a new image package set is found only after
    // PublishSystemSet has run.
    ImagePackageSet* set = g_dataContext.imagePackages;
    return set != nullptr && get != nullptr ? get(set, name) : nullptr;
}

// Fills a material set's image slots from a package; slots beyond the
// package's images (or images beyond the slots) are left alone.
void FillImageSlots(RelArray<RunTimeRef<PackageImage>>& slots, ImagePackage* package) {
    const int32_t images = ImageCount(package);
    for (int32_t i = 0; i < images; ++i) {
        void* image = UseImage(package, i);
        // With 6 images and 4 slots, all six images are put in use but only slots 0 to 3 are
        // written. A set with no slot arrays has count 0 and takes nothing.
        if (static_cast<uint32_t>(i) < slots.count)
            slots[static_cast<uint32_t>(i)].Set(static_cast<PackageImage*>(image));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Object registry

bool ObjectRegistry::Add(const String& name, ContextObject* object) {
    // An object and its name share one index in the two arrays, so both must grow together. The
    // registry owns the object from the call on, even on failure, and the caller must not delete
    // it after false.
    const int32_t index = objects.Grow(1);
    if (index < 0) {
        delete object;
        return false;
    }
    objects[index] = object;
    if (names.Add(name) < 0) {
        // Takes back the slot just added, so that the arrays stay the same length and Clear does
        // not delete this object a second time.
        objects.count -= 1;
        delete object;
        return false;
    }
    return true;
}

ContextObject* ObjectRegistry::Find(TextRef name) const {
    const int32_t index = names.Find(name);
    // The index found among the names is used directly on the objects; the upper bound covers a
    // name without an object beside it.
    return index >= 0 && index < objects.count ? objects[index] : nullptr;
}

void ObjectRegistry::Clear() {
    for (int32_t i = 0; i < objects.count; ++i) delete objects[i];
    objects.clear();
    names.Clear();
}

// ---------------------------------------------------------------------------
// Loaders

void PublishSystemSet() {
    // All twelve slots are overwritten. A pointer written only to the current set would be lost
    // here, so loaders write to the system set first.
    g_dataContext = g_dataManager.system;
}

ContextObject* InitEffectEditors() {
    return Content().createEffectRegistry != nullptr ? Content().createEffectRegistry() : nullptr;
}

void InitDataContext() {
    DataSet& system = g_dataManager.system;
    DataSet& owned = g_dataManager.owned;
    HeapScope scope(SharedHeap);
    // The test is on the current set, which DataManager::Release leaves untouched. A restart must
    // therefore go through ResetDataContext, or the old pointer would keep a new cache from being
    // made.
    if (g_dataContext.tableCache == nullptr && Content().createTableCache != nullptr) {
        script::TableCache* cache = Content().createTableCache();
        owned.tableCache = cache;
        system.tableCache = cache;
    }
    // A registry made again replaces the one before, which is destroyed.
    ContextObject* registry = InitEffectEditors();
    // The comparison keeps a registry alive when the service hands back the same one. If the
    // service returns null, the old registry is still destroyed and the slot becomes empty.
    if (owned.effectEditors != nullptr && owned.effectEditors != registry)
        delete owned.effectEditors;
    owned.effectEditors = registry;
    system.effectEditors = registry;
    if (Content().createImagePackageSet != nullptr) {
        ImagePackageSet* set = Content().createImagePackageSet();
        if (owned.imagePackages != nullptr && Content().destroyImagePackageSet != nullptr)
            Content().destroyImagePackageSet(owned.imagePackages);
        owned.imagePackages = set;
        system.imagePackages = set;
    }
    PublishSystemSet();
    // Comes after publishing, because the readers told here look up the table cache in the current
    // set.
    if (Content().dataContextReady != nullptr) Content().dataContextReady();
}

void LoadSystemImagePackages() {
    GraphicsPackageSet* graphics = g_dataContext.graphics;
    // On a later call the existing set is reused and its package pointers are fetched again, which
    // refills main and fonts after DataManager::Reset has blanked them.
    if (graphics == nullptr) {
        HeapScope scope(SharedHeap);
        graphics = new (std::nothrow) GraphicsPackageSet;
        if (graphics == nullptr) return;
    }
    g_dataManager.owned.graphics = graphics;
    g_dataManager.system.graphics = graphics;
    graphics->main = GetImagePackage(TextRef(kGraphicsMainPackage));
    graphics->fonts = GetImagePackage(TextRef(kGraphicsFontsPackage));
    if (graphics->fonts != nullptr && Content().addPackageUse != nullptr)
        Content().addPackageUse(graphics->fonts);
    PublishSystemSet();
    // Resident before the first frame draws them.
    const int32_t images = ImageCount(graphics->main);
    // A null package counts as 0 images, so the loop needs no check of its own; the fonts loop
    // below relies on the same rule.
    for (int32_t i = 0; i < images; ++i) UseImage(graphics->main, i);
    const int32_t items = ItemCount(graphics->fonts);
    if (Content().useItem != nullptr)
        for (int32_t i = 0; i < items; ++i) Content().useItem(graphics->fonts, i, 0);
}

void OpenShaderPackage() {
    DataSet& owned = g_dataManager.owned;
    // Tests the owned slot, so a block that was read is kept for later calls, while a failed read
    // leaves null and the next call tries again.
    if (owned.shaderPackage == nullptr && Content().readShaderPackage != nullptr) {
        const Path path = Path::CombineCStr(g_projectFolders.dataFolder, kShaderPackageFileName);
        void* block = Content().readShaderPackage(path);
        owned.shaderPackage = block;
        g_dataManager.system.shaderPackage = block;
    }
    PublishSystemSet();
}

void EnsureSoundCatalog() {
    if (g_dataContext.soundCatalog != nullptr) return;
    SoundCatalog* catalog = CreateSoundCatalog();
    g_dataManager.owned.soundCatalog = catalog;
    g_dataManager.system.soundCatalog = catalog;
    PublishSystemSet();
}

void SetTextPackageMaster(ContextObject* master) {
    DataSet& owned = g_dataManager.owned;
    // Handing over the master already held is harmless; a different one, or null, destroys the one
    // before.
    if (owned.textPackages != nullptr && owned.textPackages != master) delete owned.textPackages;
    owned.textPackages = master;
    g_dataManager.system.textPackages = master;
    PublishSystemSet();
}

void LoadGameContent() {
    // The models slot stands for the whole scene content: UnloadGameContent must clear it before
    // anything here is loaded again.
    if (g_dataContext.models != nullptr) return;
    DataSet& system = g_dataManager.system;
    DataSet& owned = g_dataManager.owned;
    if (GraphicsPackageSet* graphics = system.graphics) {
        graphics->reflection = GetImagePackage(TextRef(kGraphicsReflectionPackage));
        graphics->detail = GetImagePackage(TextRef(kGraphicsDetailPackage));
        graphics->shadow = GetImagePackage(TextRef(kGraphicsShadowPackage));
    }
    {
        // The scope covers materials and models only; it ends before the texture catalog is
        // created.
        HeapScope scope(LoadHeap);
        MaterialSet* materials = LoadMaterialSet();
        owned.materials = materials;
        system.materials = materials;
        ModelCatalog* models = LoadModelCatalog();
        owned.models = models;
        system.models = models;
    }
    TextureCatalog* textures = CreateTextureCatalog();
    owned.textures = textures;
    system.textures = textures;
    // Must precede the binding and the model calls below, which take the catalogs from the current
    // set.
    PublishSystemSet();
    BindContentToRenderer();
    if (ModelCatalog* models = g_dataContext.models) {
        models->LoadCharacterTable();
        models->LoadElementScripts();
    }
}

void BindContentToRenderer() {
    MaterialSet* materials = g_dataContext.materials;
    // Without a material set nothing at all is bound, neither texture packages nor model textures.
    if (materials == nullptr) return;
    if (GraphicsPackageSet* graphics = g_dataContext.graphics) {
        // The empty set made for a missing file has no slot arrays.
        FillImageSlots(materials->reflectionTextures, graphics->reflection);
        FillImageSlots(materials->lightmapTextures, graphics->detail);
        // Shadow images have no slots in the material set; they are only put in use.
        const int32_t shadows = ImageCount(graphics->shadow);
        for (int32_t i = 0; i < shadows; ++i) UseImage(graphics->shadow, i);
    }
    if (TextureCatalog* textures = g_dataContext.textures) {
        if (Content().useTextureEntry != nullptr) {
            for (int32_t i = 0; i < textures->packages.count; ++i) {
                TexturePackageRecord* package = textures->packages[i];
                // Uses entry 0 of each package and no other. A package without a renderer object
                // or without entries is passed over.
                if (package->object != nullptr && package->EntryCount() > 0)
                    Content().useTextureEntry(package->object, 0);
            }
        }
    }
    if (ModelCatalog* models = g_dataContext.models) {
        for (int32_t i = 0; i < models->ElementCount(); ++i) {
            LoadedElement* element = models->Element(i);
            if (element == nullptr) continue;
            models->ResolveTypeRecord(element);
            model_block::BindTextures(element->block, g_dataContext.textures);
        }
    }
}

void UnloadGameContent() {
    DataSet& system = g_dataManager.system;
    DataSet& owned = g_dataManager.owned;
    // Nulling the owned slots afterwards keeps DataManager::Release from freeing the same catalogs
    // again. The current set still holds the old pointers until the publish at the end, so nothing
    // may read content through it in between.
    delete owned.textures;
    FreeModelCatalog(owned.models);
    FreeMaterialSet(owned.materials);
    owned.textures = nullptr;
    owned.models = nullptr;
    owned.materials = nullptr;
    system.textures = nullptr;
    system.models = nullptr;
    system.materials = nullptr;
    PublishSystemSet();
}

void* FindFontImage(TextRef name) {
    const GraphicsPackageSet* graphics = g_dataContext.graphics;
    if (graphics == nullptr || graphics->fonts == nullptr || Content().findItem == nullptr)
        return nullptr;
    return Content().findItem(graphics->fonts, name);
}

void DataManager::Reset() {
    DataSet& system = g_dataManager.system;
    if (system.tableCache != nullptr && Content().purgeTableCache != nullptr)
        Content().purgeTableCache(system.tableCache);
    // Blanks the set in place. The current set points to the same object and sees the change
    // without a publish. The packages themselves are not freed here; they belong to the image
    // package set, which is reset next.
    if (system.graphics != nullptr) *system.graphics = GraphicsPackageSet{};
    if (system.imagePackages != nullptr && Content().resetImagePackageSet != nullptr)
        Content().resetImagePackageSet(system.imagePackages);
    if (system.textPackages != nullptr) system.textPackages->Flush();
}

void DataManager::Release() {
    // Works from the owned set alone, since the system set holds the same pointers and freeing
    // from both would free twice. The services must still be installed, because the table cache
    // and image packages are destroyed through them.
    DataSet& owned = g_dataManager.owned;
    delete owned.archiveIndex;
    delete owned.object;
    delete owned.textures;
    FreeMaterialSet(owned.materials);
    FreeModelCatalog(owned.models);
    delete owned.soundCatalog;
    delete owned.textPackages;
    delete owned.effectEditors;
    if (owned.tableCache != nullptr && Content().destroyTableCache != nullptr)
        Content().destroyTableCache(owned.tableCache);
    if (owned.imagePackages != nullptr && Content().destroyImagePackageSet != nullptr)
        Content().destroyImagePackageSet(owned.imagePackages);
    delete owned.graphics;
    if (owned.shaderPackage != nullptr) {
        if (Content().freeShaderPackage != nullptr)
            Content().freeShaderPackage(owned.shaderPackage);
        else
            MemFree(owned.shaderPackage);
    }
    g_dataManager.system = DataSet{};
    // With both sets empty, a second Release finds nothing to free.
    g_dataManager.owned = DataSet{};
}

void ResetDataContext() {
    DataManager::Release();
    // Release leaves the current set pointing at destroyed objects; clearing it lets
    // InitDataContext and EnsureSoundCatalog make new ones.
    g_dataContext = DataSet{};
}

}  // namespace runtime
