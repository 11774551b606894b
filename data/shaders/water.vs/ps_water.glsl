#program pixel
#variants 16 0-15
#constant vec4 viewPos
#constant vec4 bumpStrength
#constant vec4 sunDir
#constant vec4 sunColor
#constant vec4 waterColor0
#constant vec4 waterColor1
#constant vec4 cFog
#sampler 2D bump
#sampler 2D reflection
#sampler 2D refraction
#include "common.glsl"
// Two scrolling bump layers, Fresnel mix of reflection over the water's
// colour (deep to shallow). Variant bits: 1 reflection target, 2 refraction
// target, 4 sun highlight, 8 fog.
void main() {
    vec3 n0 = texture(bump, vTex0.xy).xyz * 2.0 - 1.0;
    vec3 n1 = texture(bump, vTex0.zw).xyz * 2.0 - 1.0;
    vec3 n = normalize(vec3(0.0, 1.0, 0.0) + vec3(n0.x + n1.x, 0.0, n0.y + n1.y) * bumpStrength.x);
    vec3 toEye = normalize(viewPos.xyz - vWorld.xyz);
    float facing = clamp(dot(n, toEye), 0.0, 1.0);
    float fresnel = pow(1.0 - facing, 5.0) * 0.95 + 0.05;
    vec2 screen = vTex1.xy / vTex1.w;
    vec2 move = n.xz * vTex1.z;
    vec3 colour = mix(waterColor0.rgb, waterColor1.rgb, facing);
#if (VARIANT % 4) >= 2
    colour = mix(colour, texture(refraction, screen + move).rgb, waterColor1.a);
#endif
    vec3 reflected = waterColor0.rgb;
#if (VARIANT % 2) == 1
    reflected = texture(reflection, vec2(screen.x, 1.0 - screen.y) + move).rgb;
#endif
    colour = mix(colour, reflected, fresnel);
#if ((VARIANT / 4) % 2) == 1
    vec3 r = reflect(-toEye, n);
    colour += sunColor.rgb * pow(max(dot(r, normalize(sunDir.xyz)), 0.0), sunColor.a);
#endif
#if VARIANT >= 8
    colour = mix(colour, cFog.rgb, vFog.x);
#endif
    oC0 = vec4(colour, 1.0) * vColor;
}
