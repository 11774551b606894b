#program pixel
#variants 256 0-255
#constant vec4 alphaRef
#sampler 2D alphaImage 0
#sampler 2D shadowImage 1
#sampler 2D scatter 2
#sampler 2D filtered 3
#sampler 2D cascade0 6
#sampler 2D cascade1 7
#sampler 2D cascade2 8
#include "common.glsl"
// One light's shadow into the mask: 1 in shadow, 0 lit (the write mask
// keeps the light's channel). The variant is the shadow-merge key, first
// field least significant: shadow image, alpha test, no second layer (the
// receiver is shadowed by both caster layers), all parts cast (a larger
// bias against self-shadowing), 64 taps, the filtered map, and the cascade
// count (0..3). The first cascade whose map holds the point decides;
// beyond them all the shadow is alphaRef.x (1 - "border_light"). alphaRef.w
// is the alpha test's reference.
#define IMAGE (VARIANT % 2)
#define ALPHA_TEST ((VARIANT / 2) % 2)
#define NO_LAYER2 ((VARIANT / 4) % 2)
#define ALL_PARTS ((VARIANT / 8) % 2)
#define FILTER64 ((VARIANT / 16) % 2)
#define MASK_FILTER ((VARIANT / 32) % 2)
#define CASCADES (VARIANT / 64)
#if ALL_PARTS
#define BIAS 0.004
#else
#define BIAS 0.002
#endif
bool Inside(vec3 q) { return all(greaterThanEqual(q, vec3(0.0))) && all(lessThanEqual(q, vec3(1.0))); }
float Occluded(sampler2D map, vec2 uv, float depth) {
    vec4 t = texture(map, uv);
    float s = step(t.r + t.g / 255.0 + BIAS, depth);
#if NO_LAYER2
    s = max(s, step(t.b + t.a / 255.0 + BIAS, depth));
#endif
    return s;
}
float Shadowed(sampler2D map, vec3 q) {
#if MASK_FILTER
    // Blurred: alpha carries the filter's weight, blue the coverage and
    // red/green the depth, all scaled alike.
    vec4 t = texture(filtered, q.xy);
    if (t.a <= 0.0) return 0.0;
    float depth = (t.r + t.g / 255.0) / t.a;
    return clamp(t.b / t.a, 0.0, 1.0) * step(depth + BIAS, q.z);
#elif FILTER64
    vec2 texel = vec2(1.0) / vec2(textureSize(map, 0));
    vec2 jitter = texture(scatter, gl_FragCoord.xy / 64.0).xy - 0.5;
    float s = 0.0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            s += Occluded(map, q.xy + (vec2(x, y) - 3.5 + jitter) * texel, q.z);
    return s / 64.0;
#else
    return Occluded(map, q.xy, q.z);
#endif
}
void main() {
#if ALPHA_TEST
    if (texture(alphaImage, vColor.xy).a < alphaRef.w) discard;
#endif
    float shadow = alphaRef.x;
    vec3 q0 = vTex0.xyz / vTex0.w;
#if CASCADES >= 1
    vec3 q1 = vTex1.xyz / vTex1.w;
    vec3 q2 = vTex2.xyz / vTex2.w;
    if (Inside(q0)) shadow = Shadowed(cascade0, q0);
#if CASCADES >= 2
    else if (Inside(q1)) shadow = Shadowed(cascade1, q1);
#endif
#if CASCADES >= 3
    else if (Inside(q2)) shadow = Shadowed(cascade2, q2);
#endif
#else
    shadow = 0.0;
#endif
#if IMAGE
    shadow = 1.0 - (1.0 - shadow) * Luminance(texture(shadowImage, q0.xy).rgb);
#endif
    oC0 = vec4(shadow);
}
