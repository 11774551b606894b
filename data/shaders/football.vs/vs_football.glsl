#program vertex
#variants 4 0-3
#constant mat4 mViewProj
#constant vec4 normalScale
#constant vec4 tex0Offset
#constant vec4 coverage_transform
#constant vec4 mWorld 192
#include "common.glsl"
// The football mini-game's models: variant bit 0 destination alpha (the
// coverage coordinates passed on), bit 1 skinned.
void main() {
    vec4 p = vec4(inPosition.xyz, 1.0);
#if VARIANT >= 2
    vec3 world = vec3(0.0);
    vec3 normal = vec3(0.0);
    for (int k = 0; k < 4; ++k) {
        int b = int(inBones[k]) * 3;
        world += Rows3(mWorld(b), mWorld(b + 1), mWorld(b + 2), p) * inWeights[k];
        normal += Rows3(mWorld(b), mWorld(b + 1), mWorld(b + 2), vec4(inNormal, 0.0)) * inWeights[k];
    }
#else
    vec3 world = Rows3(mWorld(0), mWorld(1), mWorld(2), p);
    vec3 normal = Rows3(mWorld(0), mWorld(1), mWorld(2), vec4(inNormal, 0.0));
#endif
    gl_Position = vec4(world, 1.0) * mViewProj;
    vWorld = vec4(world, 1.0);
    vNormal = vec4(normalize(normal) * normalScale.x, 0.0);
    vColor = inColor;
    vTex0 = vec4(inTex0.xy + tex0Offset.xy, 0.0, 1.0);
#if (VARIANT % 2) == 1
    vTex1 = vec4(gl_Position.xy / gl_Position.w * coverage_transform.xy + coverage_transform.zw,
                 0.0, 1.0);
#else
    vTex1 = vec4(0.0);
#endif
}
