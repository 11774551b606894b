#program pixel
#variants 32 0-31
#constant vec4 saturation
#sampler 2D planeY
#sampler 2D planeU
#sampler 2D planeV
#sampler 2D video_sampler_d
#include "common.glsl"
vec3 YuvToRgb(float y, float u, float v) {
    y = 1.164 * (y - 0.0625);
    u -= 0.5;
    v -= 0.5;
    return clamp(vec3(y + 1.596 * v, y - 0.391 * u - 0.813 * v, y + 2.018 * u), 0.0, 1.0);
}

// Three planes; variant bit 0: alpha from a fourth plane; bit 1: saturation.
void main() {
    vec4 col = vec4(YuvToRgb(texture(planeY, vTex0.xy).r, texture(planeU, vTex0.xy).r,
                           texture(planeV, vTex0.xy).r), 1.0);
#if (VARIANT % 2) == 1
    col.a = texture(video_sampler_d, vTex0.xy).r;
#endif
#if ((VARIANT / 2) % 2) == 1
    col.rgb = mix(vec3(Luminance(col.rgb)), col.rgb, saturation.x);
#endif
    oC0 = col * vColor;
}
