// The first table: making and finding models and characters, removal, the
// state value, slots, textures, visibility, damage zones, the health
// trigger, buttons and marks.
#include <new>

#include "model/data/model_view.h"
#include "model/data/skeleton_view.h"
#include "model/instance/health_trigger.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/script/model_script_support.h"
#include "runtime/content/data_context.h"
#include "runtime/content/material_set.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_module.h"
#include "script/vm/script_value_node.h"

namespace model {

namespace {

int32_t SceneOfCaller(NativeCall* call) {
    ModelScene* scene = CallerScene(call);
    // The script receives the host's object for the scene, not the ModelScene itself.
    void* object = scene != nullptr ? TheModelScriptHost().SceneObject(scene) : nullptr;
    if (object != nullptr && call->result != nullptr)
        call->result->SetObject(kScriptSceneType, object);
    return 0;
}

// A null character leaves the result untouched, so callers can pass on a failed creation or search
// without a test.
void AnswerCharacter(NativeCall* call, character::Character* character) {
    if (character != nullptr && call->result != nullptr)
        call->result->SetObject(kScriptCharacterType, character);
}

// The symbol is the position of the argument that names the character: 0 when the scene is the
// caller's own, 1 when the scene comes first in the call. An argument that does not resolve ends
// the call with no result.
void MakeCharacter(NativeCall* call, ModelScene* scene, int32_t symbol) {
    SymbolTarget target;
    if (!ResolveSymbolArgument(call, scene, symbol, SymbolTarget::kCharacter, target)) return;
    AnswerCharacter(call, TheModelScriptHost().CreateCharacter(scene, target));
}

// The same course as MakeCharacter, but the symbol must resolve to a model, and the instance is
// created from the target's element without the host.
void MakeModel(NativeCall* call, ModelScene* scene, int32_t symbol) {
    SymbolTarget target;
    if (!ResolveSymbolArgument(call, scene, symbol, SymbolTarget::kModel, target)) return;
    AnswerModel(call, ModelInstance::Create(scene, target.element));
}

int32_t CharacterOfSymbol(NativeCall* call) {
    MakeCharacter(call, CallerScene(call), 0);
    return 0;
}

int32_t ModelOfSymbol(NativeCall* call) {
    MakeModel(call, CallerScene(call), 0);
    return 0;
}

int32_t CreateModel(NativeCall* call) {
    MakeModel(call, SceneArgument(call, 0), 1);
    return 0;
}

int32_t CreateCharacter(NativeCall* call) {
    MakeCharacter(call, SceneArgument(call, 0), 1);
    return 0;
}

// Hidden now, removed when the frame's pending flags are applied.
int32_t ClearModel(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    model->flags |= kModelRemovePending;
    model->SetVisible(false);
    return 0;
}

// The handler's state node, made empty on first use.
ScriptValueNode* StateNodeOf(NativeCall* call, ModelInstance* model) {
    if (model == nullptr || model->handler == nullptr) return nullptr;
    ScriptValueNode* node = model->handler->StateNode();
    // An existing node is returned as it is. With none, a node can be made only through the
    // caller's context, so without one the answer stays null.
    if (node != nullptr || call->caller == nullptr || call->caller->context == nullptr) return node;
    node = call->caller->context->NewNode();
    if (node == nullptr) return nullptr;
    // The count is set before the handler receives the node, so that the node starts with one
    // holder.
    node->referenceCount = 1;
    model->handler->SetStateNode(node);
    return node;
}

// The answer shares the stored value: an array's elements and an object
// are held with references of the answer's own, so that the handler
// letting its node go (the model cleared) frees nothing the script still
// reads.
int32_t ReadState(NativeCall* call) {
    ScriptValueNode* node = StateNodeOf(call, ModelArgument(call, 0));
    if (node == nullptr || call->result == nullptr) return 0;
    // The fields are copied one by one, and the elements only for the two types that have them.
    ScriptValue& result = *call->result;
    result.type = node->type;
    result.number = node->number;
    result.text = node->text;
    result.object = node->object;
    if (node->type == kScriptArray || node->type == kScriptProgram) {
        // The copied slots point at the same nodes as the stored value, so each node gains a
        // reference: one held once before is held twice now. A failed copy adds none.
        if (result.elements.CopyFrom(node->elements))
            for (ScriptElementSlot& slot : result.elements)
                if (slot.node != nullptr) ++slot.node->referenceCount;
    }
    // Comes last, when the type and the object it works on are in place.
    result.Reserve();
    return 0;
}

int32_t WriteState(NativeCall* call) {
    ScriptValueNode* node = StateNodeOf(call, ModelArgument(call, 0));
    if (node == nullptr || call->caller == nullptr) return 0;
    // Not null here: StateNodeOf gives no node without a model and a handler.
    ModelInstance* model = ModelArgument(call, 0);
    // AssignVariable works on a slot, so the handler's node is wrapped in a temporary one with an
    // empty name.
    ScriptElementSlot slot{String(), node};
    call->caller->AssignVariable(&slot, call->arguments[1], true);
    // An assignment may put a node of its own in the slot.
    if (slot.node != node) model->handler->SetStateNode(slot.node);
    return 0;
}

int32_t SetTimeContext(NativeCall*) {
    return 0;
}

// Compares the names with SameName and skips null parts. GetModelByName uses it for its second
// pass.
bool HasPart(const ModelInstance* model, TextRef name) {
    for (const ModelPart* part : model->parts)
        if (part != nullptr && SameName(part->name, name)) return true;
    return false;
}

// Searches in two passes: first the ids of the scene's models, then the part names of the placed
// ones. A model with a matching id therefore wins over one that only has a part of that name,
// wherever the two stand in their lists.
int32_t GetModelByName(NativeCall* call) {
    ModelScene* scene = CallerScene(call);
    if (scene == nullptr) return 0;
    const TextRef name = TextArgument(call, 0);
    for (int32_t i = 0; i < scene->models.count; ++i) {
        ModelInstance* model = scene->models.items[i];
        if (model != nullptr && SameName(model->id.View(), name)) {
            AnswerModel(call, model);
            return 0;
        }
    }
    for (ModelInstance* model : scene->placed) {
        if (model != nullptr && HasPart(model, name)) {
            AnswerModel(call, model);
            return 0;
        }
    }
    ReportMissing(call, "missing: ", name);
    return 0;
}

int32_t GetCharacterByName(NativeCall* call) {
    ModelScene* scene = CallerScene(call);
    if (scene == nullptr) return 0;
    AnswerCharacter(call, TheModelScriptHost().FindCharacter(scene, TextArgument(call, 0)));
    return 0;
}

int32_t GetSlotModel(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    const int32_t slot = FindAttachmentSlot(model->element, TextArgument(call, 1));
    // The slot index comes from the element, while the list belongs to the instance, so the upper
    // bound is tested as well.
    if (slot >= 0 && slot < model->slots.count) AnswerModel(call, model->slots[slot]);
    return 0;
}

int32_t ReplaceModel(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    const TextRef name = TextArgument(call, 1);
    const int32_t slot = FindAttachmentSlot(model->element, name);
    // The slot is settled before the symbol is resolved, so an unknown slot name is reported and
    // nothing is looked up for it.
    if (slot < 0) {
        ReportMissing(call, "mising: ", name);
        return 0;
    }
    SymbolTarget target;
    // The symbol is the third argument and is resolved in the model's own scene, which need not be
    // the caller's.
    if (!ResolveSymbolArgument(call, model->scene, 2, SymbolTarget::kModel, target)) return 0;
    AnswerModel(call, model->ReplaceSlotModel(slot, target.element));
    return 0;
}

// Makes a new instance out of the named part of the source. Handler and scene are set before
// SplitModel runs, and the instance joins the scene's list only after it.
int32_t SplitModel(NativeCall* call) {
    ModelInstance* source = ModelArgument(call, 0);
    if (source == nullptr) return 0;
    const TextRef name = TextArgument(call, 1);
    auto* split = new (std::nothrow) ModelInstance;
    if (split == nullptr) return 0;
    split->handler = CreateBaseHandler(split);
    split->scene = source->scene;
    split->SplitModel(source, name);
    // The part's name becomes the id, so GetModelByName can find the new model in its first pass.
    split->id = String::FromRef(name);
    if (split->scene != nullptr) split->scene->models.Add(split);
    AnswerModel(call, split);
    return 0;
}

int32_t SetTextureChoice(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    const TextRef name = TextArgument(call, 1);
    const int32_t textureSwitch = FindTextureSwitch(model->type, name);
    // An unknown switch is reported by its own name, and the choice is not read at all.
    if (textureSwitch < 0) {
        ReportMissing(call, "mising: ", name);
        return 0;
    }
    const TextRef choice = TextArgument(call, 2);
    // A false answer is reported under the choice's name whatever the cause, a model without a
    // block included.
    if (!model->SetTextureChoice(textureSwitch, choice)) ReportMissing(call, "mising: ", choice);
    return 0;
}

int32_t SetTextureImage(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    const TextRef name = TextArgument(call, 1);
    const int32_t textureSwitch = FindTextureSwitch(model->type, name);
    if (textureSwitch < 0) {
        ReportMissing(call, "mising: ", name);
        return 0;
    }
    // The text argument carries raw image bytes. The length is passed along, so the data is not
    // treated as text that ends at a zero byte.
    const String& image = call->arguments[2].text;
    model->SetTextureImage(textureSwitch, reinterpret_cast<const uint8_t*>(image.Data()),
                           size_t(image.Length()));
    return 0;
}

int32_t SetModelGroup(NativeCall* call) {
    if (ModelInstance* model = ModelArgument(call, 0)) model->SetModelGroup(TextArgument(call, 1));
    return 0;
}

int32_t WriteVisible(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    // Zero hides the model; other numbers, negative ones included, show it.
    const bool show = NumberArgument(call, 1) != 0.0f;
    model->SetVisible(show);
    character::Character* character =
        model->handler != nullptr ? model->handler->GetCharacter() : nullptr;
    ModelScriptHost& host = TheModelScriptHost();
    // Only showing a model informs the host, and only for a character that the player steers. The
    // call comes after SetVisible, so the model has its new visibility by then.
    if (show && character != nullptr && host.IsPlayerSteered(character))
        host.OnForcedTurn(character);
    return 0;
}

int32_t ShowElement(NativeCall* call) {
    if (ModelInstance* model = ModelArgument(call, 0))
        model->ShowElement(TextArgument(call, 1), NumberArgument(call, 2) != 0.0f);
    return 0;
}

int32_t ReadId(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model != nullptr && call->result != nullptr) call->result->SetString(model->id.View());
    return 0;
}

int32_t WriteId(NativeCall* call) {
    // No test for an id already in use: among equal ids GetModelByName answers the first in the
    // scene's list.
    if (ModelInstance* model = ModelArgument(call, 0))
        model->id = String::FromRef(TextArgument(call, 1));
    return 0;
}

// The zones keep records of the global material table.
const MaterialEntry* CatalogMaterial(int32_t index) {
    // The zones store the pointer returned here and not the index, so the table must stay in place
    // for as long as they use it.
    const MaterialTableView table(g_dataContext.materials);
    return reinterpret_cast<const MaterialEntry*>(table.Entry(index));
}

// Sets the zone's material and, when a fourth argument is given as a string, its second one.
int32_t SetMaterial(NativeCall* call) {
    DamageZone* zone = FindDamageZone(call, ModelArgument(call, 0), TextArgument(call, 1));
    if (zone == nullptr) return 0;
    ModelScriptHost& host = TheModelScriptHost();
    const TextRef name = TextArgument(call, 2);
    const int32_t material = host.FindMaterial(name);
    if (material < 0) {
        ReportMissing(call, "missing material: ", name);
        return 0;
    }
    // Written before the second name is looked at, so an unknown second material is reported while
    // the first stays changed.
    zone->material = CatalogMaterial(material);
    if (!HasArgument(call, 3) || call->arguments[3].type != kScriptString) return 0;
    const TextRef second = TextArgument(call, 3);
    const int32_t secondMaterial = host.FindMaterial(second);
    if (secondMaterial < 0) {
        ReportMissing(call, "missing material: ", second);
        return 0;
    }
    zone->secondMaterial = CatalogMaterial(secondMaterial);
    return 0;
}

// Changes the one flag and leaves the zone's other flags alone.
void SetZoneFlag(DamageZone* zone, uint32_t flag, bool set) {
    if (set)
        zone->flags |= flag;
    else
        zone->flags &= ~flag;
}

int32_t SetInvulnerability(NativeCall* call) {
    DamageZone* zone = FindDamageZone(call, ModelArgument(call, 0), TextArgument(call, 1));
    if (zone == nullptr) return 0;
    // The number is optional: without it the zone becomes invulnerable, with 0 it becomes
    // vulnerable again, and with another number it becomes invulnerable.
    const bool given = HasArgument(call, 2) && call->arguments[2].type == kScriptNumber;
    SetZoneFlag(zone, kZoneInvulnerable, !given || NumberArgument(call, 2) != 0.0f);
    return 0;
}

int32_t SetBlockView(NativeCall* call) {
    DamageZone* zone = FindDamageZone(call, ModelArgument(call, 0), TextArgument(call, 1));
    // Unlike the invulnerability, the number is required here by the function table.
    if (zone != nullptr) SetZoneFlag(zone, kZoneBlocksView, NumberArgument(call, 2) != 0.0f);
    return 0;
}

// Weapon kinds by name; 0 for a name that is none of them.
int32_t WeaponKind(TextRef name) {
    // The numbers serve as bit positions in the trigger's weaponMask and as the weaponKind of a
    // zone's filters, so they must stay the same for both.
    if (SameName(name, TextRef("shell"))) return 1;
    if (SameName(name, TextRef("melee"))) return 2;
    if (SameName(name, TextRef("volume"))) return 3;
    return 0;
}

// For the reading natives: a model without a trigger gives null, so that a read never makes one.
// The writing natives use MadeTrigger.
HealthTrigger* TriggerOf(ModelInstance* model) {
    return model != nullptr && model->handler != nullptr ? model->handler->Trigger() : nullptr;
}

// The trigger, made when missing.
HealthTrigger* MadeTrigger(ModelInstance* model) {
    return model != nullptr && model->handler != nullptr ? EnsureHealthTrigger(*model->handler)
                                                         : nullptr;
}

int32_t WriteWeaponType(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    const int32_t kind = WeaponKind(TextArgument(call, 1));
    // A name that is no weapon kind stops here, before a trigger is made for it.
    if (model == nullptr || model->handler == nullptr || kind == 0) return 0;
    // A missing trigger is asked for by setting the health to 0 through the host. It is fetched
    // again below, and the mask is written only if it is there.
    if (model->handler->Trigger() == nullptr) TheModelScriptHost().SetHealth(*model->handler, 0.0f);
    // Kinds add up over several calls: on an empty mask "shell" sets bit 1, value 2, and "melee"
    // sets bit 2, value 4, which together make 6. No call here takes a kind out again.
    if (HealthTrigger* trigger = model->handler->Trigger()) trigger->weaponMask |= 1u << kind;
    return 0;
}

int32_t AddWeaponFilter(NativeCall* call) {
    HealthTrigger* trigger = MadeTrigger(ModelArgument(call, 0));
    if (trigger == nullptr) return 0;
    // The list copies its items bytewise: the entry is made in place.
    const int index = trigger->weapons.Grow(1);
    if (index < 0) return 0;
    // The new item must be constructed before its members are assigned, because assigning to a
    // String that was never constructed would work on arbitrary bytes.
    WeaponAnswer* entry = new (&trigger->weapons[index]) WeaponAnswer;
    // A number above 0 is stored as 1; zero and negative numbers are stored as 0.
    entry->answer = NumberArgument(call, 2) > 0.0f ? 1 : 0;
    entry->weapon = String::FromRef(TextArgument(call, 1));
    return 0;
}

int32_t ReadArmor(NativeCall* call) {
    // Without a trigger there is no answer at all, whereas ReadHealth answers 0.
    if (HealthTrigger* trigger = TriggerOf(ModelArgument(call, 0)))
        AnswerNumber(call, trigger->minimumBreakArmor);
    return 0;
}

int32_t WriteArmor(NativeCall* call) {
    if (HealthTrigger* trigger = MadeTrigger(ModelArgument(call, 0)))
        trigger->minimumBreakArmor = NumberArgument(call, 1);
    return 0;
}

int32_t ReadHealth(NativeCall* call) {
    const HealthTrigger* trigger = TriggerOf(ModelArgument(call, 0));
    // A model without a trigger, or no model, reads as health 0, so the script gets a number in
    // either case.
    AnswerNumber(call, trigger != nullptr ? trigger->health : 0.0f);
    return 0;
}

int32_t WriteHealth(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model != nullptr && model->handler != nullptr)
        TheModelScriptHost().SetHealth(*model->handler, NumberArgument(call, 1));
    return 0;
}

