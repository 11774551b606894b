#program vertex
#variants 4 0-3
#constant mat4 mViewProj
#constant vec4 dofRange
#constant vec4 normalScale
#constant vec4 mWorld 192
#include "common.glsl"
// Shadow casters and the depth-of-field depth. Variant = morph + 2 x skin;
// a morph moves toward the target position by normalScale.z. vTex2.x is
// the depth the casters store, vWorld.w the view depth, vTex0 the first
// texture coordinates (the alpha test's).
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
    gl_Position = vec4(world, 1.0) * mViewProj;
    vWorld = vec4(world, gl_Position.w);
    vTex2 = vec4(gl_Position.z / gl_Position.w, 0.0, 0.0, 1.0);
    vTex0 = vec4(inTex0.xy, 0.0, 1.0);
}
