#program pixel
#constant vec4 brightParam
#sampler 2D frame
#include "common.glsl"
// What is brighter than the glow filter, scaled by the bright factor.
// Pixel centres read texel corners (the device's half-pixel convention);
// half a texel more reads the texel's centre.
void main() {
    vec4 col = texture(frame, vTex0.xy + 0.5 / vec2(textureSize(frame, 0)));
    oC0 = vec4(max(col.rgb - brightParam.y, 0.0) * brightParam.x, col.a);
}
