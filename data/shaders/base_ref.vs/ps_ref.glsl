#program pixel
#variants 11520 0-287,1440-1727
#constant vec4 viewPos
#constant vec4 tex0Scale
#constant vec4 tex0Mix
#constant vec4 lightAttn
#constant vec4 diffuseColor
#constant vec4 reflectedColor
#constant vec4 glowColor
#constant vec4 ambientColor
#constant vec4 ambientReflection
#constant vec4 ambientAttn
#constant vec4 ambientVolumeD
#constant vec4 ambientVolumeC0
#constant vec4 ambientVolumeC1
#constant vec4 fogColor
#constant vec4 shadowMask
#constant vec4 shadowMaskOffset
#sampler 2D diffuse 0
#sampler 2D detail 1
#sampler 2D reflection 2
#sampler 2D shadowMaskImage 4
#sampler 2D lightmap 9
#sampler 2D ambientVolume0 10
#sampler 2D ambientVolume1 11
#sampler 2D ambientVolume2 12
#include "common.glsl"
// The lit model programs' pixel stage. The variant is the reference pixel
// key: 0 second texture or lightmap, 1 lightmap, 2 frame blend, 3 ambient
// (0 none on light passes, 1 colour, 2 ambient volume), 4 light (0 none,
// 1 point light, 2 point light also baked into ambient volumes), 5 reflection,
// 6 specular highlight, 7 unused, 8 alpha-tested material, 9-10 unused.
#define F0 (VARIANT % 2)
#define F1 ((VARIANT / 2) % 2)
#define F2 ((VARIANT / 4) % 2)
#define F3 ((VARIANT / 8) % 3)
#define F4 ((VARIANT / 24) % 3)
#define F5 ((VARIANT / 72) % 2)
#define F6 ((VARIANT / 144) % 2)
#define F8 ((VARIANT / 1440) % 2)
void main() {
    vec4 base = texture(diffuse, vTex0.zw);
#if F2
    base = mix(base, texture(diffuse, vTex0.zw + tex0Mix.yz), tex0Mix.x);
#endif
    base.a *= tex0Mix.w;
#if F8
    if (base.a < 0.5) discard;
#endif
    vec3 n = normalize(vNormal.xyz);
    vec3 toEye = normalize(viewPos.xyz - vWorld.xyz);
    vec3 light = vec3(0.0);
    vec3 glow = glowColor.rgb;
#if F0 && !F1
    base.rgb *= texture(detail, vTex1.xy).rgb * 2.0;
#endif
#if F1
    vec3 baked = texture(lightmap, vTex1.xy * tex0Scale.xy).rgb;
#else
    vec3 baked = vec3(1.0);
#endif
#if F3 == 1
    light += ambientColor.rgb * baked;
#elif F3 == 2
    // Ambient volume: three images over the volume's box give a base
    // colour and two directional terms along the normal.
    vec2 cell = vWorld.xz * ambientVolumeD.xy + ambientVolumeD.zw;
    vec3 a0 = texture(ambientVolume0, cell).rgb;
    vec3 a1 = texture(ambientVolume1, cell).rgb * ambientVolumeC0.rgb;
    vec3 a2 = texture(ambientVolume2, cell).rgb * ambientVolumeC1.rgb;
    light += ambientColor.rgb * baked * (a0 + a1 * max(n.y, 0.0) + a2 * max(-n.y, 0.0));
#endif
    vec3 specular = vec3(0.0);
#if F4 != 0
    // Attenuation: the ramp a - b x d the light lists weigh with (d the
    // distance in light radii), clamped to 0..1, times the third term.
    float d = length(vLight.xyz);
    float attenuation = clamp(lightAttn.x - lightAttn.y * d, 0.0, 1.0) * lightAttn.z;
    vec3 l = normalize(vLight.xyz);
    float lit = max(dot(n, l), 0.0) * attenuation;
    // The shadow mask: "shadowMask" picks the light's channel, or is 0 for
    // a light without a shadow.
    vec2 maskUv = VPOS * shadowMaskOffset.xy + shadowMaskOffset.zw;
    lit *= 1.0 - dot(texture(shadowMaskImage, maskUv), shadowMask);
    light += diffuseColor.rgb * lit;
#if F6
    vec3 h = normalize(l + toEye);
    specular = reflectedColor.rgb * pow(max(dot(n, h), 0.0), max(lightAttn.w, 1.0) * 16.0) * lit;
#endif
#endif
    vec3 colour = base.rgb * light + specular + base.rgb * glow;
#if F5
    vec3 r = reflect(-toEye, n);
    vec2 sphere = r.xz / (2.0 * (1.0 + abs(r.y))) + 0.5;
    colour += texture(reflection, sphere).rgb * ambientReflection.rgb * (1.0 - ambientAttn.x);
#endif
#if F3 != 0
    colour = mix(colour, fogColor.rgb, vFog.x);
    oC0 = vec4(colour, base.a);
#else
    // Light passes add: fog takes away what it covers.
    oC0 = vec4(colour * (1.0 - vFog.y), base.a);
#endif
}
