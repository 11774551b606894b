// The colour of a screen element, shared by the ps_screen1 programs: they
// declare coverage_clip, coverage_id, saturation and the samplers image,
// coverage and mask, and include common.glsl before this file.
// Variant = mask mode x 24 + texture kind x 8 + burn x 4 + saturation x 2
// + coverage. Texture kinds: 0 none, 1 colour, 2 alpha only. Mask modes:
// 0 none, 1 mask alpha, 2 inverted mask alpha, 3 the mask channel that
// coverage_id selects, 4 its inverse.
#define COVERAGE (VARIANT % 2)
#define SATURATE ((VARIANT / 2) % 2)
#define BURN ((VARIANT / 4) % 2)
#define TEXTURE_KIND ((VARIANT / 8) % 3)
#define MASK_MODE (VARIANT / 24)
vec4 ScreenColour() {
    vec4 col = vColor;
#if TEXTURE_KIND == 1
    col *= texture(image, vTex0.xy);
#elif TEXTURE_KIND == 2
    col.a *= texture(image, vTex0.xy).a;
#endif
#if SATURATE
    col.rgb = mix(vec3(Luminance(col.rgb)), col.rgb, saturation.x);
#endif
#if COVERAGE
    // Coverage outside the clip rectangle (x0, y0, x1, y1) counts as none.
    vec2 uv = vTex1.xy;
    float inside = step(coverage_clip.x, uv.x) * step(coverage_clip.y, uv.y) *
                   step(uv.x, coverage_clip.z) * step(uv.y, coverage_clip.w);
    col.a *= texture(coverage, uv).a * inside;
#endif
#if MASK_MODE == 1
    col.a *= texture(mask, vTex2.xy).a;
#elif MASK_MODE == 2
    col.a *= 1.0 - texture(mask, vTex2.xy).a;
#elif MASK_MODE == 3
    col.a *= dot(texture(mask, vTex2.xy), coverage_id);
#elif MASK_MODE == 4
    col.a *= 1.0 - dot(texture(mask, vTex2.xy), coverage_id);
#endif
#if BURN
    // Burned elements add their light: colour premultiplied, alpha kept out.
    col = vec4(col.rgb * col.a, 0.0);
#endif
    return col;
}
