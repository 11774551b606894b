#program pixel
#variants 8 0-7
#constant vec4 viewport
#constant vec4 saturation
#constant vec4 gamma0
#constant vec4 gamma1
#constant vec4 gamma2
#constant vec4 blurExtent
#constant vec4 film_grain_params
#sampler 2D frame 0
#sampler 2D bloom 1
#sampler 2D dofFactor 2
#sampler 2D noise 4
#include "common.glsl"
// The final pass: frame plus bloom, levels (black point gamma0, scale
// gamma1, exponent gamma2), saturation, then depth of field and film
// grain, each per channel. Variant = dof + 2 x grain + 4 x simple filters.
// Depth of field first averages the frame over a disc around the pixel:
// the centre and eight taps, four at the disc's rim along the axes and
// four at half its reach on the diagonals. The reach is blurExtent.xy
// (one extent in texture units, equal in pixels across and down) times
// the pixel's out-of-focus amount, which stage 2 holds in red.
// Pixel centres read texel corners (the device's half-pixel convention);
// half a texel of the frame (viewport.zw) more reads the texel's centre.
#define DOF (VARIANT % 2)
#define GRAIN ((VARIANT / 2) % 2)
#define SIMPLE (VARIANT / 4)
const vec2 kDofTaps[8] = vec2[8](vec2(1.0, 0.0), vec2(-1.0, 0.0), vec2(0.0, 1.0), vec2(0.0, -1.0),
                                 vec2(0.5, 0.5), vec2(-0.5, 0.5), vec2(0.5, -0.5),
                                 vec2(-0.5, -0.5));
void main() {
    vec2 uv = vTex0.xy + viewport.zw;
    vec4 frameColour = texture(frame, uv);
    vec3 col = frameColour.rgb;
#if DOF
    vec2 reach = blurExtent.xy * clamp(texture(dofFactor, uv).r, 0.0, 1.0);
    vec3 sum = col;
    for (int k = 0; k < 8; ++k) sum += texture(frame, uv + reach * kDofTaps[k]).rgb;
    col = sum / 9.0;
#endif
#if SIMPLE
    col += texture(bloom, uv).rgb;
#else
    // Four bloom taps half a texel apart soften the upscaled pyramid.
    vec3 b = texture(bloom, uv + viewport.zw).rgb + texture(bloom, uv - viewport.zw).rgb +
             texture(bloom, uv + vec2(viewport.z, -viewport.w)).rgb +
             texture(bloom, uv + vec2(-viewport.z, viewport.w)).rgb;
    col += b * 0.25;
#endif
    col = pow(clamp((col - gamma0.rgb) * gamma1.rgb, 0.0, 1.0), gamma2.rgb);
    col = mix(vec3(Luminance(col)), col, saturation.rgb);
#if GRAIN
    vec2 cell = uv / viewport.xy + film_grain_params.yz;
    col += (texture(noise, cell / 64.0).r - 0.5) * film_grain_params.x;
#endif
    oC0 = vec4(clamp(col, 0.0, 1.0), 1.0);
}