int32_t WriteMaxHealth(NativeCall* call) {
    // The number is stored as the trigger's factor; its health is not changed here.
    if (HealthTrigger* trigger = MadeTrigger(ModelArgument(call, 0)))
        trigger->factor = NumberArgument(call, 1);
    return 0;
}

int32_t WriteHealthAction(NativeCall* call) {
    // The action is kept as text and is not looked up here, so an unknown name goes unnoticed at
    // this point.
    if (HealthTrigger* trigger = MadeTrigger(ModelArgument(call, 0)))
        trigger->action = String::FromRef(TextArgument(call, 1));
    return 0;
}

int32_t WeaponFilterFactor(NativeCall* call) {
    DamageZone* zone = FindDamageZone(call, ModelArgument(call, 0), TextArgument(call, 1));
    if (zone == nullptr) return 0;
    const int32_t kind = WeaponKind(TextArgument(call, 2));
    const float factor = NumberArgument(call, 3);
    // A filter for the same kind is overwritten in place, so calls made through here keep one
    // filter to a kind.
    for (int32_t i = 0; i < zone->filterCount; ++i) {
        if (zone->filters[i].weaponKind == kind) {
            zone->filters[i].damageFactor = factor;
            return 0;
        }
    }
    // The array has no spare room and grows by one: with two filters, three are allocated, the two
    // are copied and the new one goes to index 2. A failed allocation leaves the old array and its
    // count untouched.
    auto* filters = new (std::nothrow) WeaponFilter[size_t(zone->filterCount) + 1];
    if (filters == nullptr) return 0;
    for (int32_t i = 0; i < zone->filterCount; ++i) filters[i] = zone->filters[i];
    filters[zone->filterCount] = {kind, factor};
    // Freed only after the copy. The zone owns the array, which must come from new[] to match
    // this; for the first filter a null pointer is fine.
    delete[] zone->filters;
    zone->filters = filters;
    ++zone->filterCount;
    return 0;
}

