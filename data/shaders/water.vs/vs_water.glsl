#program vertex
#constant mat4 mViewProj
#constant vec4 viewPos
#constant vec4 waterHeight
#constant vec4 reflectOffset
#constant vec4 bumpStrength
#constant vec4 bumpScale
#constant vec4 bumpOffset
#constant vec4 fogAttn
#include "common.glsl"
// The projected grid of a water surface in world space: each vertex brings
// its wave height in y and its normal; inTex0.xy is (x, z) / 1024, which
// the two scrolling bump layers scale by bumpScale.x (per unit).
void main() {
    vec4 world = vec4(inPosition.xyz, 1.0);
    vec4 clip = world * mViewProj;
    gl_Position = clip;
    vWorld = vec4(world.xyz, distance(world.xyz, viewPos.xyz));
    vec2 ground = inTex0.xy * 1024.0 * bumpScale.x;
    vTex0 = vec4(ground + bumpOffset.xy, ground.yx * 1.7 - bumpOffset.yx);
    // Projective screen coordinates of the reflection target, and how far
    // the bumps move them.
    vTex1 = vec4((clip.x + clip.w) * 0.5, (clip.w - clip.y) * 0.5, reflectOffset.x, clip.w);
    vTex2 = vec4(bumpStrength.x, world.y - waterHeight.x, 0.0, 0.0);
    vNormal = vec4(inNormal, 0.0);
    vColor = vec4(1.0);
    vFog = vec4(FogAmount(fogAttn, vWorld.w), 0.0, 0.0, 0.0);
}
