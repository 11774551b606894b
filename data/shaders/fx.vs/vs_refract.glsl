#program vertex
#variants 2 0-1
#constant mat4 mViewProj
#constant vec4 tex0Offset
#constant vec4 viewPos
#constant vec4 lightParam
#constant vec4 mWorld 192
#include "common.glsl"
// Refracting geometry: screen coordinates for the scene copy and the
// strength by the view angle. mWorld holds three rows per bone, as in the
// other model programs; variant 1 skins with them, variant 0 takes bone 0.
// The texture coordinates follow the material's atlas frames: the current
// one in vTex0.xy, the next in vTex0.zw; the frame blend is the pixel
// program's constant, so vTex1 stays 0.
void main() {
    vec4 p = vec4(inPosition.xyz, 1.0);
    vec4 n4 = vec4(inNormal, 0.0);
#if VARIANT == 1
    vec3 position = vec3(0.0);
    vec3 normal = vec3(0.0);
    for (int k = 0; k < 4; ++k) {
        int b = int(inBones[k]) * 3;
        float w = inWeights[k];
        position += Rows3(mWorld(b), mWorld(b + 1), mWorld(b + 2), p) * w;
        normal += Rows3(mWorld(b), mWorld(b + 1), mWorld(b + 2), n4) * w;
    }
#else
    vec3 position = Rows3(mWorld(0), mWorld(1), mWorld(2), p);
    vec3 normal = Rows3(mWorld(0), mWorld(1), mWorld(2), n4);
#endif
    vec4 world = vec4(position, 1.0);
    gl_Position = world * mViewProj;
    vec3 n = normalize(normal);
    float facing = abs(dot(n, normalize(viewPos.xyz - world.xyz)));
    vWorld = world;
    vNormal = vec4(n, facing);
    vColor = vec4(inColor.rgb, inColor.a * mix(lightParam.x, lightParam.y, facing));
    vTex0 = vec4(inTex0.xy + tex0Offset.xy, inTex0.xy + tex0Offset.zw);
    vTex1 = vec4(0.0);
    vTex2 = vec4((gl_Position.x + gl_Position.w) * 0.5, (gl_Position.w - gl_Position.y) * 0.5,
                 0.0, gl_Position.w);
}
