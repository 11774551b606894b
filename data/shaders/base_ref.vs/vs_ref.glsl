#program vertex
#variants 32 0-31
#constant mat4 mViewProj
#constant mat4 mShadowProj
#constant vec4 viewPos
#constant vec4 normalScale
#constant vec4 tex0Offset
#constant vec4 lightPos
#constant vec4 lightInvScale
#constant vec4 fogAttn
#constant vec4 fogLightAttn
#constant vec4 mWorld 192
#include "common.glsl"
// The lit model programs' vertex stage. Variant = morph + 2 x skin
// + 4 x second texture coordinates + 8 x a cut-out lit from both sides
// + 16 x the part's own fog. mWorld holds three rows per bone (bone 0
// without skin); a morph moves toward the target position and normal by
// normalScale.z. Fog ramps are (-start/d, 1/d, amount, 0): the view's fog
// grows with the distance from the eye, a part's own fog is a layer that
// thickens with the depth below its start height.
#define MORPH (VARIANT % 2)
#define SKIN ((VARIANT / 2) % 2)
#define SECOND_UV ((VARIANT / 4) % 2)
#define TWO_SIDED ((VARIANT / 8) % 2)
#define LAYER_FOG ((VARIANT / 16) % 2)
float LayerFog(vec4 ramp, float height) {
    return clamp(-(height * ramp.y + ramp.x), 0.0, 1.0) * ramp.z;
}
void main() {
    vec4 p = vec4(inPosition.xyz, 1.0);
    vec3 n = inNormal;
#if MORPH
    p.xyz = mix(p.xyz, inTex3.xyz, normalScale.z);
    n = mix(n, inTex4.xyz, normalScale.z);
#endif
#if SKIN
    vec3 world = vec3(0.0);
    vec3 normal = vec3(0.0);
    for (int k = 0; k < 4; ++k) {
        int b = int(inBones[k]) * 3;
        float w = inWeights[k];
        world += Rows3(mWorld(b), mWorld(b + 1), mWorld(b + 2), p) * w;
        normal += Rows3(mWorld(b), mWorld(b + 1), mWorld(b + 2), vec4(n, 0.0)) * w;
    }
#else
    vec3 world = Rows3(mWorld(0), mWorld(1), mWorld(2), p);
    vec3 normal = Rows3(mWorld(0), mWorld(1), mWorld(2), vec4(n, 0.0));
#endif
    gl_Position = vec4(world, 1.0) * mViewProj;
    vWorld = vec4(world, distance(world, viewPos.xyz));
    vNormal = vec4(normalize(normal) * normalScale.x, 0.0);
    vColor = inColor;
    vTex0 = vec4(inTex0.xy, inTex0.xy + tex0Offset.xy);
    vTex1 = vec4(inTex1.xy, 0.0, 1.0);
    vTex2 = vec4(world, 1.0) * mShadowProj;
    vLight = vec4((lightPos.xyz - world) * lightInvScale.xyz, 0.0);
#if !SECOND_UV
    vTex1 = vTex0;
#endif
#if TWO_SIDED
    // A leaf is lit on the side the eye sees.
    if (dot(vNormal.xyz, viewPos.xyz - world) < 0.0) vNormal.xyz = -vNormal.xyz;
#endif
#if LAYER_FOG
    vFog = vec4(LayerFog(fogAttn, world.y), LayerFog(fogLightAttn, world.y), 0.0, 0.0);
#else
    vFog = vec4(FogAmount(fogAttn, vWorld.w), FogAmount(fogLightAttn, vWorld.w), 0.0, 0.0);
#endif
}
