#program vertex
#variants 4 0-3
#constant mat4 mViewProj
#constant vec4 mLightProj 12
#constant vec4 mLightFilter
#constant vec4 normalScale
#constant vec4 mWorld 192
#include "common.glsl"
// Receivers of a light's shadow maps: the position in each cascade's map
// (vTex0..vTex2) and the first texture coordinates for the alpha test.
// Variant = morph + 2 x skin.
#define MORPH (VARIANT % 2)
#define SKIN ((VARIANT / 2) % 2)
void main() {
    vec4 p = vec4(inPosition.xyz, 1.0);
#if MORPH
    p.xyz = mix(p.xyz, inTex3.xyz, normalScale.z);
#endif
#if SKIN
    vec3 world = vec3(0.0);
    for (int k = 0; k < 4; ++k) {
        int b = int(inBones[k]) * 3;
        world += Rows3(mWorld(b), mWorld(b + 1), mWorld(b + 2), p) * inWeights[k];
    }
#else
    vec3 world = Rows3(mWorld(0), mWorld(1), mWorld(2), p);
#endif
    vec4 w = vec4(world, 1.0);
    gl_Position = w * mViewProj;
    vTex0 = w * mat4(mLightProj(0), mLightProj(1), mLightProj(2), mLightProj(3));
    vTex1 = w * mat4(mLightProj(4), mLightProj(5), mLightProj(6), mLightProj(7));
    vTex2 = w * mat4(mLightProj(8), mLightProj(9), mLightProj(10), mLightProj(11));
    vWorld = vec4(world, gl_Position.w);
    vLight = mLightFilter;
    vColor = vec4(inTex0.xy, 0.0, 1.0);
}
