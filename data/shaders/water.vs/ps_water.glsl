#program pixel
#variants 16 0-15
#constant vec4 viewPos
#constant vec4 sunDir
#constant vec4 sunColor
#constant vec4 waterColor0
#constant vec4 waterColor1
#constant vec4 cFog
#sampler 2D sky 0
#sampler 2D reflection 1
#sampler 2D fresnel 2
#sampler 2D bump 3
#include "common.glsl"
// Variant = quality x 4 + sky x 2 + sun. The grid's normal bent by the
// bump layers (one at quality 0, two above) gives the facing; Schlick's
// curve from a glossy fifth head-on, times the fresnel image (its red along
// 1 - facing), weighs the reflection, whose holes show
// the sky image along the reflected ray, over the water's colour from deep
// (waterColor0) to shallow (waterColor1); the sun adds its highlight. The
// reflection is the scene drawn through the camera mirrored in the water's
// plane, which puts a point's mirror image where the eye sees it: a pixel
// of the water reads the reflection at its own place on the screen.
void main() {
    vec3 b = texture(bump, vTex0.xy).xyz * 2.0 - 1.0;
#if VARIANT >= 4
    b = (b + texture(bump, vTex0.zw).xyz * 2.0 - 1.0) * 0.5;
#endif
    vec3 n = vNormal.xyz + vec3(b.x, 0.0, b.y) * vTex2.x;
    n = dot(n, n) > 0.0 ? normalize(n) : vec3(0.0, 1.0, 0.0);
    vec3 toEye = viewPos.xyz - vWorld.xyz;
    toEye = dot(toEye, toEye) > 0.0 ? normalize(toEye) : vec3(0.0, 1.0, 0.0);
    float facing = clamp(abs(dot(n, toEye)), 0.0, 1.0);
    float weight = (pow(1.0 - facing, 5.0) * 0.8 + 0.2) *
                   texture(fresnel, vec2(1.0 - facing, 0.5)).r;
    vec3 r = reflect(-toEye, n);
    vec2 screen = vTex1.xy / vTex1.w + n.xz * vTex1.z;
    vec4 mirrored = texture(reflection, screen);
    vec3 reflected = mirrored.rgb;
#if ((VARIANT / 2) % 2) == 1
    vec2 skyUv = r.xz / (abs(r.y) + 1.0) * 0.5 + 0.5;
    reflected += texture(sky, skyUv).rgb * (1.0 - mirrored.a);
#endif
    vec3 colour = mix(waterColor0.rgb, waterColor1.rgb, facing);
    colour = mix(colour, reflected, weight);
#if (VARIANT % 2) == 1
    colour += sunColor.rgb * pow(max(dot(r, sunDir.xyz), 0.0), max(sunColor.a, 1.0));
#endif
    oC0 = vec4(mix(colour, cFog.rgb, vFog.x), 1.0);
}
