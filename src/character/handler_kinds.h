// The model-handler kinds of level objects: the kind table ("base",
// "bonus", "barrel_flame", "mine", "static"), installed into the handler
// registry's built-in rows, the three level-object handlers and their save
// data.
//
// Stored forms (little-endian, no header; the save system frames them):
//   plain and mine: float health, float threshold (model_game_data.h)
//   bonus: int32 UI-name index, int32 count, count x 16-byte SavedItem,
//          one SavedItem (the main item)
//   barrel: int32 fire active
#pragma once

#include <cstdint>
#include <vector>

#include "character/character_namespace.h"
#include "model/instance/model_game_data.h"
#include "model/instance/model_handler.h"
#include "runtime/base/counted_string.h"
#include "runtime/files/data_stream.h"
#include "shell/app/handler_registry.h"

namespace runtime {
struct ContentServices;
}  // namespace runtime
namespace script {
struct TableNode;
}  // namespace script

namespace character {

class Explosion;
struct InventoryItem;

// The weapon kind of explosions and fires ("volume").
constexpr uint32_t kVolumeWeapon = 3;

// Seconds a mine killed by a volume weapon still waits before it blows up.
constexpr float kMineFuse = 0.2f;

// The largest float: an "infinite" count of a bonus item.
constexpr float kInfiniteCount = 3.4028235e38f;

// One item of a bonus's contents (what a character picks up).
struct BonusItem {
    String name;
    float count = 0.0f;
};

// What a bonus gives: its items, its main item and two indices the game
// rules keep.
struct BonusContents {
    std::vector<BonusItem> items;
    BonusItem mainItem;
    int32_t indices[2] = {-1, -1};
};

// An inventory item as a save keeps it: the item's id in the game rules,
// its count, its flags and its option index.
struct SavedItem {
    int32_t itemId = -1;
    float count = 0.0f;
    uint32_t flags = 0;
    int32_t option = -1;

    // Fills the record from an item (its id through the game rules).
    void Capture(const BonusItem& item);
    // The item of the record; false, with "missing: " logged, for an item
    // the game rules do not know.
    bool Restore(BonusItem& out) const;
    // The same for an inventory item: its flags and option index too.
    void Capture(const InventoryItem& item);
    bool Restore(InventoryItem& out) const;
    bool Write(DataStream& stream) const;
    bool Read(DataStream& stream);
};
constexpr uint32_t kSavedItemSize = 16;

class BonusHandler : public ModelHandler {
public:
    class GameData;

    explicit BonusHandler(ModelInstance* model) : ModelHandler(model) {}
    ~BonusHandler() override;

    // Reads the bonus node once (the plain Init does not run: no part
    // table, trigger or "init" script).
    void Init() override;
    const void* StaticDescriptor() const override;

    BonusContents* contents = nullptr;  // made by the first Init
    String displayUi;
    String action;
    String useAction;
};

class BonusHandler::GameData : public ModelGameData {
public:
    bool Write(DataStream& stream) override;
    // The count is checked against the bytes left (16 each) before
    // anything is kept: a record that does not fit fails whole.
    bool Read(DataStream& stream) override;
    void Capture(ModelInstance* model) override;
    ModelInstance* Apply(ModelInstance* model) override;

    int32_t uiName = -1;
    std::vector<SavedItem> items;
    SavedItem mainItem;
};

class MineHandler : public ModelHandler {
public:
    explicit MineHandler(ModelInstance* model) : ModelHandler(model) {}

    // The plain Init, then the "motionTrigger" node: "r0", "r1", "timer".
    void Init() override;
    const void* StaticDescriptor() const override;
    // The path-finder obstacle of radius r1 + 0.5.
    void BeforeObstacles() override;
    void OnStep(double dt) override;
    // The trigger takes the hit; a mine it leaves below 0 health dies at
    // once, except that a volume weapon (an explosion) lights its fuse
    // (kMineFuse) and it blows up when that runs out.
    void OnDamage(DamageInfo& damage) override;

    // Blows the mine up once: health -1, the handler's Die, the radii and
    // the arming cleared.
    void Detonate();
    // Whether either motion query finds something moving within radius
    // of the root joint.
    virtual bool SensesMotion(float radius) const;

    float r0 = 0.0f;     // anything moving this near sets it off
    float r1 = 0.0f;     // anything moving this near arms it
    float timer = 0.0f;  // seconds from arming to detonation
    uint8_t armed = 0;
};

class BarrelHandler : public ModelHandler {
public:
    class GameData;

    explicit BarrelHandler(ModelInstance* model) : ModelHandler(model) {}
    ~BarrelHandler() override;

    // The plain Init, then one fire per "field" child.
    void Init() override;
    // The plain Clear, then the fire goes out.
    void Clear() override;
    void OnPhysicsToggle(int32_t change) override;
    const void* StaticDescriptor() const override;

    // Clears and releases the fire.
    void PutOutFire();

    Explosion* fire = nullptr;
    uint32_t state = kRestRecorded;
    Vector3d restPosition = {0.0, 0.0, 0.0};
    float threshold = 0.0f;  // how far the source joint may move
    int32_t joint = -1;
    int32_t fireActive = 1;

    static constexpr uint32_t kRestRecorded = 8;
};

class BarrelHandler::GameData : public ModelGameData {
public:
    bool Write(DataStream& stream) override;
    bool Read(DataStream& stream) override;
    void Capture(ModelInstance* model) override;
    ModelInstance* Apply(ModelInstance* model) override;

    int32_t fireActive = 1;
};

// The kind table: the five rows and the terminator.
extern const shell::ModelHandlerType kHandlerKinds[6];
// Installs the rows' factories into the registry's built-in rows, and the
// catalog's kind lookup (a model type's "type" names its row; "bonus" types
// register their UI names as the catalog loads them).
void InstallHandlerKinds(runtime::ContentServices* content);

// The row of a kind name; null for a name the table does not have.
const shell::ModelHandlerType* HandlerKind(TextRef name);
bool IsBonusHandler(const ModelHandler* handler);
bool IsBarrelHandler(const ModelHandler* handler);
bool IsMineHandler(const ModelHandler* handler);

// The game rules' list of bonus UI names: the names, their hashes (rebuilt
// whenever the lengths differ) and the bonus models' catalog indices.
struct BonusUiNames {
    std::vector<String> names;
    std::vector<uint32_t> hashes;
    std::vector<int32_t> modelIndices;

    // Appends every "display_ui" text of the table and the model index.
    void Register(const script::TableNode* table, int32_t modelIndex);
    // The index of a name (by hash, then text); -1 when absent.
    int32_t Find(TextRef name) const;
};

// Creates the bonus model of an item in the scene with its button; null
// when the rules know no bonus model for it.
ModelInstance* SpawnBonusModel(ModelScene* scene, TextRef itemName);

}  // namespace character
