// The model and element catalog: every element name of the game, read from
// "model.m000" (a sized block of version 30 that is the catalog itself),
// with each element's compiled block (".0000", version 200) loaded the
// first time it is asked for; the shared sub-elements (".s000", version 33)
// bound to every block that uses them; the element script records; the
// characters of "script\characters.table"; the model sets scenes register.
// Slot 8 of the data context. Main thread only.
//
// The block's run-time area (offsets 56 to 176) holds one word naming the
// catalog's lists, kept in a side record.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"
#include "runtime/content/model_data.h"
#include "runtime/files/name_index.h"
#include "runtime/files/run_time_handle.h"
#include "runtime/files/self_relative.h"

namespace script {
struct ScriptModule;
}  // namespace script

namespace character {
class CharacterPackage;
}  // namespace character

namespace runtime {

class ContextObject;
class ModelCatalog;
class ObjectRegistry;
class Path;
class TextureCatalog;
struct CatalogTableRow;
struct ElementClass;
struct MaterialSet;
struct ModelData;

struct SharedBlock;
struct SubElementRef;

constexpr char kModelCatalogFileName[] = "model.m000";
constexpr char kCharacterTableName[] = "script\\characters.table";
constexpr char kElementBlockExtension[] = ".0000";
constexpr char kSharedBlockExtension[] = ".s000";
constexpr uint32_t kModelCatalogHeaderSize = 176;
// LoadedElement flags.
constexpr int32_t kElementExcluded = 1;  // left out of the render list
constexpr int32_t kElementGathered = 2;  // meshes in the render list

struct ScriptRecord {
    String fileName;
    script::ScriptModule* module = nullptr;
    int32_t useCount = 0;
};

// A named set of part visibility states: one state byte per listed part.
struct ElementGroup {
    StrRef name;
    ResourceNameTable parts;  // 8
    uint32_t word16;
    RelOffset states;  // 20
};
static_assert(sizeof(ElementGroup) == 24);
// Element group states.
constexpr uint8_t kGroupKeep = 0;
constexpr uint8_t kGroupHide = 1;
constexpr uint8_t kGroupShow = 2;
constexpr uint8_t kGroupShowOnly = 3;

// A named texture choice: the instance's texture slot it changes, and per
// choice the slot of the element's shared block whose texture it takes.
struct TextureSwitch {
    StrRef name;
    int32_t slot;  // 8
    uint32_t word12;
    RelOffset choiceSlots;      // 16: one int32 per choice
    ResourceNameTable choices;  // 20
};
static_assert(sizeof(TextureSwitch) == 28);

// A setting of a type record; used when its kind is kSettingNumber.
struct TypeSetting {
    int32_t kind;
    float value;
};
constexpr int32_t kSettingNumber = 2;

// The type record of model elements (shared by every element that
// resolves to it).
struct ModelTypeRecord {
    uint32_t flags;                           // 0
    TypeSetting detailDistance;               // 4
    TypeSetting detailSize;                   // 12
    TypeSetting bodySetting;                  // 20: bodies without shapes
    TypeSetting shapedBodySetting;            // 28: bodies with shapes
    uint32_t words36[2];                      // 36
    RelArray<ElementGroup> groups;            // 44
    RelArray<TextureSwitch> textureSwitches;  // 52
    int32_t elementGroup;                     // 60: applied when an instance starts, -1 for none
    int32_t scriptTable;                      // 64: -1 for none
    RunTimeRef<CatalogTableRow> row;          // 68
    RunTimeRef<ElementClass> elementClass;    // 72
    RunTimeRef<ScriptRecord> script;          // 76
};
static_assert(sizeof(ModelTypeRecord) == 80);

struct LoadedElement {
    int32_t index = 0;
    ModelTypeRecord* type = nullptr;
    ModelData* block = nullptr;
    void* object = nullptr;  // the model system's
    int32_t flags = 0;
};

struct SharedEntry {
    SubElementRef* head = nullptr;
    SharedBlock* data = nullptr;
    int32_t reloadRequested = 0;
};

struct CharacterRecord {
    character::CharacterPackage* package = nullptr;  // built on first use
    CatalogTableRow* row = nullptr;
    int32_t model = -1;
    String script;
    String init;
    String displayTitle;
    ElementClass* elementClass = nullptr;
};

struct ModelSetModel {
    uint32_t word = 0;
    ModelData* block = nullptr;
};

// Registered by scenes; the catalog only clears, finds and destroys them
// (the archive index and the registry are released, the list freed).
struct ModelSet {
    ContextObject* archiveIndex = nullptr;
    int32_t modelCount = 0;
    ModelSetModel* models = nullptr;
    ObjectRegistry* objects = nullptr;
};

// What the renderer draws of the loaded models: mesh records and the part
// records that reach something.
struct RenderMeshList {
    baseArray<ModelMesh*> meshes;
    baseArray<struct ParameterRecord*> parts;

