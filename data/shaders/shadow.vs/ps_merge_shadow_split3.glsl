#program pixel
#variants 256 0-255
#constant vec4 alphaRef
#sampler 2D split0 0
#sampler 2D split1 1
#sampler 2D split2 2
#sampler 2D alphaImage 3
#include "common.glsl"
// Merges three shadow-map splits into one channel of the shadow mask. The
// variant is the shadow-merge key: bits 0-2 the splits present, bit 3 alpha
// test, bit 4 soft edges (four taps), bit 5 inverted, field 6 the channel.
#define SPLITS (VARIANT % 8)
#define ALPHA_TEST ((VARIANT / 8) % 2)
#define SOFT ((VARIANT / 16) % 2)
#define INVERTED ((VARIANT / 32) % 2)
#define CHANNEL (VARIANT / 64)
float Shadowed(sampler2D map, vec4 p) {
    vec3 q = p.xyz / p.w;
    if (any(lessThan(q.xy, vec2(0.0))) || any(greaterThan(q.xy, vec2(1.0)))) return 0.0;
#if SOFT
    vec2 texel = vec2(1.0) / vec2(textureSize(map, 0));
    float s = 0.0;
    s += step(texture(map, q.xy + texel * vec2(-0.5, -0.5)).r, q.z);
    s += step(texture(map, q.xy + texel * vec2(0.5, -0.5)).r, q.z);
    s += step(texture(map, q.xy + texel * vec2(-0.5, 0.5)).r, q.z);
    s += step(texture(map, q.xy + texel * vec2(0.5, 0.5)).r, q.z);
    return s * 0.25;
#else
    return step(texture(map, q.xy).r, q.z);
#endif
}
void main() {
#if ALPHA_TEST
    if (texture(alphaImage, vColor.xy).a < alphaRef.x) discard;
#endif
    float depth = vWorld.w;
    float shadow = 0.0;
#if (SPLITS % 2) == 1
    if (depth < vLight.x) shadow = Shadowed(split0, vTex0);
#endif
#if ((SPLITS / 2) % 2) == 1
    if (depth >= vLight.x && depth < vLight.y) shadow = Shadowed(split1, vTex1);
#endif
#if (SPLITS / 4) == 1
    if (depth >= vLight.y) shadow = Shadowed(split2, vTex2);
#endif
#if INVERTED
    shadow = 1.0 - shadow;
#endif
    vec4 col = vec4(0.0);
    col[CHANNEL] = shadow;
    oC0 = col;
}