int32_t CreateButton(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    ScriptHandlerRef handler;
    // The handler may stay empty, as the function table allows the argument to be left empty.
    call->TakeProgramArgument(1, handler);
    if (!TheModelScriptHost().CreateButton(*model, handler))
        ReportMissing(call, "missing button", {});
    return 0;
}

int32_t DeleteButton(NativeCall* call) {
    if (ModelInstance* model = ModelArgument(call, 0)) TheModelScriptHost().DeleteButtons(*model);
    return 0;
}

// Accepts the handler either as a program or by name. The name is looked up in the module of the
// model's scene, not in the calling program.
int32_t WriteBonusAction(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    ScriptHandlerRef handler;
    if (call->arguments[1].type == kScriptString) {
        // A model without a scene gives a null module, which is passed on as it is.
        ScriptModule* module = model->scene != nullptr ? model->scene->ScriptModule() : nullptr;
        call->TakeProgramByName(1, module, handler);
    } else {
        // Covers both a program and an empty argument, the other two kinds that kArgHandler lets
        // through.
        call->TakeProgramArgument(1, handler);
    }
    if (!TheModelScriptHost().SetBonusAction(*model, handler))
        ReportMissing(call, "missing bonus", {});
    return 0;
}

// Resolves the material first and the scene second, so an unknown material is reported even when
// the caller has no scene.
int32_t EmitMark(NativeCall* call) {
    ObjectLink* link = LinkArgument(call, 0);
    if (link == nullptr) return 0;
    ModelScriptHost& host = TheModelScriptHost();
    const TextRef name = TextArgument(call, 1);
    const int32_t material = host.FindMaterial(name);
    if (material < 0) {
        ReportMissing(call, "missing material: ", name);
        return 0;
    }
    ModelScene* scene = CallerScene(call);
    if (scene == nullptr) return 0;
    // The mark starts at the link's world position and heads along negative y. The scene is the
    // caller's, whatever model the link belongs to.
    host.SprayBlood(scene, material, TextArgument(call, 2), link->WorldFrame().translation,
                    Vector3d{0.0, -1.0, 0.0});
    return 0;
}

