#program vertex
#variants 2 0-1
#constant mat4 mWorld
#constant mat4 mViewProj
#constant vec4 tex0Offset
#constant vec4 viewPos
#constant vec4 lightParam
#include "common.glsl"
// Refracting geometry: screen coordinates for the scene copy and the
// strength by the view angle; variant 1 scrolls the normal map.
void main() {
    vec4 world = vec4(inPosition.xyz, 1.0) * mWorld;
    gl_Position = world * mViewProj;
    vec3 n = normalize((vec4(inNormal, 0.0) * mWorld).xyz);
    float facing = abs(dot(n, normalize(viewPos.xyz - world.xyz)));
    vWorld = world;
    vNormal = vec4(n, facing);
    vColor = vec4(inColor.rgb, inColor.a * mix(lightParam.x, lightParam.y, facing));
#if VARIANT == 1
    vTex0 = vec4(inTex0.xy + tex0Offset.xy, 0.0, 1.0);
#else
    vTex0 = vec4(inTex0.xy, 0.0, 1.0);
#endif
    vTex2 = vec4((gl_Position.x + gl_Position.w) * 0.5, (gl_Position.w - gl_Position.y) * 0.5,
                 0.0, gl_Position.w);
}
