/*
 * Turns a light's flare settings into the values a draw needs: position, half size, depth, two
 * colours and a texture offset. Update advances the fade and the noise by time, Project places the
 * source on the screen, and SetVisibility then mixes the colours from the visible fraction.
 * SetVisibility reads the edge distance Project stored and the fade and noise Update left, so
 * Project has to come before it in a frame. An unseen flare is not dropped at once: it stays
 * active until Update has run its fade down to 0.
 */
#include "effects/lights/light_flare.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "effects/editors/effect_editors.h"
#include "render/camera.h"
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
    // Only a fraction of exactly 0 fades. Between 0 and kFlareSeenFraction the flare is not seen,
    // yet its fade holds still. With "delay1" at 0.5 and steps of 0.1 s, fade loses 0.2 a step and
    // is gone after about five.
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
        // The timer restarts from 0 and drops the remainder, so a long step still draws one value,
        // not several.
        if (noiseTimer > kFlareNoisePeriod) {
            noiseTimer = 0.0;
            // 24 bits of a draw: 0 up to, never reaching, 1.
            noiseValue = float(g_random.Next() >> 8) * (1.0f / 16777216.0f);
        }
    }
}

namespace {

float NumberOf(const EffectParam& p) {
    return p.IsNumber() ? p.Number() : 0.0f;
}

Vector3f ColourOf(const EffectParam& p) {
    return p.IsColour() ? p.Colour() : Vector3f{1.0f, 1.0f, 1.0f};
}

// The fourth component is the strength itself and the other three are already multiplied by it:
// (1, 0.5, 0) at 0.5 gives (0.5, 0.25, 0, 0.5).
void SetColour(float (&out)[4], const Vector3f& c, float k) {
    out[0] = c.x * k;
    out[1] = c.y * k;
    out[2] = c.z * k;
    out[3] = k;
}

}  // namespace

bool LightFlare::Project(const render::Camera& camera) {
    if (owner == nullptr) return false;
    const bool sun = owner->kind == kLightKindSun || owner->directional != 0;
    const Transform3d& pose = camera.pose.base;
    Vector3d v;
    if (sun) {
        // A sun has no place, only a direction, so the vector towards it is the reversed light
        // direction and the camera's position plays no part.
        v = {-double(owner->direction.x), -double(owner->direction.y), -double(owner->direction.z)};
    } else {
        v = {owner->position.x - pose.translation.x, owner->position.y - pose.translation.y,
             owner->position.z - pose.translation.z};
    }
    const Vector3d& back = pose.axes.axisZ;  // the camera looks along -Z
    // This also keeps the divisions by view.z below from meeting 0, as view.z is this same sum.
    // The active byte and the fade are left alone, so that Update can still fade the flare out.
    if (v.x * back.x + v.y * back.y + v.z * back.z >= 0.0) {
        visibility = 0.0f;
        seen = 0;
        return false;
    }
    Vector3d view = {v.x * pose.axes.axisX.x + v.y * pose.axes.axisX.y + v.z * pose.axes.axisX.z,
                     v.x * pose.axes.axisY.x + v.y * pose.axes.axisY.y + v.z * pose.axes.axisY.z,
                     v.x * back.x + v.y * back.y + v.z * back.z};
    const double rw = double(camera.viewRect.x1) - camera.viewRect.x0;
    const double rh = double(camera.viewRect.y1) - camera.viewRect.y0;
    const double px = camera.unitWidth;
    const double py = camera.unitHeight;
    // 0 is the centre and -0.5 and 0.5 are the edges. view.z is negative in front of the camera,
    // hence the minus for x; y has none because screen y grows downwards.
    const double sx = -view.x / view.z / px / rw;
    const double sy = view.y / view.z / py / rh;
    const double g = sx * sx + sy * sy;
    edgeDistanceSquared = float(g);
    // The size factor is 2 at the centre and sinks towards 1 outwards; at an edge's midpoint g is
    // 0.25 and e about 1.61.
    const double e = std::exp(-2.0 * g) + 1.0;
    const double w = double(camera.screenRect.x1) - camera.screenRect.x0;
    const double h = double(camera.screenRect.y1) - camera.screenRect.y0;
    if (sun) {
        halfSize = float(e * kSunFlareSize * w / px / rw);
        depth = 1.0f;
    } else {
        const Vector3d at = {owner->position.x, owner->position.y, owner->position.z};
        halfSize = camera.ScreenScale(at, float(owner->flareSize * e));
        depth = camera.ViewZToDepth(float(view.z));
    }
    if (owner->flareScaleParam.IsNumber()) halfSize *= owner->flareScaleParam.Number();
    screenX = float((sx + 0.5) * w);
    screenY = float((sy + 0.5) * h);
    return true;
}

bool LightFlare::SetVisibility(float visible) {
    const float v = std::min(visible, 1.0f);
    visibility = v;
    if (v > kFlareSeenFraction) {
        fade = 1.0;
        seen = 1;
        active = 1;
    } else {
        seen = 0;
    }
    // An inactive flare keeps its old colours and offset, so they mean something only after a true
    // result.
    if (active == 0) return false;
    const FlareEditor* d = definition;
    const auto number = [d](EffectParam FlareEditor::*p) {
        return d != nullptr ? NumberOf(d->*p) : 0.0f;
    };
    const auto colour = [d](EffectParam FlareEditor::*p) {
        return d != nullptr ? ColourOf(d->*p) : Vector3f{1.0f, 1.0f, 1.0f};
    };
    // With blend0 1, blend0Min 0.2 and v 0.25 this is 0.25 + 0.15 = 0.4. As v nears 0 the strength
    // nears blend0Min, so full cover needs its own case to give 0.
    const float k0 =
        v == 0.0f ? 0.0f
                  : v * number(&FlareEditor::blend0) + (1.0f - v) * number(&FlareEditor::blend0Min);
    // The second colour follows the fade, not the fraction, so it lingers after the source is
    // covered.
    const float k1 = float(number(&FlareEditor::blend1) * fade);
    SetColour(colour0, colour(&FlareEditor::color0), k0);
    SetColour(colour1, colour(&FlareEditor::color1), k1);
    // 0 for a fully visible source at the centre, which then gets no size0Min shift. At g 0.25 and
    // v 0.5 it is 1, which applies about 63% of size0Min.
    const float spread = 2.0f * edgeDistanceSquared + 1.0f - v;
    textureOffset = -(noiseValue * number(&FlareEditor::noise)) -
                    (1.0f - std::exp(-spread)) * number(&FlareEditor::size0Min);
    return true;
}

void BindLightFlare(SceneLight& light, FlareEditor* editor) {
    auto* flare = new (std::nothrow) LightFlare();
    if (flare == nullptr) return;
    FreeLightFlare(light);
    // The flare keeps the light's address, so the light must stay where it is in memory while the
    // flare is bound.
    flare->owner = &light;
    flare->SetDefinition(editor);
    light.flare = flare;
}

void FreeLightFlare(SceneLight& light) {
    delete FlareOf(light);
    light.flare = nullptr;
}

}  // namespace effects
