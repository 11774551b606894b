#program pixel
#constant vec4 brightParam
#sampler 2D frame
#include "common.glsl"
// What is brighter than the glow filter, scaled by the bright factor.
void main() {
    vec4 col = texture(frame, vTex0.xy);
    oC0 = vec4(max(col.rgb - brightParam.y, 0.0) * brightParam.x, col.a);
}
