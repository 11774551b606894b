#include "effects/lights/light_flare.h"

#include <new>

#include "effects/editors/effect_editors.h"
#include "runtime/base/mt_random.h"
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

void LightFlare::Update(double dt) {
    if (visibility == 0.0f) {
        const EffectParam* delay = definition != nullptr ? &definition->delay1 : nullptr;
        if (delay != nullptr && delay->IsNumber() && delay->Number() > 0.0f)
            fade -= dt / delay->Number();
        else
            fade = 0.0;  // no fade time: gone at once, and never 0 / 0
        if (fade <= 0.0) active = 0;
    }
    if (seen != 0) {
        noiseTimer += dt;
        if (noiseTimer > kFlareNoisePeriod) {
            noiseTimer = 0.0;
            // 24 bits of a draw: 0 up to, never reaching, 1.
            noiseValue = float(g_random.Next() >> 8) * (1.0f / 16777216.0f);
        }
    }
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
