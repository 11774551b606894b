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
// Mesh particles: a mesh drawn once per particle. mWorld holds the
// particle's rows in its part's frame (its scaled direction, up and their
// cross product as axes, its position as translation), mOffset the part's
// frame in the world, viewPos the eye in the world; then the reference
// lighting applies as for a model's own meshes.
void main() {
    vec3 local = Rows3(mWorld(0), mWorld(1), mWorld(2), vec4(inPosition.xyz, 1.0));
    vec3 world = Rows3(mOffset(0), mOffset(1), mOffset(2), vec4(local, 1.0));
    vec3 turned = Rows3(mWorld(0), mWorld(1), mWorld(2), vec4(inNormal, 0.0));
    vec3 normal = Rows3(mOffset(0), mOffset(1), mOffset(2), vec4(turned, 0.0));
    normal = dot(normal, normal) > 0.0 ? normalize(normal) : vec3(0.0, 0.0, 1.0);
    gl_Position = vec4(world, 1.0) * mViewProj;
    vWorld = vec4(world, distance(world, viewPos.xyz));
    vNormal = vec4(normal * normalScale.x, 0.0);
    vColor = inColor;
    vTex0 = vec4(inTex0.xy, inTex0.xy + tex0Offset.xy);
    vTex1 = vTex0;
    vTex2 = vec4(world, 1.0) * mShadowProj;
    vLight = vec4((lightPos.xyz - world) * lightInvScale.xyz, 0.0);
    vFog = vec4(FogAmount(fogAttn, vWorld.w), FogAmount(fogLightAttn, vWorld.w), 0.0, 0.0);
}