// Kinds are joined as bits, so one argument position can accept several. kArgHandler adds the
// string, which WriteBonusAction reads as a program's name.
constexpr uint32_t kArgProgramOrEmpty = kScriptProgram | kArgEmpty;
constexpr uint32_t kArgHandler = kScriptProgram | kScriptString | kArgEmpty;

}  // namespace

// Each entry gives the function, the mark 'w' for a write, the script name and the kinds of the
// arguments in the order the function reads them. Some names are told apart by the kinds alone:
// "GetModel" takes a text, or a model and a text, and "SetTexture" differs only in its third
// argument, text or binary. Arguments marked kArgOptional stand last, and their functions test for
// them with HasArgument. The number of entries must agree with kModelFunctionCount.
const NativeFunctionRecord kModelFunctions[kModelFunctionCount] = {
    {SceneOfCaller, 0, "Scene", {}},
    {CharacterOfSymbol, 0, "Character", {kArgSymbol}},
    {ModelOfSymbol, 0, "Model", {kArgSymbol}},
    {CreateModel, 0, "CreateModel", {kArgScene, kArgSymbol}},
    {CreateCharacter, 0, "CreateCharacter", {kArgScene, kArgSymbol}},
    {ClearModel, 0, "Clear", {kArgModel}},
    {ReadState, 0, "State", {kArgModel}},
    {WriteState, 'w', "State", {kArgModel, kArgAny}},
    {SetTimeContext, 0, "SetTimeContext", {kArgModel}},
    {GetModelByName, 0, "GetModel", {kArgText}},
    {GetCharacterByName, 0, "GetCharacter", {kArgText}},
    {GetSlotModel, 0, "GetModel", {kArgModel, kArgText}},
    {ReplaceModel, 0, "ReplaceModel", {kArgModel, kArgText, kArgSymbol}},
    {SplitModel, 0, "SplitModel", {kArgModel, kArgText}},
    {SetTextureChoice, 0, "SetTexture", {kArgModel, kArgText, kArgText}},
    {SetTextureImage, 0, "SetTexture", {kArgModel, kArgText, kArgBinary}},
    {SetModelGroup, 0, "SetModel", {kArgModel, kArgText}},
    {WriteVisible, 'w', "Visible", {kArgModel, kArgNumber}},
    {ShowElement, 0, "ShowElement", {kArgModel, kArgText, kArgNumber}},
    {ReadId, 0, "id", {kArgModel}},
    {WriteId, 'w', "id", {kArgModel, kArgText}},
    {SetMaterial, 0, "SetMaterial", {kArgModel, kArgText, kArgText, kArgText | kArgOptional}},
    {SetInvulnerability, 0, "SetInvulnerability", {kArgModel, kArgText, kArgNumber | kArgOptional}},
    {SetBlockView, 0, "SetBlockView", {kArgModel, kArgText, kArgNumber}},
    {WriteWeaponType, 'w', "Weapon_type", {kArgModel, kArgText}},
    {AddWeaponFilter, 0, "AddWeaponFilter", {kArgModel, kArgText, kArgNumber}},
    {ReadArmor, 0, "Armor", {kArgModel}},
    {WriteArmor, 'w', "Armor", {kArgModel, kArgNumber}},
    {ReadHealth, 0, "Health", {kArgModel}},
    {WriteHealth, 'w', "Health", {kArgModel, kArgNumber}},
    {WriteMaxHealth, 'w', "MaxHealth", {kArgModel, kArgNumber}},
    {WriteHealthAction, 'w', "HealthAction", {kArgModel, kArgText}},
    {WeaponFilterFactor, 0, "WeaponFilter", {kArgModel, kArgText, kArgText, kArgNumber}},
    {CreateButton, 0, "CreateButton", {kArgModel, kArgProgramOrEmpty}},
    {DeleteButton, 0, "DeleteButton", {kArgModel}},
    {WriteBonusAction, 'w', "BonusAction", {kArgModel, kArgHandler}},
    {EmitMark, 0, "EmitMark", {kArgLink, kArgText, kArgText}},
};

}  // namespace model