    // Every model set's meshes the first time; then each loaded element not
    // gathered yet and not excluded (its texture links resolved).
    void Gather(ModelCatalog* catalog);
};

// A shared sub-element block (".s000").
struct SharedBlock {
    uint32_t size;
    uint32_t words[3];
    RelArray<RelOffset> blocks;     // 16: model data blocks of its own
    RelArray<RelOffset> slots;      // 24: each to a table whose offset 4 holds 20-byte records
    RunTimeRef<SharedEntry> entry;  // 32
    uint32_t word;

    static bool Check(const void* block, uint32_t size);
};
static_assert(sizeof(SharedBlock) == 40);

struct ModelCatalogLists {
    baseArray<LoadedElement*> elements;
    HashedStringArray names;
    baseArray<ScriptRecord*> scripts;
    HashedStringArray scriptNames;
    baseArray<SharedEntry*> shared;
    HashedStringArray sharedNames;
    baseArray<CharacterRecord*> characters;
    HashedStringArray characterNames;
    baseArray<ModelSet*> modelSets;
    HashedStringArray modelSetNames;
    // The type of elements whose name no type record matches: cleared but
    // for its element group and script table, which are none.
    ModelTypeRecord defaultType{0, {}, {}, {}, {}, {}, {}, {}, -1, -1, {}, {}, {}};
};

// What an element load needs of the current data context.
struct LoadContext {
    const TextureCatalog* textures = nullptr;
    MaterialSet* materials = nullptr;
    ModelCatalog* models = nullptr;

    // From the current data context.
    static LoadContext Current();
};

class ModelCatalog {
public:
    uint32_t size;                                 // 0
    RelArray<ModelTypeRecord> types;               // 4
    RelArray<RelOffset> elementTypes;              // 12: per element, its type record
    NameIndex typeNames;                           // 20
    NameIndex elementNames;                        // 32
    RelArray<StrRef> scriptTables;                 // 44
    uint32_t unused;                               // 52
    RunTimeSideRecord<ModelCatalogLists> runTime;  // 56
    uint32_t reservedRunTime[29];

    // The catalog at path, null when missing, of another version or
    // malformed. The block comes from the current heap.
    static ModelCatalog* Load(const Path& path);
    static bool CheckBlock(const void* block, uint32_t size);

    ModelCatalogLists* Lists() const { return runTime.Get(); }
    ModelSet* GetModelSet(int32_t index) const;
    int32_t ElementCount() const;
    TextRef ElementName(int32_t index) const;
    LoadedElement* Element(int32_t index) const;

    int32_t FindOrAddName(TextRef name);
    ScriptRecord* FindOrAddRecord(TextRef fileName);
    int32_t FindOrAddShared(TextRef name);
    int32_t FindOrAddCharacter(TextRef name);
    int32_t FindOrAddModelSet(TextRef name);
    CharacterRecord* Character(int32_t index) const;

    // True when the element is loaded afterwards; a failure is logged.
    bool EnsureLoaded(const LoadContext& context, int32_t index);
    LoadedElement* LoadElement(const LoadContext& context, int32_t index);
    // Gives the element its type record: its type slot's record (none when
    // the slot is empty) or, past the slots, the record it has; with one, a
    // use of the record's script is counted (the first starts it). Without
    // one, the record named by the longest leading part of the element's
    // name cut at a backslash, else the default record; no use is counted.
    void ResolveTypeRecord(LoadedElement* element);
    // The record ResolveTypeRecord would give an element of that index
    // holding current, counting nothing.
    ModelTypeRecord* LookUpTypeRecord(int32_t index, ModelTypeRecord* current);
    void LoadCharacterTable();
    void LoadElementScripts();
    void UnloadElement(int32_t index);
    // Frees everything the catalog holds (not the block).
    void Release();
    int64_t CharacterMemorySize() const;
    // A catalog element's block and sub-records are released; for any
    // element (a private one of index -1 too) its object.
    void ReleaseElement(LoadedElement* element);

private:
    ModelTypeRecord* SlotOrKept(int32_t index, ModelTypeRecord* current) const;
    ModelTypeRecord* TypeRecordByName(int32_t index);
    bool LoadShared(const LoadContext& context, SharedEntry* entry, TextRef name);
};
static_assert(sizeof(ModelCatalog) == kModelCatalogHeaderSize);

// The catalog of "model.m000", or an empty one (176 cleared bytes) when the
// file is missing or bad; null only when memory runs out.
ModelCatalog* LoadModelCatalog();
// Release and free.
void FreeModelCatalog(ModelCatalog* catalog);
// The loaded element of the current context's catalog, loading it; null
// when it cannot be had or there is no catalog.
LoadedElement* GetModelElement(int32_t index);
LoadedElement* FindOrAddModelName(TextRef name);

namespace scripted_element {
// Counts a use; the first one loads the record's script and runs its top
// level (the program instance, else null).
void* Acquire(ScriptRecord* record);
}  // namespace scripted_element

// "characters\" and "scenes\" names are kept, others get "elements\".
String ContentFolderPath(TextRef name);
// Names get "characters\" unless they start with it.
String CharacterFolderPath(TextRef name);
// The text between the last "\" and the last "." of a path component.
TextRef BaseNameRef(TextRef component);

}  // namespace runtime
