// Texture switches: a model's texture slot takes the texture of a named
// choice, or an image handed over at run time (a TextureCombo the model
// owns), and the block's texture links are bound again.
#include <new>

#include "model/data/model_view.h"
#include "model/instance/model_instance.h"
#include "render/render_device.h"
#include "render/texture_combo.h"
#include "script/vm/program_instance.h"

namespace model {

// Looks up the switch and then the choice in it, and copies that choice's slot from the element's
// block into the model's own block. The false returns come before the first write, so a refused
// call leaves the slots as they were.
bool ModelInstance::SetTextureChoice(int32_t textureSwitch, TextRef choice) {
    if (block == nullptr || element == nullptr || element->block == nullptr) return false;
    const TextureSwitch* record =
        type != nullptr ? RecordAt(type->textureSwitches, textureSwitch) : nullptr;
    if (record == nullptr) return false;
    const int32_t k = record->choices.Find(choice);
    if (k < 0) return false;
    const int32_t to = SwitchSlot(type, textureSwitch, int32_t(block->textureSlots.count));
    const int32_t from =
        ChoiceSlot(type, textureSwitch, k, int32_t(element->block->textureSlots.count));
    if (to < 0 || from < 0) return false;
    // The package reference goes with the index: the two name one texture.
    const TextureSlot& source = element->block->textureSlots[uint32_t(from)];
    TextureSlot& target = block->textureSlots[uint32_t(to)];
    target.textureRef = source.textureRef;
    target.textureEntry = source.textureEntry;
    ReapplyTextures();

    // The script entry is optional: without one the new texture still stands and the answer is
    // true. The variables are filled before BindScriptSelf is called.
    if (ProgramInstance* program = FindScriptEntry(TextRef("set_texture"))) {
        if (ScriptElementSlot* slot = program->FindVariable(TextRef("target")))
            program->SetString(slot, record->name.View());
        if (ScriptElementSlot* slot = program->FindVariable(TextRef("id")))
            program->SetString(slot, choice);
        BindScriptSelf(program);
    }
    return true;
}

bool ModelInstance::SetTextureImage(int32_t textureSwitch, const uint8_t* data, size_t size) {
    if (block == nullptr) return false;
    const int32_t slot = SwitchSlot(type, textureSwitch, int32_t(block->textureSlots.count));
    if (slot < 0) return false;
    TextureOverride* binding = nullptr;
    // One override serves a slot: a second image for the same slot goes into the combo that is
    // already there.
    for (TextureOverride& entry : textureOverrides)
        if (entry.slot == slot) binding = &entry;
    if (binding == nullptr) {
        render::dx9::Device* device = scene != nullptr ? scene->RenderDevice() : nullptr;
        if (device == nullptr) return false;
        TextureOverride entry;
        entry.combo = new (std::nothrow) render::TextureCombo(*device);
        if (entry.combo == nullptr) return false;
        entry.slot = slot;
        device->AddObject(entry.combo);
        // The device already holds the combo here, so a failed Add destroys it rather than leaving
        // it outside the list.
        if (textureOverrides.Add(entry) < 0) {
            entry.combo->Destroy();
            return false;
        }
        // Points into the list, since the local entry ends with this block.
        binding = &textureOverrides[textureOverrides.count - 1];
    }
    binding->combo->SetSource(data, size);
    binding->applied = 1;
    ReapplyTextures();
    return true;
}

// The order matters: the links are resolved for the whole block first, then the run-time images go
// on top. The other way round, a slot with an override would fall back to its linked texture.
void ModelInstance::ReapplyTextures() {
    if (block == nullptr) return;
    ModelData::ResolveLinks(block);
    for (TextureOverride& binding : textureOverrides) render::SetSubsetTexture(block, binding);
}

void ModelInstance::ReleaseTextureOverrides() {
    for (TextureOverride& binding : textureOverrides) render::ReleaseTextureBinding(binding);
    textureOverrides.clear();
}

}  // namespace model
