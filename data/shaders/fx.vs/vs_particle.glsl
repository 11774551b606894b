#program vertex
#variants 6 0-5
#constant mat4 mViewProj
#constant vec4 lightAttn0
#constant vec4 tex0Offset
#constant vec4 tex0Scale
#constant vec4 fogAttn
#constant vec4 viewPos
#include "common.glsl"
// Particles in world space. inTex0.xy: corner texture coordinate,
// inTex0.zw: second frame's; inTex1.x: frame blend. Variant = orientation
// (0 camera-facing quads given whole, 1 lit by the light ramp, 2 soft) + 3 x
// two images.
void main() {
    vec4 world = vec4(inPosition.xyz, 1.0);
    gl_Position = world * mViewProj;
    float d = distance(world.xyz, viewPos.xyz);
    vWorld = vec4(world.xyz, d);
    vColor = inColor;
#if (VARIANT % 3) == 1
    vColor.rgb *= clamp(1.0 - d * lightAttn0.x + lightAttn0.y, 0.0, 1.0);
#elif (VARIANT % 3) == 2
    vColor.a *= clamp(d * lightAttn0.z, 0.0, 1.0);
#endif
    vTex0 = vec4(inTex0.xy * tex0Scale.xy + tex0Offset.xy, inTex0.zw * tex0Scale.xy + tex0Offset.zw);
    vTex1 = vec4(VARIANT >= 3 ? inTex1.x : 0.0, 0.0, 0.0, 1.0);
    vTex2 = vec4((gl_Position.x + gl_Position.w) * 0.5, (gl_Position.w - gl_Position.y) * 0.5,
                 0.0, gl_Position.w);
    vFog = vec4(FogAmount(fogAttn, d), 0.0, 0.0, 0.0);
}
