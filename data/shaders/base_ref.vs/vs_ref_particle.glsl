#program vertex
#constant mat4 mViewProj
#constant mat4 mShadowProj
#constant vec4 viewPos
#constant vec4 normalScale
#constant vec4 tex0Offset
#constant vec4 lightPos
#constant vec4 lightInvScale
#constant vec4 fogAttn
#constant vec4 fogLightAttn
#constant vec4 mWorld 3
#constant vec4 mOffset 3
#include "common.glsl"
// Lit particles: the corner (inTex1.xy, in -1..1) moves along the
// camera-facing rows of mOffset, then the reference lighting applies.
void main() {
    vec4 centre = vec4(Rows3(mWorld(0), mWorld(1), mWorld(2), vec4(inPosition.xyz, 1.0)), 1.0);
    vec3 world = centre.xyz + mOffset(0).xyz * inTex1.x + mOffset(1).xyz * inTex1.y;
    vec3 normal = -mOffset(2).xyz;
    gl_Position = vec4(world, 1.0) * mViewProj;
    vWorld = vec4(world, distance(world, viewPos.xyz));
    vNormal = vec4(normalize(normal) * normalScale.x, 0.0);
    vColor = inColor;
    vTex0 = vec4(inTex0.xy, inTex0.xy + tex0Offset.xy);
    vTex1 = vec4(inTex1.xy, 0.0, 1.0);
    vTex2 = vec4(world, 1.0) * mShadowProj;
    vLight = vec4((lightPos.xyz - world) * lightInvScale.xyz, 0.0);
    vFog = vec4(FogAmount(fogAttn, vWorld.w), FogAmount(fogLightAttn, vWorld.w), 0.0, 0.0);
}
