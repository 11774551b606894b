#program vertex
#constant mat4 mViewProj
#constant vec4 viewPos
#constant vec4 waterHeight
#constant vec4 reflectOffset
#constant vec4 bumpScale
#constant vec4 bumpOffset
#constant vec4 fogAttn
#include "common.glsl"
// A water plane in world space; waterHeight.x is its height.
void main() {
    vec4 world = vec4(inPosition.x, waterHeight.x, inPosition.z, 1.0);
    vec4 clip = world * mViewProj;
    gl_Position = clip;
    vWorld = vec4(world.xyz, distance(world.xyz, viewPos.xyz));
    vTex0 = vec4(world.xz * bumpScale.xy + bumpOffset.xy, world.xz * bumpScale.zw + bumpOffset.zw);
    // Projective screen coordinates for the reflection and refraction targets.
    vTex1 = vec4((clip.x + clip.w) * 0.5, (clip.w - clip.y) * 0.5, reflectOffset.x, clip.w);
    vNormal = vec4(0.0, 1.0, 0.0, 0.0);
    vColor = inColor;
    vFog = vec4(FogAmount(fogAttn, vWorld.w), 0.0, 0.0, 0.0);
}
