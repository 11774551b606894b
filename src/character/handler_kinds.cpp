// The level-object kinds: the kind table, bonus pick-ups, mines and burning
// barrels, and their save data.
#include "character/handler_kinds.h"

#include <cmath>
#include <cstring>
#include <new>

#include "character/character.h"
#include "character/rules_link.h"
#include "geometry/geometry_filter.h"
#include "geometry/physics/motion_world.h"
#include "model/data/skeleton_view.h"
#include "model/instance/damage_info.h"
#include "model/instance/health_trigger.h"
#include "model/instance/model_instance.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/name_hash.h"
#include "runtime/base/text_builder.h"
#include "runtime/content/content_services.h"
#include "runtime/content/model_catalog.h"
#include "script/table/table_node.h"
#include "shell/app/handler_registry.h"

namespace character {

namespace {

// Compares bytes, so case matters. The lengths are checked first, which keeps memcmp inside both
// texts.
bool Same(TextRef a, const char* b) {
    const TextRef other(b);
    return a.length == other.length && memcmp(a.data, other.data, size_t(a.length)) == 0;
}

// A model's data node: its type's node of the model type table.
const TableNode* DataNode(const ModelInstance* model) {
    // The type's row is stored in a general form and is read here as a table node. Null stands for
    // no model, no type or no row, and callers treat it as no data.
    const auto* type = model != nullptr ? model->type : nullptr;
    return type != nullptr ? reinterpret_cast<const TableNode*>(type->row.Get()) : nullptr;
}

// Accepts a null node so that lookups can be chained. Among children of the same name the first
// one wins.
const TableNode* Child(const TableNode* node, const char* name) {
    if (node == nullptr) return nullptr;
    for (int32_t i = 0; i < node->Count(); ++i)
        if (Same(node->NameAt(i).View(), name)) return &node->ChildAt(i);
    return nullptr;
}

// A node's first value: its own number or text, else its first unnamed
// child's (a row's cells), else its own.
const ScriptValue& FirstValue(const TableNode& node) {
    // The result refers into the table and may be of another type than number or text, so callers
    // check the type before using it.
    if (node.value.type == kScriptNumber || node.value.type == kScriptString) return node.value;
    for (int32_t i = 0; i < node.Count(); ++i)
        if (node.NameAt(i).IsEmpty()) return node.ChildAt(i).value;
    return node.value;
}

TextRef FirstText(const TableNode& node) {
    const ScriptValue& value = FirstValue(node);
    return value.type == kScriptString ? value.text.View() : TextRef();
}

// A number from data that must be finite and not negative; anything else
// disables what it sets (0) and is logged.
float Checked(const TableNode* node, const char* what) {
    // A missing node or a value that is no number gives 0 silently; only a number that is
    // negative, infinite or NaN is logged. So -2 is reported and a text is not.
    if (node == nullptr) return 0.0f;
    const ScriptValue& value = FirstValue(*node);
    if (value.type != kScriptNumber) return 0.0f;
    if (std::isfinite(value.number) && value.number >= 0.0f) return value.number;
    TextBuilder line;
    line.SetFormat("bad value: %s");
    line.ArgText(TextRef(what));
    LogLine(kLogError, line.Data());
    return 0.0f;
}

void LogMissing(TextRef what) {
    TextBuilder line;
    line.SetFormat("missing: %s");
    line.ArgText(what);
    LogLine(kLogError, line.Data());
}

// Looks the row up in the registry, not in kHandlerKinds, so descriptors compared by pointer come
// from the same place.
const shell::ModelHandlerType* Row(const char* name) {
    return g_handlerRegistry.FindModelType(TextRef(name));
}

// The factories of the table's rows.
void* MakeBase(void* model) {
    return model != nullptr ? CreateBaseHandler(static_cast<ModelInstance*>(model)) : nullptr;
}
void* MakeBonus(void* model) {
    // The table's factories deal in untyped pointers, so the casts must match the row they are
    // listed in. A failed allocation gives null instead of an exception.
    return model != nullptr ? new (std::nothrow) BonusHandler(static_cast<ModelInstance*>(model))
                            : nullptr;
}
void* MakeBarrel(void* model) {
    return model != nullptr ? new (std::nothrow) BarrelHandler(static_cast<ModelInstance*>(model))
                            : nullptr;
}
void* MakeMine(void* model) {
    return model != nullptr ? new (std::nothrow) MineHandler(static_cast<ModelInstance*>(model))
                            : nullptr;
}
void* MakeStatic(void* package, void* model) {
    if (model == nullptr) return nullptr;
    return new (std::nothrow) Character_static(static_cast<CharacterPackage*>(package),
                                               static_cast<ModelInstance*>(model));
}
void* MakePlainData(void* model) {
    return CreateModelHandlerGameData(static_cast<ModelInstance*>(model));
}
void* MakeBonusData(void*) {
    return new (std::nothrow) BonusHandler::GameData;
}
void* MakeBarrelData(void*) {
    return new (std::nothrow) BarrelHandler::GameData;
}
void RegisterBonusNames(const void* table, int32_t index) {
    // Called through KindLoaded with the data row of a loaded bonus type and its catalog index.
    if (BonusUiNames* names = Rules().UiNames())
        names->Register(static_cast<const TableNode*>(table), index);
}

// The catalog's side: a model type's "type" names its row.
ElementClass* FindKind(TextRef name) {
    // The catalog sees the registry's row as an opaque ElementClass. The pointer is only good for
    // casting back, as KindLoaded does.
    return reinterpret_cast<ElementClass*>(
        const_cast<shell::ModelHandlerType*>(g_handlerRegistry.FindModelType(name)));
}
void KindLoaded(ElementClass* elementClass, ModelCatalog* catalog, int32_t index) {
    const auto* row = reinterpret_cast<const shell::ModelHandlerType*>(elementClass);
    // Rows without an extra hook need nothing further. The index is checked before it is used on
    // the catalog.
    if (row == nullptr || row->extra == nullptr || catalog == nullptr || index < 0 ||
        uint32_t(index) >= catalog->elementTypes.count)
        return;
    const auto* type = catalog->elementTypes[uint32_t(index)].Get<ModelTypeRecord>();
    if (type != nullptr) row->extra(type->row.Get(), index);
}

// The models held in the barrel's attachment slots.
template <typename F>
void ForHeldModels(ModelInstance* model, F&& f) {
    for (ModelInstance* held : model->slots)
        if (held != nullptr) f(*held);
}

}  // namespace

// Columns are name, handler factory, save-data factory and load hook. "static" has only the
// factory that also takes a package, and the nameless last row ends the table.
const shell::ModelHandlerType kHandlerKinds[6] = {
    {"base", &MakeBase, &MakePlainData, nullptr},
    {"bonus", &MakeBonus, &MakeBonusData, &RegisterBonusNames},
    {"barrel_flame", &MakeBarrel, &MakeBarrelData, nullptr},
    {"mine", &MakeMine, &MakePlainData, nullptr},
    {"static", nullptr, nullptr, nullptr, 0, &MakeStatic},
    {nullptr, nullptr, nullptr, nullptr},
};

void InstallHandlerKinds(runtime::ContentServices* content) {
    // Handlers and save data find their kind through the registry, so this has to run before
    // models naming these kinds are loaded. Without content services only the registry is filled.
    for (const shell::ModelHandlerType& row : kHandlerKinds)
        if (row.name != nullptr) shell::SetBuiltinModelHandlerType(row);
    if (content != nullptr) {
        content->findElementClass = &FindKind;
        content->elementClassLoaded = &KindLoaded;
    }
}

const shell::ModelHandlerType* HandlerKind(TextRef name) {
    const shell::ModelHandlerType* row = g_handlerRegistry.FindModelType(name);
    // A row without a name counts as no kind.
    return row != nullptr && row->name != nullptr ? row : nullptr;
}

bool IsBonusHandler(const ModelHandler* handler) {
    // Kinds are told apart by the address of their registry row. This test has to come before a
    // cast to BonusHandler, as it does in Capture and Apply.
    return handler != nullptr && handler->StaticDescriptor() == Row("bonus");
}
bool IsBarrelHandler(const ModelHandler* handler) {
    return handler != nullptr && handler->StaticDescriptor() == Row("barrel_flame");
}
bool IsMineHandler(const ModelHandler* handler) {
    return handler != nullptr && handler->StaticDescriptor() == Row("mine");
}

// ---------------------------------------------------------------------------
// Saved items

void SavedItem::Capture(const BonusItem& item) {
    // The item is saved by id and turned back into a name by Restore. Flags and option get fixed
    // values here, and Restore does not read them.
    itemId = Rules().FindItemId(item.name.View());
    count = item.count;
    flags = 0;
    option = -1;
}

bool SavedItem::Restore(BonusItem& out) const {
    const TextRef name = Rules().ItemName(itemId);
    // An id that no longer has a name leaves out untouched, so the caller can drop the item or use
    // an empty one.
    if (itemId < 0 || name.length <= 0) {
        TextBuilder line;
        line.SetFormat("missing: %d");
        line.ArgInt(itemId);
        LogLine(kLogError, line.Data());
        return false;
    }
    out.name = String::FromRef(name);
    out.count = count;
    return true;
}

bool SavedItem::Write(DataStream& stream) const {
    // The record is four 32-bit words: id, count, flags, option. Read relies on this order.
    return stream.WriteU32(uint32_t(itemId)) && WriteFloat(stream, count) &&
           stream.WriteU32(flags) && stream.WriteU32(uint32_t(option));
}

bool SavedItem::Read(DataStream& stream) {
    // The words are read into a local array first, so a stream that ends early leaves the item as
    // it was.
    uint32_t words[4];
    for (uint32_t& word : words)
        if (!stream.ReadU32(&word)) return false;
    itemId = int32_t(words[0]);
    // The count's bits are copied, not converted: the word 0x3F800000 must become 1.0, and a
    // conversion would make it 1065353216.
    memcpy(&count, &words[1], sizeof(count));
    flags = words[2];
    option = int32_t(words[3]);
    return true;
}

// ---------------------------------------------------------------------------
// Bonus

BonusHandler::~BonusHandler() {
    // The handler owns the contents that Init allocates.
    delete contents;
    contents = nullptr;
}

void BonusHandler::Init() {
    // A second call changes nothing, so contents restored from a save are not filled from the
    // table again.
    if (contents != nullptr) return;
    contents = new (std::nothrow) BonusContents;
    if (contents == nullptr) return;
    const TableNode* node = DataNode(model_);
    if (node == nullptr) return;
    for (int32_t i = 0; i < node->Count(); ++i) {
        const TextRef name = node->NameAt(i).View();
        const TableNode& child = node->ChildAt(i);
        if (Same(name, "items")) {
            for (int32_t k = 0; k < child.Count(); ++k) {
                const TextRef itemName = child.NameAt(k).View();
                // Rows without a name cannot name an item and are skipped.
                if (itemName.length <= 0) continue;
                // The count is the text "infinite" or a number; with anything else the item keeps
                // its default count.
                const ScriptValue& value = FirstValue(child.ChildAt(k));
                BonusItem item;
                item.name = String::FromRef(itemName);
                if (value.type == kScriptString && Same(value.text.View(), "infinite")) {
                    item.count = kInfiniteCount;
                } else if (value.type == kScriptNumber) {
                    item.count = value.number;
                }
                contents->items.push_back(item);
            }
        } else if (Same(name, "main_item")) {
            contents->mainItem.name = String::FromRef(FirstText(child));
            // The main item is a single piece, so the table gives only its name.
            contents->mainItem.count = 1.0f;
        } else if (Same(name, "display_ui")) {
            displayUi = String::FromRef(FirstText(child));
        } else if (Same(name, "action")) {
            action = String::FromRef(FirstText(child));
        } else if (Same(name, "use_action")) {
            useAction = String::FromRef(FirstText(child));
        }
    }
}

const void* BonusHandler::StaticDescriptor() const {
    return Row("bonus");
}

void BonusUiNames::Register(const TableNode* table, int32_t modelIndex) {
    if (table == nullptr) return;
    for (int32_t i = 0; i < table->Count(); ++i)
        if (Same(table->NameAt(i).View(), "display_ui"))
            names.push_back(String::FromRef(FirstText(table->ChildAt(i))));
    // The hashes are rebuilt whenever a name was added, which keeps hashes[i] belonging to
    // names[i] as Find expects.
    if (hashes.size() != names.size()) {
        hashes.clear();
        for (const String& name : names) hashes.push_back(NameHash(name.View()));
    }
    modelIndices.push_back(modelIndex);
}

int32_t BonusUiNames::Find(TextRef name) const {
    const uint32_t hash = NameHash(name);
    // The hash rules out most names cheaply. The names are still compared, since two different
    // ones can share a hash.
    for (size_t i = 0; i < names.size() && i < hashes.size(); ++i)
        if (hashes[i] == hash && names[i].Equals(name)) return int32_t(i);
    return -1;
}

ModelInstance* SpawnBonusModel(ModelScene* scene, TextRef itemName) {
    // The item's id serves as the index of the model to create; -1 means the name is unknown.
    const int32_t index = Rules().FindItemId(itemName);
    if (index == -1 || scene == nullptr) return nullptr;
    ModelInstance* model = ModelInstance::Create(scene, index);
    if (model != nullptr) Rules().FindOrCreateButton(model);
    return model;
}

bool BonusHandler::GameData::Write(DataStream& stream) {
    // The layout is the UI name's index, the item count, the items, then the main item. Read has
    // to follow the same order.
    if (!stream.WriteU32(uint32_t(uiName)) || !stream.WriteU32(uint32_t(items.size())))
        return false;
    for (const SavedItem& item : items)
        if (!item.Write(stream)) return false;
    return mainItem.Write(stream);
}

bool BonusHandler::GameData::Read(DataStream& stream) {
    uint32_t index = 0, count = 0;
    if (!stream.ReadU32(&index) || !stream.ReadU32(&count)) return false;
    // The count comes from the file: it must fit in what is left, with
    // the main item after the items.
    const uint64_t left = stream.Remaining();
    // The first test keeps the unsigned subtraction from wrapping. With room for four records
    // left, a count of 3 passes and 4 fails, as the last one is the main item's. The check comes
    // before the vector is sized from the count.
    if (left < kSavedItemSize || uint64_t(count) > (left - kSavedItemSize) / kSavedItemSize) {
        LogLine(kLogError, "bad bonus record: more items than bytes");
        return false;
    }
    // The record is read into locals and taken over only when complete, so a failed read leaves
    // the old data in place.
    std::vector<SavedItem> read(count);
    for (SavedItem& item : read)
        if (!item.Read(stream)) return false;
    SavedItem main;
    if (!main.Read(stream)) return false;
    uiName = int32_t(index);
    items.swap(read);
    mainItem = main;
    return true;
}

void BonusHandler::GameData::Capture(ModelInstance* model) {
    auto* handler = model != nullptr && IsBonusHandler(model->handler)
                        ? static_cast<BonusHandler*>(model->handler)
                        : nullptr;
    // A model of another kind leaves the data unchanged.
    if (handler == nullptr) return;
    const BonusUiNames* names = Rules().UiNames();
    // The position in the list of UI names is saved, or -1 when there is none. With -1, Apply
    // cannot bring back a bonus that is gone.
    uiName = names != nullptr ? names->Find(handler->displayUi.View()) : -1;
    items.clear();
    // Reset first, so a handler without contents does not leave an earlier capture's main item
    // behind.
    mainItem = SavedItem();
    if (handler->contents == nullptr) return;
    for (const BonusItem& item : handler->contents->items) {
        SavedItem saved;
        saved.Capture(item);
        items.push_back(saved);
    }
    mainItem.Capture(handler->contents->mainItem);
}

// Takes the model still in the scene, or null if it is gone, and returns the model that now
// carries the saved contents. Null means it could not be brought back.
ModelInstance* BonusHandler::GameData::Apply(ModelInstance* model) {
    if (model != nullptr) {
        if (model->scene != nullptr) model->scene->MarkRestored(model);
    } else {
        // The model was picked up before the save: it comes back from the
        // saved UI name's bonus model, where it stood.
        const BonusUiNames* names = Rules().UiNames();
        // The index was read from the save and may not fit the names registered now, so both ends
        // are checked.
        if (names == nullptr || uiName < 0 || size_t(uiName) >= names->modelIndices.size())
            return nullptr;
        model = ModelInstance::Create(scene, names->modelIndices[size_t(uiName)]);
        if (model == nullptr) return nullptr;
        if (model->handler != nullptr) model->handler->SetTransform(transform, false);
        Rules().FindOrCreateButton(model);
    }
    auto* handler =
        IsBonusHandler(model->handler) ? static_cast<BonusHandler*>(model->handler) : nullptr;
    if (handler == nullptr || handler->contents == nullptr) return model;
    BonusContents& contents = *handler->contents;
    // The saved items replace what Init read from the model's data. Items whose id has no name any
    // more are left out.
    contents.items.clear();
    for (const SavedItem& saved : items) {
        BonusItem item;
        if (saved.Restore(item)) contents.items.push_back(item);
    }
    BonusItem main;
    // A main item that cannot be restored becomes an empty one, so the main item from the model's
    // data does not stay.
    contents.mainItem = mainItem.Restore(main) ? main : BonusItem();
    return model;
}

// ---------------------------------------------------------------------------
// Mine

void MineHandler::Init() {
    ModelHandler::Init();
    const TableNode* trigger = Child(DataNode(model_), "motionTrigger");
    if (trigger == nullptr) return;
    // Motion within r0 sets the mine off at once, while motion within r1 only arms it and starts
    // the timer. A radius of 0 turns its part off in OnStep.
    r0 = Checked(Child(trigger, "r0"), "motionTrigger r0");
    r1 = Checked(Child(trigger, "r1"), "motionTrigger r1");
    const TableNode* time = Child(trigger, "timer");
    // A timer written as 0 is valid: the mine blows on the update after it was armed. One written
    // as -3 is also read as 0, but the value in the table is not 0, so r1 is cleared below.
    timer = Checked(time, "motionTrigger timer");
    // Without a usable countdown the mine is never armed.
    if (time != nullptr && timer == 0.0f && FirstValue(*time).number != 0.0f) r1 = 0.0f;
}

const void* MineHandler::StaticDescriptor() const {
    return Row("mine");
}

void MineHandler::BeforeObstacles() {
    // The value passed follows r1, so it falls to 0.5 once the mine is armed and r1 is 0.
    if (model_->scene != nullptr) model_->scene->RebuildObstacle(model_, r1 + 0.5f);
}

// Runs two queries around the mine's root joint, one over the bounds tree and one over the bodies.
// A hit in either is enough; without a scene or a root nothing is sensed.
bool MineHandler::SensesMotion(float radius) const {
    ModelScene* scene = model_->scene;
    const Transform3d* root = model_->JointTransform(0);
    if (scene == nullptr || root == nullptr) return false;
    DistanceFilter_motion moving;
    moving.object = model_;
    moving.SetSphere(root->translation, radius);
    if (GeometryTree::Group* group = scene->GeometryGroup(kTreeBounds))
        GeometryTree::DistanceQuery(*group, moving);
    DistanceFilter_motion2 characters;
    characters.object = model_;
    characters.SetSphere(root->translation, radius);
    GeometryTree::Group* second = nullptr;
    // The physics world's group of bodies is preferred, and the scene's own is used when there is
    // no world or it has no group.
    if (MotionWorld* world = scene->Physics()) second = world->bodyGroup;
    if (second == nullptr) second = scene->GeometryGroup(kTreeBodies);
    if (second != nullptr) GeometryTree::DistanceQuery(*second, characters);
    return moving.hitCount > 0 || characters.hitCount > 0;
}

void MineHandler::Detonate() {
    // The state is cleared before Die, so calls that come in while the mine is dying find it dead,
    // unarmed and without radii.
    if (trigger_ != nullptr) trigger_->health = -1.0f;
    r0 = 0.0f;
    r1 = 0.0f;
    armed = 0;
    // Die runs once: a dead mine is never armed again.
    if ((model_->flags & kModelDead) == 0) Die();
}

void MineHandler::OnDamage(DamageInfo& damage) {
    // Health below 0 marks a dead mine, which takes no more damage. A mine whose fuse is burning
    // is already dead in this sense, so further hits cannot restart the fuse.
    if (trigger_ == nullptr || trigger_->health < 0.0f) return;
    trigger_->ApplyDamage(damage);
    if (!(trigger_->health < 0.0f)) return;
    const bool volume = damage.weapon != nullptr && damage.weapon->kind == kVolumeWeapon;
    // Other weapons set the mine off at once, and a volume weapon lights the fuse. An armed mine
    // with no more than the fuse left goes off now, since resetting its timer could only lengthen
    // the wait.
    if (!volume || (armed != 0 && timer <= kMineFuse)) {
        Detonate();
        return;
    }
    // The fuse burns from the next update on, whatever the health
    // (OnStep); the blast itself does no further damage.
    timer = kMineFuse;
    // Being armed is what lets the dead mine past the first test in OnStep, so that the fuse can
    // run out.
    armed = 1;
    r1 = 0.0f;
}

void MineHandler::OnStep(double dt) {
    // A dead mine senses nothing; an armed one still counts down (a volume
    // weapon arms a mine as it kills it).
    const bool dead = trigger_ != nullptr && trigger_->health < 0.0f;
    if (dead && armed == 0) return;
    // Tested before the countdown, so motion close by sets off an armed mine without waiting for
    // the timer.
    if (!dead && r0 > 0.0f && SensesMotion(r0)) {
        Detonate();
        return;
    }
    if (armed != 0) {
        // The timer has to fall below 0, not just reach it: 0.5 with steps of 0.25 goes 0.25, 0,
        // -0.25 and fires on the third update.
        timer -= float(dt);
        if (timer < 0.0f) Detonate();
        return;
    }
    // The armed branch above has already been passed, so the countdown starts with the next
    // update. Clearing r1 ends the sensing for this radius.
    if (r1 > 0.0f && SensesMotion(r1)) {
        if (trigger_ != nullptr) model_->CallScript(TextRef("alarm"));
        armed = 1;
        r1 = 0.0f;
    }
}

// ---------------------------------------------------------------------------
// Barrel

BarrelHandler::~BarrelHandler() {
    // Covers a handler destroyed without Clear. After Clear the pointer is null and nothing
    // happens.
    PutOutFire();
}

void BarrelHandler::Init() {
    ModelHandler::Init();
    const TableNode* node = DataNode(model_);
    if (node == nullptr) return;
    const SkeletonView skeleton(model_->Skeleton());
    for (int32_t i = 0; i < node->Count(); ++i) {
        if (!Same(node->NameAt(i).View(), "field")) continue;
        const TableNode& field = node->ChildAt(i);
        const TextRef weaponName = FirstText(field);
        const WeaponDefinition* weapon = Rules().FindWeapon(weaponName, kVolumeWeapon);
        // A field whose weapon is not found as a volume weapon is skipped, and the next field is
        // tried.
        if (weapon == nullptr) continue;
        // The slot stays -1, and the fire is started without one, when there is no source or its
        // slot cannot be used.
        int32_t slot = -1;
        if (const TableNode* source = Child(&field, "source")) {
            const TextRef slotName = FirstText(*source);
            const int32_t found = skeleton.FindSlot(slotName);
            const AttachmentSlot* record = skeleton.Slot(found);
            if (record == nullptr) {
                LogMissing(slotName);
            } else if (model_->JointTransform(record->joint) != nullptr) {
                // The slot's word at +64 is its reach, a float.
                float reach = 0.0f;
                memcpy(&reach, &record->words[0], sizeof(reach));
                // The slot is used for the fire even if its reach is rejected. Only the joint and
                // the threshold, which decide when moving puts the fire out, depend on the reach.
                slot = found;
                // A reach that is not a finite distance never puts the fire
                // out.
                if (std::isfinite(reach) && reach >= 0.0f) {
                    joint = record->joint;
                    threshold = reach;
                }
            }
        }
        if (fire != nullptr) continue;  // one fire per barrel
        // If no explosion could be started, fire stays null and a later field gets its turn.
        fire = Rules().StartExplosion(weapon, model_, slot);
    }
}

void BarrelHandler::PutOutFire() {
    if (fire == nullptr) return;
    Rules().EndExplosion(fire);
    // Cleared so that the explosion is ended once, however many of the callers reach this point.
    fire = nullptr;
}

void BarrelHandler::Clear() {
    ModelHandler::Clear();
    PutOutFire();
}

void BarrelHandler::OnPhysicsToggle(int32_t change) {
    // Change 0 records where the slot's joint is, change 1 forgets it, and change 2 compares the
    // joint with the record. The comparison needs a position recorded before, and none of this
    // happens once the fire is out.
    const Transform3d* at = joint >= 0 ? model_->JointTransform(joint) : nullptr;
    if (change == 0 && fireActive != 0 && at != nullptr) {
        restPosition = at->translation;
        state = kRestRecorded;
    } else if (change == 1 && fireActive != 0) {
        state = 0;
        restPosition = {0.0, 0.0, 0.0};
    } else if (change == 2 && fireActive != 0 && state == kRestRecorded && at != nullptr) {
        Vector3d moved = at->translation;
        moved.Subtract(restPosition);
        // The distance must exceed the threshold: with a threshold of 2, a move of (1, 2, 2) has
        // length 3 and puts the fire out, while a move of exactly 2 does not.
        if (std::sqrt(moved.LengthSquared()) > double(threshold)) {
            // Keeps the branches above from running again, and is the value that GameData saves.
            fireActive = 0;
            PutOutFire();
            ForHeldModels(model_, [](ModelInstance& held) {
                for (int32_t k = 0; k < held.renderParts.count; ++k)
                    if (held.renderParts[k] != nullptr)
                        held.AddRenderPart(held.renderParts[k]->index, 0x80);
            });
            model_->CallScript(TextRef("clear_fire"));
            state = 0;
            restPosition = {0.0, 0.0, 0.0};
        }
    }
    // The base handler gets the toggle in each case, after the fire has been dealt with.
    ModelHandler::OnPhysicsToggle(change);
}

const void* BarrelHandler::StaticDescriptor() const {
    return Row("barrel_flame");
}

bool BarrelHandler::GameData::Write(DataStream& stream) {
    return stream.WriteU32(uint32_t(fireActive));
}

bool BarrelHandler::GameData::Read(DataStream& stream) {
    uint32_t word = 0;
    if (!stream.ReadU32(&word)) return false;
    fireActive = int32_t(word);
    return true;
}

void BarrelHandler::GameData::Capture(ModelInstance* model) {
    // For no model or another kind the earlier value stays.
    if (model != nullptr && IsBarrelHandler(model->handler))
        fireActive = static_cast<BarrelHandler*>(model->handler)->fireActive;
}

ModelInstance* BarrelHandler::GameData::Apply(ModelInstance* model) {
    if (model == nullptr || !IsBarrelHandler(model->handler)) return model;
    auto* barrel = static_cast<BarrelHandler*>(model->handler);
    barrel->fireActive = fireActive;
    // Init may already have lit the fire of the loaded model, so a saved 0 has to put it out again
    // and clear the held models' render parts. Any other value leaves the fire burning.
    if (fireActive == 0) {
        barrel->PutOutFire();
        ForHeldModels(model, [](ModelInstance& held) { held.ClearRenderParts(); });
    }
    return model;
}

}  // namespace character
