#program pixel
#variants 32 0-31
#constant vec4 saturation
#sampler 2D image
#sampler 2D video_sampler_d
#include "common.glsl"
vec3 YuvToRgb(float y, float u, float v) {
    y = 1.164 * (y - 0.0625);
    u -= 0.5;
    v -= 0.5;
    return clamp(vec3(y + 1.596 * v, y - 0.391 * u - 0.813 * v, y + 2.018 * u), 0.0, 1.0);
}

// Texels hold U, Y0, V, Y1. Variant bit 0: alpha from the second frame;
// bit 1: saturation.
void main() {
    vec4 t = texture(image, vTex0.xy);
    float y = fract(vTex1.x * 0.5) < 0.5 ? t.g : t.a;
    vec4 col = vec4(YuvToRgb(y, t.r, t.b), 1.0);
#if (VARIANT % 2) == 1
    vec4 d = texture(video_sampler_d, vTex0.xy);
    col.a = fract(vTex1.x * 0.5) < 0.5 ? d.g : d.a;
#endif
#if ((VARIANT / 2) % 2) == 1
    col.rgb = mix(vec3(Luminance(col.rgb)), col.rgb, saturation.x);
#endif
    oC0 = col * vColor;
}
