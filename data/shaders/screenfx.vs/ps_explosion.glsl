#program pixel
#constant vec4 explosionCenter
#constant vec4 explosionExtent
#sampler 2D frame 0
#sampler 2D noise 1
#sampler 2D mask 2
#include "common.glsl"
// An explosion over the view: the frame copy read pushed away from the
// centre (explosionCenter.xy, in the view's texture coordinates) by the
// extent and jittered by the noise image (its red and green from -1 to 1),
// both times the intensity (explosionCenter.w); explosionExtent holds the
// extent and the noise amount each as (aspect x value, value), so a push
// covers as many pixels across as down. The mask's alpha bounds where the
// picture shows, as far as the intensity says.
void main() {
    vec2 p = vTex0.xy;
    vec2 away = p - explosionCenter.xy;
    vec2 dir = away / max(length(away), 1.0e-4);
    vec2 jitter = texture(noise, p).xy * 2.0 - 1.0;
    float i = explosionCenter.w;
    vec2 uv = p + i * (explosionExtent.xy * dir + explosionExtent.zw * jitter);
    oC0 = vec4(texture(frame, uv).rgb, clamp(i * texture(mask, p).a, 0.0, 1.0));
}
