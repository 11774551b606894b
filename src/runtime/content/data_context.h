// The data context: the one table through which the game reaches loaded
// content. Three sets of twelve slots: the current set, read by every user
// at the moment of use (nobody keeps a catalog pointer of its own); the
// system set, written by the loaders; the owned set, recording what the
// loaders made and must free. Each loader writes its new object into the
// owned and system slots and then copies the whole system set over the
// current one. The system and owned sets together are the DataManager.
//
// The fixed points of the game's life:
//   main loop start  InitDataContext, LoadSystemImagePackages, OpenShaderPackage
//   game start       LoadSystemImagePackages, EnsureSoundCatalog
//   scene start      LoadGameContent
//   scene end        UnloadGameContent, DataManager::Reset
//   shut-down        DataManager::Release (then ResetDataContext for a restart)
//
// Main thread only; no lock.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/string_array.h"
#include "runtime/content/content_services.h"

namespace script {
class TableCache;
}  // namespace script

namespace runtime {

class ModelCatalog;
class SoundCatalog;

class TextureCatalog;
struct ImagePackage;
struct ImagePackageSet;
struct MaterialSet;

constexpr int32_t kDataSlotCount = 12;

// Named objects with virtual destructors.
class ObjectRegistry {
public:
    ObjectRegistry() = default;
    ~ObjectRegistry() { Clear(); }
    ObjectRegistry(const ObjectRegistry&) = delete;
    ObjectRegistry& operator=(const ObjectRegistry&) = delete;

    // Takes the object; false (object destroyed) when memory runs out.
    bool Add(const String& name, ContextObject* object);
    // The object of that name, null when absent.
    ContextObject* Find(TextRef name) const;
    // Destroys every object.
    void Clear();

    baseArray<ContextObject*> objects;
    StringArray names;
};

// The five engine image packages.
struct GraphicsPackageSet {
    ImagePackage* main = nullptr;
    ImagePackage* fonts = nullptr;
    ImagePackage* reflection = nullptr;
    ImagePackage* detail = nullptr;
    ImagePackage* shadow = nullptr;
};

// Package names of GraphicsPackageSet, in its order.
constexpr char kGraphicsMainPackage[] = "graphics\\main";
constexpr char kGraphicsFontsPackage[] = "graphics\\fonts";
constexpr char kGraphicsReflectionPackage[] = "graphics\\reflection";
constexpr char kGraphicsDetailPackage[] = "graphics\\detail";
constexpr char kGraphicsShadowPackage[] = "graphics\\shadow";

// One set of slots, in slot order.
struct DataSet {
    script::TableCache* tableCache = nullptr;  // 0
    ContextObject* effectEditors = nullptr;    // 1: the global effect registry
    SoundCatalog* soundCatalog = nullptr;      // 2
    ContextObject* textPackages = nullptr;     // 3: the text package master
    ImagePackageSet* imagePackages = nullptr;  // 4
    GraphicsPackageSet* graphics = nullptr;    // 5
    TextureCatalog* textures = nullptr;        // 6
    MaterialSet* materials = nullptr;          // 7
    ModelCatalog* models = nullptr;            // 8
    ContextObject* archiveIndex = nullptr;     // 9: nothing fills it
    ContextObject* object = nullptr;           // 10: nothing fills it
    void* shaderPackage = nullptr;             // 11
};

struct DataManager {
    DataSet system;
    DataSet owned;

    // End of a scene: purges the table cache, forgets the graphics set's
    // packages, resets the image packages and the text packages. Frees
    // nothing else.
    static void Reset();
    // Shut-down: destroys every owned object, clears the system and owned
    // sets; the current set is left as it was.
    static void Release();
};

extern DataSet g_dataContext;  // the current set
extern DataManager g_dataManager;

// Copies the system set over the current set.
void PublishSystemSet();

// Table cache (made when the current slot 0 is empty), effect editors and
// image package set.
void InitDataContext();
// The effects system's global registry; null without the effects services.
ContextObject* InitEffectEditors();
// The graphics set with "graphics\main" and "graphics\fonts", every image
// of both made resident.
void LoadSystemImagePackages();
// "shader.x000" under the data folder, once.
void OpenShaderPackage();
// The sound catalog, once per process.
void EnsureSoundCatalog();
// Start-up hands the text package master over (slot 3); the data context
// destroys it at release.
void SetTextPackageMaster(ContextObject* master);

// The scene-independent content: reflection, detail and shadow packages,
// materials, models, textures; bound; characters and element scripts read.
// Nothing while the models are loaded.
void LoadGameContent();
// Frees textures, models and materials and clears their slots.
void UnloadGameContent();
void BindContentToRenderer();

// The fonts package's item of that name; null without one.
void* FindFontImage(TextRef name);

// Before a restart: DataManager::Release and the current set zeroed.
void ResetDataContext();

}  // namespace runtime
