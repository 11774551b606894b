#program vertex
#constant mat4 mViewProj
#constant vec4 tex1Offset
#constant vec4 fogAttn
#include "common.glsl"
// The sky dome on the far plane, in its own coordinates around the eye (the
// sky camera carries the sky distance); the second layer scrolls.
void main() {
    vec4 clip = vec4(inPosition.xyz, 1.0) * mViewProj;
    gl_Position = clip.xyww;
    vColor = inColor;
    vTex0 = vec4(inTex0.xy, 0.0, 1.0);
    vTex1 = vec4(inTex0.xy + tex1Offset.xy, 0.0, 1.0);
    // Fog by height above the horizon (z is up): the ramp's distance is the
    // direction's z.
    vFog = vec4(FogAmount(fogAttn, normalize(inPosition.xyz).z), 0.0, 0.0, 0.0);
}
