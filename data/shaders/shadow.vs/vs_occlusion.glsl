#program vertex
#variants 4 0-3
#constant mat4 mViewProj
#constant vec4 dofRange
#constant vec4 normalScale
#constant vec4 mWorld 192
#include "common.glsl"
// Shadow casters and depth: variant bit 0 skinned, bit 1 alpha-tested
// texture coordinates passed on. vWorld.w carries the view depth.
void main() {
    vec4 p = vec4(inPosition.xyz, 1.0);
#if (VARIANT % 2) == 1
    vec3 world = vec3(0.0);
    for (int k = 0; k < 4; ++k) {
        int b = int(inBones[k]) * 3;
        world += Rows3(mWorld(b), mWorld(b + 1), mWorld(b + 2), p) * inWeights[k];
    }
#else
    vec3 world = Rows3(mWorld(0), mWorld(1), mWorld(2), p);
#endif
    gl_Position = vec4(world, 1.0) * mViewProj;
    vWorld = vec4(world, gl_Position.w);
    vTex2 = vec4(gl_Position.z / gl_Position.w, 0.0, 0.0, 1.0);
#if VARIANT >= 2
    vTex0 = vec4(inTex0.xy, 0.0, 1.0);
#else
    vTex0 = vec4(0.0);
#endif
}
