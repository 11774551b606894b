#program pixel
#constant vec4 explosionCenter
#constant vec4 explosionExtent
#sampler 2D frame 0
#sampler 2D noise 1
#sampler 2D mask 2
#include "common.glsl"
// The screen effects' explosion: the push and jitter of ps_explosion, each
// as strong as the mask's alpha there (the edges of the screen move most),
// and the picture over the whole view as far as the intensity says.
void main() {
    vec2 p = vTex0.xy;
    vec2 away = p - explosionCenter.xy;
    vec2 dir = away / max(length(away), 1.0e-4);
    vec2 jitter = texture(noise, p).xy * 2.0 - 1.0;
    float i = explosionCenter.w;
    float m = texture(mask, p).a;
    vec2 uv = p + i * m * (explosionExtent.xy * dir + explosionExtent.zw * jitter);
    oC0 = vec4(texture(frame, uv).rgb, clamp(i, 0.0, 1.0));
}
