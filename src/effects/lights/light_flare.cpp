#include "effects/lights/light_flare.h"

#include <new>

#include "effects/editors/effect_editors.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"

namespace effects {

namespace {

void* MainImage(const TextParam& name) {
    const GraphicsPackageSet* graphics = g_dataContext.graphics;
    if (!name.IsSet() || graphics == nullptr || graphics->main == nullptr ||
        Content().findItem == nullptr)
        return nullptr;
    return Content().findItem(graphics->main, name.text.View());
}

}  // namespace

void LightFlare::SetDefinition(FlareEditor* editor) {
    definition = editor;
    image0 = editor != nullptr ? MainImage(editor->image0) : nullptr;
    image1 = editor != nullptr ? MainImage(editor->image1) : nullptr;
}

void BindLightFlare(SceneLight& light, FlareEditor* editor) {
    auto* flare = new (std::nothrow) LightFlare();
    if (flare == nullptr) return;
    FreeLightFlare(light);
    flare->owner = &light;
    flare->SetDefinition(editor);
    light.flare = flare;
}

void FreeLightFlare(SceneLight& light) {
    delete FlareOf(light);
    light.flare = nullptr;
}

}  // namespace effects
