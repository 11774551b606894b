/*
 * Takes an actor from construction through its frames to deletion. The constructor binds it to a
 * body, AddToScene lists it in the scene and starts its scripts, and Tick and EvaluatePose do the
 * frame work. Leaving play and being freed are separate steps: Remove sets the removed flag, lets
 * go of what the character holds and queues it on the scene's deferred list, and
 * CollectRemovedCharacters deletes it once IsReleasable agrees. The handler at the end passes the
 * model's calls on to the character. Counted pointers are released by hand throughout, so a path
 * that drops one must also release it.
 */
#include "character/character.h"

#include <cstring>
#include <new>

#include "character/appear_action.h"
#include "character/character_package.h"
#include "character/rules_link.h"
#include "character/sound_link.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mt_random.h"
#include "script/shells/script_game_links.h"
#include "script/vm/script_context.h"
#include "script/vm/script_event.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_value_node.h"
#include "shell/app/handler_registry.h"
#include "shell/reports/frame_timers.h"

namespace character {

namespace {

// Flags of the model's second word that cull a character.
constexpr uint32_t kCullFlags2 = 0x301;
// Model flags under which the pose is not the animation's.
constexpr uint32_t kPhysicsDriven = kModelPhysicsActive | kModelRagdoll;

// The length test comes before memcmp, whose pointers must be valid even for zero bytes; two empty
// texts are therefore equal whatever their data pointers hold.
bool SameText(TextRef a, TextRef b) {
    return a.length == b.length && (a.length == 0 || memcmp(a.data, b.data, size_t(a.length)) == 0);
}

// Items move as bytes, as the array moves them.
template <typename T>
void RemoveArrayItem(baseArray<T>& items, int32_t i) {
    // The item is released before its bytes are overwritten. Removing index 1 of 4 then moves two
    // items down, and order is kept.
    baseArrayItem<T>::Release(items[i]);
    if (i + 1 < items.count)
        memmove(static_cast<void*>(&items[i]), static_cast<const void*>(&items[i + 1]),
                sizeof(T) * size_t(items.count - i - 1));
    // The last item's bytes now live one place lower, so the count drops without releasing that
    // slot; a release there would hit an item still in use.
    --items.count;
    if (items.count == 0) items.clear();
}

void ReleaseEvent(script::ScriptEvent*& event) {
    if (event != nullptr) event->Release();
    event = nullptr;
}

// The joint's world position and forward axis, as a sound source takes
// them.
void SoundWords(const Transform3d& t, float (&words)[6]) {
    words[0] = float(t.translation.x);
    words[1] = float(t.translation.y);
    words[2] = float(t.translation.z);
    words[3] = float(t.axes.axisZ.x);
    words[4] = float(t.axes.axisZ.y);
    words[5] = float(t.axes.axisZ.z);
}

// Imports of the kinds the package reads ("events", "weapon") hold this
// instead of an object.
void* const kPackageImportSlot = reinterpret_cast<void*>(intptr_t(-1));

baseArray<QueryDebugRecord> g_debugQueries;
baseArray<double> g_debugQueryTimes;

// Only the first six characters are compared, so a longer kind such as "events2" matches too. The
// length test keeps memcmp from reading past a shorter text.
bool IsPackageImport(TextRef kind) {
    constexpr int32_t kPrefix = 6;
    if (kind.length < kPrefix) return false;
    return memcmp(kind.data, "events", kPrefix) == 0 || memcmp(kind.data, "weapon", kPrefix) == 0;
}

}  // namespace

Character::Character(CharacterPackage* package, ModelInstance* body)
    : package(package), anim(this) {
    modeText = String::FromCString("quiet");
    if (body != nullptr) {
        model = body;
        // This reference belongs to the character and is given back by IsReleasable or, failing
        // that, by the destructor.
        body->AddReference();
        // The model owns its handler, so the old one is deleted before the character's own takes
        // its place.
        delete body->handler;
        body->handler = new (std::nothrow) CharacterHandler(body, this);
        body->flags = (body->flags | kModelHasBodies) & ~kModelFixedRoot;
        scene = body->scene;
    }
    unknownIndex = -1;
    driver = nullptr;
    EnterMode(0, true);
    gameState = nullptr;
    const int32_t flagCount = package != nullptr ? package->flagNames.count : 0;
    // One byte per flag name of the package, all starting at zero. A negative result from Grow
    // means no storage, and the loop is then skipped.
    if (flagCount > 0 && flagStorage.Grow(flagCount) >= 0)
        for (uint8_t& flag : flagStorage) flag = 0;
    if (body != nullptr) body->owner = body;
    state.autoFire.owner = this;
}

Character::~Character() {
    // A character deleted while still in play leaves the scene's list here. The scene pointer is
    // then cleared so that Remove below can't append an object under destruction to the deferred
    // list.
    if (scene != nullptr && !IsRemoved()) {
        LeaveScene();
        scene = nullptr;
    }
    // Returns at once when the character was removed earlier. Inside a destructor this virtual
    // call runs Character's own version, not an override in a derived class.
    Remove();
    // The weapon states go with the game state's items.
    state.autoFire.currentWeapon = nullptr;
    state.meleeItem = nullptr;
    delete gameState;
    gameState = nullptr;
    FreeHitList(attackHits);
    flagStorage.clear();
    // The value nodes scripts bound flags to go with the character.
    for (FlagBinding& binding : state.flagBindings)
        if (binding.node != nullptr) binding.node->Release();
    state.flagBindings.clear();
    // Remove has already released the modules and emptied the list, whichever way the destructor
    // was reached.
    modules.clear();
    if (mainModule != nullptr) mainModule->Release();
    mainModule = nullptr;
    for (script::ScriptEvent*& event : channelEvents) ReleaseEvent(event);
    ReleaseEvent(pathEvent);
    bladeLinks.clear();
    ClearIdleActions();
    soundBones.clear();
    modeText.Release();
    // A character freed while still holding its model (never collected):
    // the reference goes with it.
    if (model != nullptr) model->ReleaseReference();
    model = nullptr;
}

int32_t Character::AddToScene() {
    // Past this test scene and model are both set, and AddScriptModules relies on that without
    // testing again.
    if (model == nullptr || scene == nullptr) return runningId;
    ModelScene& s = *scene;
    // 1. The lists; the model array grows by its own steps of 32.
    if (s.models.IndexOf(model) < 0) s.models.Add(model);
    // Unlike the model list, this one is not searched for a duplicate, so the function is meant to
    // run once per character. LeaveScene takes out a single entry.
    s.characters.Add(this);
    // The id is the counter before the increment: a counter of 7 gives id 7 and leaves 8 for the
    // next character.
    runningId = s.characterCounter++;
    // 2. The body.
    if (anim.actionPlayer == nullptr) anim.actionPlayer = s.CreateAction();
    model->flags |= kModelHideAttached;
    LoadedElement* element = package != nullptr ? package->model : nullptr;
    const SkeletonData* skeleton = element != nullptr ? SkeletonView::Of(element).Data() : nullptr;
    if (skeleton != nullptr && skeleton->bodyJoints.count != 0)
        model->flags |= kModelBodiesOnPhysics;
    // A foreign evaluator is released before it is replaced. The character's own is a member of
    // this object and must not be released through the model.
    if (model->evaluator != nullptr && model->evaluator != &anim) model->evaluator->Release();
    model->evaluator = &anim;
    anim.SetSkeleton(skeleton);
    if (element != nullptr && model->element == nullptr) model->InitFromResource(element);
    // The handler's Init creates the game state, so it has to run before the scripts start and
    // before the inventory is updated.
    if (model->handler != nullptr) model->handler->Init();
    // 3. The state machine's per-package arrays.
    if (package != nullptr) {
        // Each array is cleared before it grows, since Grow adds to what is there; a package with
        // 5 link names thus gets exactly 5 words. Events tables start enabled, while link words
        // and held bindings start at zero.
        state.linkIdWords.clear();
        if (package->linkNames.count > 0 && state.linkIdWords.Grow(package->linkNames.count) >= 0)
            for (uint32_t& word : state.linkIdWords) word = 0;
        state.eventsTableEnabled.clear();
        if (package->eventsTables.count > 0 &&
            state.eventsTableEnabled.Grow(package->eventsTables.count) >= 0)
            for (uint8_t& on : state.eventsTableEnabled) on = 1;
        state.heldBindings.clear();
        if (package->inputBindings.count > 0 &&
            state.heldBindings.Grow(package->inputBindings.count) >= 0)
            for (uint8_t& held : state.heldBindings) held = 0;
    }
    // 4. The blade and trail links of the body and its slot models.
    bladeLinks.clear();
    BindAllBladeLinks();
    // 5. One module per package script.
    AddScriptModules();
    // 6. Inventory, then the first appear entry.
    UpdateInventory();
    if (package != nullptr && package->appearEntries.count > 0) RestartMode(0);
    return runningId;
}

void Character::AddScriptModules() {
    script::ScriptContext* context = scene->ScriptContext();
    if (context == nullptr || package == nullptr) return;
    for (script::ScriptImage* image : package->scriptImages) {
        if (image == nullptr) continue;
        script::ScriptModule* module = context->CreateModule(image, script::kModuleTemporary);
        if (module == nullptr) continue;
        // The list's own reference. It is released just below if the module can't be stored,
        // otherwise in Remove.
        module->AddRef();
        if (modules.Add(module) < 0) {
            module->Release();
            continue;
        }
        // The module reads time straight from the model, so the model must outlive it. Remove
        // releases the modules before the character gives up its model reference.
        module->clock = &model->time.time;
        module->SetObject(kScriptCharacterType, this);
        // The package reads its events tables and weapons itself: the
        // module must not resolve those imports as modules.
        for (int32_t i = 0; i < image->ImportCount() && i < module->importedObjects.count; ++i)
            if (IsPackageImport(image->Import(i).importer.View()))
                module->importedObjects[i] = kPackageImportSlot;
        // The first module that could be created and stored becomes the main one, which need not
        // be the package's first image. It carries a second reference, and Remove releases both.
        if (mainModule == nullptr) {
            mainModule = module;
            module->AddRef();
        }
        module->RunProgram(package->name.View());
        // Its start may have removed the character.
        if (IsRemoved()) return;
    }
}

void Character::LeaveScene() {
    // Runs before the scene test, so the rules forget the character even when it has no scene.
    Rules().ForgetCharacter(this);
    if (scene == nullptr) return;
    baseArray<Character*>& list = scene->characters;
    for (int32_t i = 0; i < list.count; ++i) {
        if (list[i] != this) continue;
        RemoveArrayItem(list, i);
        break;
    }
}

void Character::Remove() {
    if (IsRemoved()) return;
    // Set before anything is torn down: a call that comes back through CharacterHandler::Clear, or
    // a second Remove, then ends at once.
    characterFlags |= kCharacterRemoved;
    if (model != nullptr) {
        // The evaluator is a member of this character, so the model must stop pointing at it
        // before the character can be freed.
        if (model->evaluator == &anim) model->evaluator = nullptr;
        model->Remove();
    }
    if (scene != nullptr) {
        LeaveScene();
        // The list node is embedded in the character, so queueing allocates nothing, but the node
        // must be unlinked before the character is deleted.
        deferredLink.object = this;
        scene->deferredDeletes.Append(deferredLink);
    }
    SetDriver(nullptr);
    CancelAppearActions(*this);
    RemoveFromGroup(this);
    bladeLinks.clear();
    // The state block lets go of its commands and its running link.
    DropAllCommands();
    state.runner.Reset();
    if ((characterFlags & kCharacterPlayer) != 0) SetController(nullptr);
    for (SoundBone& bone : soundBones) {
        // The array holds plain pointers, so each source is stopped and its reference given back
        // before the list is cleared.
        for (SoundSource* source : bone.sources) {
            source->StopAndRelease();
            source->ReleaseReference();
        }
        bone.sources.clear();
    }
    soundBones.clear();
    // A firing sequence ends without its script: the modules go next.
    if (SoundSource* voice = state.autoFire.loopingVoice) {
        state.autoFire.loopingVoice = nullptr;
        voice->StopAndRelease();
        voice->ReleaseReference();
    }
    state.autoFire.flags &= ~kAutoFireRunning;
    for (script::ScriptModule* module : modules)
        if (module != nullptr) module->Release();
    modules.clear();
    if (mainModule != nullptr) mainModule->Release();
    mainModule = nullptr;
}

bool Character::IsReleasable() {
    // Asking has a side effect. Once no counted holder is left and no script refers to the model,
    // the model reference is dropped for good, even if the path command below still makes the
    // answer false. Later calls find no model and test only the path.
    if (references >= 1) return false;
    if (model != nullptr) {
        if (model->scriptReferences > 0) return false;
        ModelInstance* held = model;
        model = nullptr;
        held->ReleaseReference();
    }
    // In any other state the path finder may still touch the command, which is stored inside this
    // object.
    const int32_t word = path.command.State();
    return word == kCommandIdle || word == kCommandDone;
}

bool Character::GetLocation(Vector3f& out, bool eyeLevel) {
    if (model == nullptr || (model->flags2 & kModelNotPlacedMirror) != 0) return false;
    const Transform3d* root = model->JointTransform(0);
    if (root == nullptr) return false;
    out = {float(root->translation.x), float(root->translation.y), float(root->translation.z)};
    // The eye height is a fixed offset on the root: a root at y 1.0 with a rootHeight of 0.8 gives
    // 1.8. When the function answers false, out is left as it was.
    if (eyeLevel && package != nullptr) out.y += package->rootHeight;
    return true;
}

bool Character::IsCulled() const {
    if (scene != nullptr && (scene->debugSwitches & kDebugCullCharacters) != 0) return true;
    // A character without a model counts as culled, so callers that see false may use the model
    // without a null test; Tick does. One bit of kCullFlags2 is enough to cull.
    return model == nullptr || (model->flags & kModelNotPlaced) != 0 ||
           (model->flags2 & kCullFlags2) != 0;
}

void Character::Tick() {
    // The target is a counted pointer. Letting go of a removed one here allows the deferred list
    // to free it.
    DropIfRemoved(targetCharacter);
    const bool culled = IsCulled();
    bool hidden = culled || !model->IsUsable();
    bool outOfRange = false;
    if (!culled && model->visibilityCell >= 0 && scene != nullptr) {
        Vector3d point;
        model->GetReferencePoint(point);
        // A zone activity below one half hides the character from its driver, but unlike culling
        // it does not end the tick.
        if (scene->ZoneActivity(model->visibilityCell, point) < 0.5f) {
            outOfRange = true;
            hidden = true;
        }
    }
    if (culled)
        model->flags |= kModelCulledCharacter;
    else
        model->flags &= ~kModelCulledCharacter;
    // Must follow the block above, which clears the culled flag for a character that is merely out
    // of range. Here the flag is set again if the model's second flag word has any bit set.
    if (outOfRange) {
        model->SetPhysicsActive(false);
        if (model->flags2 != 0) model->flags |= kModelCulledCharacter;
    }
    // Comes before the early return, so that the driver also hears about a character that is
    // culled.
    if (driver != nullptr) driver->SetFlag(kDriverVisible, !hidden);
    if (culled) {
        if (gameState != nullptr) gameState->EndAutomaticFire();
        return;
    }
    tickTimer.Start();
    shell::CharacterTimer().Start();
    // The largest of up to three weights wins. With a focus ease of 0.25 the first gives 0.75, a
    // driver minimum of 0.5 changes nothing, and an appear subject whose model has 0.9 raises it
    // to 0.9.
    float w = 0.0f;
    if (scene != nullptr && scene->timeFocus != nullptr && scene->timeFocus->character == this)
        w = 1.0f - scene->timeFocus->ease.Value();
    if (driver != nullptr && driver->MinimumWeight() > w) w = driver->MinimumWeight();
    if (appearAction != nullptr && appearAction->target == this &&
        appearAction->subject != nullptr && appearAction->subject->model != nullptr &&
        appearAction->subject->model->timeWeight > w)
        w = appearAction->subject->model->timeWeight;
    // The step after time scaling. Regeneration, the action player and the appear action's held
    // model all advance by it, so they slow down or speed up together.
    const double dt = model->UpdateTimeScale(w);
    if (gameState != nullptr) gameState->Regenerate(dt);
    anim.ClearOverrides();
    if (anim.actionPlayer != nullptr) {
        anim.actionPlayer->Advance(dt);
        anim.actionPlayer->Apply();
    }
    // An appear action has a subject and a target. Stepping the held model only from the subject's
    // tick keeps it from advancing twice in a frame.
    if (appearAction != nullptr && appearAction->heldModel != nullptr &&
        (model->flags & kModelFrozen) == 0 && appearAction->subject == this)
        appearAction->heldModel->Step(dt);
    // The flags bound to script values follow them from frame to frame.
    RecomputeFlags();
    Refresh();
    shell::CharacterTimer().Stop();
    tickTimer.Stop();
}

void Character::Refresh() {
    if (model != nullptr) {
        if ((characterFlags & kCharacterPlayer) != 0)
            model->flags |= kModelAlwaysVisible;
        else
            model->flags &= ~kModelAlwaysVisible;
    }
    if ((characterFlags & kCharacterPlayer) != 0) {
        RefreshPlayer();
        // RefreshPlayer may clear the player flag. The flag is read again so that a character
        // handed to its driver gets its AI refresh in this same call.
        if ((characterFlags & kCharacterPlayer) == 0 && driver != nullptr) RefreshAi();
    } else if (driver != nullptr) {
        RefreshAi();
    }
    if (mainModule != nullptr && model != nullptr) model->CallSceneScript(TextRef("refresh"));
}

void Character::EvaluatePose() {
    if (model == nullptr) return;
    // A culled character skips the pose, and one driven by physics keeps the pose its bodies give
    // it. Render parts, the model's action and effects below still advance for both.
    if ((model->flags & (kModelCulledCharacter | kPhysicsDriven)) == 0) {
        AccumulateDescent();
        const Vector3f& step = animState.rootStep;
        anim.Translate({double(step.x), double(step.y), double(step.z)});
        shell::PoseTimer().Start();
        anim.Step();
        model->RefreshPartGeometry();
        shell::PoseTimer().Stop();
    }
    shell::ModelTimer().Start();
    const double dt = model->time.step;
    model->UpdateRenderParts(dt);
    if (model->action != nullptr) {
        model->action->Advance(dt);
        model->action->Apply();
    }
    model->UpdateEffects(dt);
    shell::ModelTimer().Stop();
    model->flags &= ~kModelPendingPlacement;
}

void Character::SyncAttachments() {
    if (model == nullptr || (model->flags & kModelCulledCharacter) != 0) return;
    for (SoundBone& bone : soundBones) {
        if (bone.joint < 0) continue;
        const Transform3d* t = model->JointTransform(bone.joint);
        if (t == nullptr) continue;
        float words[6];
        SoundWords(*t, words);
        for (SoundSource* source : bone.sources) source->SetParams(words);
    }
    // Parts on the body or on any model in its slots make the skeleton worth evaluating. Without
    // any, the model is marked idle and the evaluation is skipped.
    bool skinned = model->parts.count > 0;
    for (ModelInstance* held : model->slots)
        if (held != nullptr && held->parts.count > 0) skinned = true;
    if (!skinned) {
        model->flags |= kModelIdle;
        return;
    }
    // A body driven by physics is not evaluated from the animation unless a refresh was forced,
    // which would otherwise replace the simulated pose.
    if ((model->flags & kPhysicsDriven) == 0 || (model->flags & kModelForcedRefresh) != 0) {
        anim.Step();
        model->UpdateLinkSources();
    }
    model->flags &= ~(kModelForcedRefresh | kModelIdle);
}

void Character::RefreshSkeleton(bool full) {
    if (model == nullptr) return;
    anim.Step();
    if (full) model->UpdateLinkSources();
    model->RefreshPartGeometry();
}

void Character::SetDriver(AiDriver* next) {
    // The old driver is detached rather than deleted here, and the target lock ends with it.
    // Remove passes null to leave the character without a driver.
    if (driver != nullptr) {
        driver->Detach();
        state.targetLock = 0;
    }
    driver = next;
}

const WeaponDefinition* Character::FindWeapon(TextRef name, uint32_t flags) const {
    // The package's own weapons are searched first, so they hide a weapon of the same name in the
    // rules. The flags matter only for the lookup in the rules.
    if (package != nullptr)
        for (const WeaponDefinition* weapon : package->weapons)
            if (weapon != nullptr && SameText(Rules().WeaponName(weapon), name)) return weapon;
    return Rules().FindWeapon(name, flags);
}

bool Character::UseItem(const InventoryOffer& item, uint32_t flags) {
    if (gameState == nullptr || !gameState->TakeItem(item, flags)) return false;
    UpdateInventory();
    return true;
}

bool Character::ResetItemFlags(InventoryOffer* pending, baseArray<InventoryOffer>* list,
                               bool apply) {
    if (!apply || gameState == nullptr) return false;
    // Happens on every applied call, even when no item is accepted afterwards.
    gameState->ClearItemFlags(0x101);
    bool taken = false;
    if (pending != nullptr && pending->count != 0 && gameState->TakeItem(*pending, 512)) {
        // The emptied offer has a count of 0, so a later call with the same record does not offer
        // it again.
        pending->name.Release();
        pending->itemId = -1;
        pending->count = 0;
        taken = true;
    }
    if (list != nullptr) {
        // The index advances only past a refused offer. If A of A, B, C is accepted, B slides into
        // place 0 and is offered next.
        for (int32_t i = 0; i < list->count;) {
            if (gameState->TakeItem((*list)[i], 512)) {
                RemoveArrayItem(*list, i);
                taken = true;
            } else {
                ++i;
            }
        }
    }
    if (taken) UpdateInventory();
    return taken;
}

void Character::SetupItems(TextRef name) {
    const int32_t clip =
        package != nullptr ? SkeletonView::Of(package->model).FindClip(name) : int32_t(-1);
    if (clip == -1) return;
    ClipJointSampler* sampler = anim.FirstOverride();
    if (sampler == nullptr) return;
    sampler->SetClip(clip);
    sampler->Seek(0.0);
}

void Character::SetIdleAction(TextRef name, float weight) {
    // Names, weights and uses are parallel arrays, so an entry is added to or removed from all
    // three together. A weight of zero removes a known name; a new name given zero is still added,
    // but PickIdleAction passes over it.
    int32_t at = -1;
    for (int32_t i = 0; i < idleNames.count; ++i)
        if (SameText(idleNames[i].View(), name)) at = i;
    if (at < 0) {
        // The array moves items as bytes: the name is built in place.
        const int32_t slot = idleNames.Grow(1);
        if (slot >= 0) {
            new (&idleNames[slot]) String(String::FromRef(name));
            idleWeights.Add(weight);
            idleUses.Add(0.0f);
        }
    } else if (weight == 0.0f) {
        RemoveArrayItem(idleNames, at);
        RemoveArrayItem(idleWeights, at);
        RemoveArrayItem(idleUses, at);
    } else {
        idleWeights[at] = weight;
    }
    // Any change starts the use counts afresh, for the entries that were there before as well.
    for (float& uses : idleUses) uses = 0.0f;
}

void Character::ClearIdleActions() {
    idleNames.clear();
    idleWeights.clear();
    idleUses.clear();
}

String Character::PickIdleAction() {
    float total = 0.0f;
    for (const float w : idleWeights)
        if (w > 0.0f) total += w;
    if (!(total > 0.0f)) return String();
    // Weights 1, 0 and 3 total 4. A draw of 2.5 passes the first entry (running 1), skips the
    // second and stops at the third (running 4).
    const float r = RandomScale(total);
    float running = 0.0f;
    int32_t last = -1;
    for (int32_t i = 0; i < idleWeights.count; ++i) {
        if (!(idleWeights[i] > 0.0f)) continue;
        running += idleWeights[i];
        last = i;
        if (running >= r) break;
    }
    // The total was positive, so at least one entry set last and the index is valid, even if the
    // running sum never reached r.
    idleUses[last] += 1.0f;
    return idleNames[last];
}

bool Character::DropIfRemoved(Character*& slot) {
    if (slot == nullptr || !slot->IsRemoved()) return false;
    slot->ReleaseReference();
    slot = nullptr;
    return true;
}

bool Character::IsIdle() const {
    if (path.valid != 0) return false;
    for (const script::ScriptEvent* event : channelEvents)
        if (event != nullptr) return false;
    return true;
}

bool Character::JointTransformByName(Transform3d& out, TextRef name) const {
    if (model == nullptr) return false;
    const int32_t joint = SkeletonView::Of(model->element).FindJoint(name);
    const Transform3d* t = joint >= 0 ? model->JointTransform(joint) : nullptr;
    if (t == nullptr) return false;
    out = *t;
    return true;
}

bool Character::PruneFinishedSounds(baseArray<SoundSource*>& list) {
    // Walking from the end keeps a removal from shifting entries not yet visited.
    for (int32_t i = list.count - 1; i >= 0; --i) {
        if (list[i]->IsPlaying()) continue;
        list[i]->ReleaseReference();
        RemoveArrayItem(list, i);
    }
    return list.count == 0;
}

void Character::LogModelMessage(TextRef text) const {
    String line;
    if (model != nullptr) {
        line = String::FromRef(model->id.View());
        line.AppendText(TextRef(": "));
    }
    line.AppendText(text);
    LogLine(13, line.Data());
}

void Character::RecordQueryForDebug(const DistanceFilter& filter) const {
    if (scene == nullptr || (scene->debugSwitches & kDebugRecordQueries) == 0) return;
    QueryDebugRecord record;
    record.point = filter.point;
    record.bestSquared = filter.bestSquared;
    record.delta = filter.delta;
    record.normal = filter.normal;
    record.bestShape = filter.bestShape;
    record.bestElement = filter.bestElement;
    const double* time = script::ScriptGame().SceneTime();
    // The two lists stay index for index.
    if (g_debugQueries.Add(record) < 0) return;
    // If the time can't be stored, lowering the count takes back the record just added, and the
    // lists keep equal length.
    if (g_debugQueryTimes.Add(time != nullptr ? time[0] : 0.0) < 0) --g_debugQueries.count;
}

const baseArray<QueryDebugRecord>& DebugQueries() {
    return g_debugQueries;
}

const baseArray<double>& DebugQueryTimes() {
    return g_debugQueryTimes;
}

void ClearDebugQueries() {
    g_debugQueries.clear();
    g_debugQueryTimes.clear();
}

Character* Character::Create(ModelScene* scene, int32_t packageIndex) {
    CharacterPackage* package = GetCharacterPackage(packageIndex);
    if (package == nullptr) return nullptr;
    auto* body = new (std::nothrow) ModelInstance;
    if (body == nullptr) return nullptr;
    // Set before the factory runs, because the constructor copies the scene from the body and
    // AddToScene does nothing without one.
    body->scene = scene;
    Character* character = KindFactory(*package)(package, body);
    if (character == nullptr) {
        // A factory that returns null has constructed no character, so nothing else refers to the
        // body and it can be deleted directly.
        delete body;
        return nullptr;
    }
    character->AddToScene();
    return character;
}

Character_static::Character_static(CharacterPackage* package, ModelInstance* body)
    : Character(package, body) {
    if (body != nullptr) body->flags |= kModelStatic;
}

Character* CreateDefaultCharacter(CharacterPackage* package, ModelInstance* model) {
    return new (std::nothrow) Character(package, model);
}

Character* CreateStaticCharacter(CharacterPackage* package, ModelInstance* model) {
    return new (std::nothrow) Character_static(package, model);
}

CharacterFactory KindFactory(const CharacterPackage& package) {
    const ModelHandlerType* row = package.characterClass;
    const ModelHandlerType* staticRow = g_handlerRegistry.FindModelType(TextRef("static"));
    const ModelHandlerType* defaultRow = g_handlerRegistry.FindModelType(TextRef());
    // Only a row distinct from the default selects the static kind; if both lookups give the same
    // row, the default factory wins. A package without a row gets the default too.
    if (row != nullptr && row == staticRow && row != defaultRow) return &CreateStaticCharacter;
    return &CreateDefaultCharacter;
}

int32_t CollectRemovedCharacters(ModelScene& scene) {
    int32_t waiting = 0;
    DeferredNode* node = scene.deferredDeletes.first;
    while (node != nullptr) {
        // The node is part of the character, so the next pointer must be read before the delete.
        DeferredNode* next = node->next;
        Character* character = node->object;
        if (character != nullptr && character->IsReleasable()) {
            scene.deferredDeletes.Unlink(*node);
            character->scene = nullptr;
            delete character;
        } else {
            ++waiting;
        }
        node = next;
    }
    return waiting;
}

int32_t TearDownCharacters(ModelScene& scene) {
    DropPendingAppearActions(scene);
    // Takes the last character each time until none is left. Remove normally takes it off the
    // list, but returns at once for one already removed, so the test below drops such an entry and
    // the loop still ends.
    while (scene.characters.count > 0) {
        Character* character = scene.characters[scene.characters.count - 1];
        character->Remove();
        // A character not in play any more must not stop the loop.
        if (scene.characters.count > 0 && scene.characters[scene.characters.count - 1] == character)
            RemoveArrayItem(scene.characters, scene.characters.count - 1);
    }
    // Cancelling and draining come before collecting: IsReleasable refuses a character whose path
    // command is neither idle nor done. Those still referenced elsewhere stay queued and make up
    // the returned count.
    for (DeferredNode* node = scene.deferredDeletes.first; node != nullptr; node = node->next)
        if (node->object != nullptr) node->object->CancelPath();
    scene.DrainPathFinder();
    return CollectRemovedCharacters(scene);
}

// The handler.

void CharacterHandler::Init() {
    ModelHandler::Init();
    // The null test keeps an existing game state when the handler is initialised again. The
    // character owns the result and deletes it in its destructor.
    if (character->gameState == nullptr && character->package != nullptr)
        character->gameState = Rules().CreateGameState(*character->package);
}

void CharacterHandler::Clear() {
    // Clear and Remove can lead to each other; this test ends the cycle when the removal started
    // on the character's side.
    if (character->IsRemoved()) return;
    ModelHandler::Clear();
    character->Remove();
}

void CharacterHandler::SetFrozen(bool frozen) {
    ModelHandler::SetFrozen(frozen);
    if (character->driver != nullptr) character->driver->SetActive(frozen);
}

TextRef CharacterHandler::TypeEntry() const {
    return character->package != nullptr ? character->package->name.View() : TextRef();
}

bool CharacterHandler::SetTransform(const Transform3d& t, bool relative) {
    return character->SetPlacement(t, relative);
}

bool CharacterHandler::GetPosition(Vector3d& out) const {
    Vector3f at;
    if (!character->GetLocation(at, false)) return false;
    out = {double(at.x), double(at.y), double(at.z)};
    return true;
}

float CharacterHandler::GetBaseHeight() const {
    return character->GetEyeHeight();
}

void CharacterHandler::SizeAttachmentSlots() {
    model_->SizeAttachmentSlots();
}

void CharacterHandler::UpdatePartMatrices() {
    model_->UpdatePartMatrices();
}

const void* CharacterHandler::StaticDescriptor() const {
    return CharacterDescriptor();
}

const void* CharacterDescriptor() {
    // Only the address matters, not the value: the static has one address for the whole run, so
    // every character handler answers the same pointer.
    static const int32_t descriptor = 0;
    return &descriptor;
}

}  // namespace character
