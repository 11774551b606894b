// What the content catalogs ask of the subsystems above the runtime: the
// table cache and its tables (script), image and text packages (user
// interface), effect editors (effects), texture and shader packages
// (renderer), element types' scripts (game flow), element classes (rules)
// and character packages (characters). The program installs the real ones
// at start; a member left null answers as the subsystem would when it has
// nothing (no table, no package, nothing to release), and tests install
// fakes.
//
// Objects of those subsystems are opaque here; objects the data context
// destroys on their owners' behalf derive from ContextObject.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"

namespace script {
class TableCache;
struct ScriptModule;
}  // namespace script

namespace character {
class CharacterPackage;
}  // namespace character

namespace runtime {

class ModelCatalog;
class Path;

struct CatalogTableRow;
struct ElementClass;
struct ImagePackage;
struct ImagePackageSet;

// Base of the data context's objects that are destroyed through their
// virtual destructor (the text package master, slot 10, the effect
// editors). Flush is the scene-end reset.
class ContextObject {
public:
    virtual ~ContextObject() = default;
    virtual void Flush() {}
};

// One cell of a table row: its name and, when its first value is text,
// that text.
struct CatalogCell {
    TextRef name;
    bool isText = false;
    TextRef text;
};

// One row of a table: its name, the row itself (kept by the catalogs as a
// reference) and its cells in order.
struct CatalogRow {
    TextRef name;
    CatalogTableRow* row = nullptr;
    const CatalogCell* cells = nullptr;
    int32_t cellCount = 0;
};

using CatalogRowVisitor = void (*)(void* user, const CatalogRow& row);

struct ContentServices {
    // --- script: the table cache --------------------------------------
    script::TableCache* (*createTableCache)() = nullptr;
    // Destroy and free.
    void (*destroyTableCache)(script::TableCache* cache) = nullptr;
    void (*purgeTableCache)(script::TableCache* cache) = nullptr;
    // Told when InitDataContext has made the context current, so that
    // readers of the table cache (the script shell) find it again after a
    // restart made them anew.
    void (*dataContextReady)() = nullptr;
    // Visits every row of the table of that name, taken from the cache
    // (a missing table reads as empty and visits nothing).
    void (*forEachTableRow)(script::TableCache* cache, TextRef name, CatalogRowVisitor visit,
                            void* user) = nullptr;

    // --- user interface: image packages -------------------------------
    ImagePackageSet* (*createImagePackageSet)() = nullptr;
    // Clears the set, frees its arrays and the set.
    void (*destroyImagePackageSet)(ImagePackageSet* set) = nullptr;
    void (*resetImagePackageSet)(ImagePackageSet* set) = nullptr;
    // The package of that name, loaded the first time (".i000" appended).
    ImagePackage* (*getImagePackage)(ImagePackageSet* set, TextRef name) = nullptr;
    void (*addPackageUse)(ImagePackage* package) = nullptr;
    int32_t (*imageCount)(const ImagePackage* package) = nullptr;
    int32_t (*itemCount)(const ImagePackage* package) = nullptr;
    // Adds count uses (0: always wanted) and asks for the image; the image
    // record.
    void* (*useImage)(ImagePackage* package, int32_t image, int32_t count) = nullptr;
    void* (*useItem)(ImagePackage* package, int32_t item, int32_t count) = nullptr;
    // The item of that name, null when absent.
    void* (*findItem)(ImagePackage* package, TextRef name) = nullptr;

    // --- effects ------------------------------------------------------
    // The data context's effect editor registry with its kinds registered;
    // null when it cannot be made.
    ContextObject* (*createEffectRegistry)() = nullptr;

    // --- renderer -----------------------------------------------------
    // The shader package as one block in LoadHeap, null when missing; and
    // its release.
    void* (*readShaderPackage)(const Path& path) = nullptr;
    void (*freeShaderPackage)(void* block) = nullptr;
    // A texture package: the renderer's object and its tagged block (tag,
    // size, ..., entries at 32); null when missing, of another version or
    // malformed. Without these the catalog reads and checks the block
    // itself and keeps no renderer object.
    void* (*loadTexturePackage)(const Path& path, void** block) = nullptr;
    void (*destroyTexturePackage)(void* package) = nullptr;
    // Adds a use to an entry so that its texture is made.
    void (*useTextureEntry)(void* package, uint32_t entry) = nullptr;

    // --- playback ------------------------------------------------------
    // Frees a sound entry's decoded data.
    void (*freeDecodedSound)(struct DecodedSound* sound) = nullptr;

    // --- model system -------------------------------------------------
    // Releases and frees the model-system object of a loaded element.
    void (*releaseElementObject)(void* object) = nullptr;

    // --- game flow: element scripts -----------------------------------
    // Loads the script module of that file, with a reference taken; null
    // when it cannot be had.
    script::ScriptModule* (*loadScriptModule)(const String& fileName) = nullptr;
    void (*releaseScriptModule)(script::ScriptModule* module) = nullptr;
    // Runs the module's top level; the program instance.
    void* (*runTopLevel)(script::ScriptModule* module) = nullptr;

    // --- rules: element classes ---------------------------------------
    // The class of that name (null when unknown).
    ElementClass* (*findElementClass)(TextRef name) = nullptr;
    ElementClass* (*defaultElementClass)() = nullptr;
    // The class's catalog callback for element index, when it has one.
    void (*elementClassLoaded)(ElementClass* elementClass, ModelCatalog* catalog,
                               int32_t index) = nullptr;

    // --- characters ---------------------------------------------------
    void (*destroyCharacterPackage)(character::CharacterPackage* package) = nullptr;
    // Heap bytes of a loaded character package (its own count and block).
    int64_t (*characterPackageSize)(const character::CharacterPackage* package) = nullptr;
};

// The installed services (all members null until something installs them).
const ContentServices& Content();
// Installs services; returns the previous ones.
ContentServices SetContentServices(const ContentServices& services);

}  // namespace runtime
