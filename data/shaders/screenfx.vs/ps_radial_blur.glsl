#program pixel
#constant vec4 viewport
#constant vec4 blurExtent
#constant vec4 blurCenter
#sampler 2D frame
#include "common.glsl"
// Eight taps along the line to the blur centre.
void main() {
    vec2 toCentre = (blurCenter.xy - vTex0.xy) * blurExtent.x;
    vec4 sum = vec4(0.0);
    for (int k = 0; k < 8; ++k) sum += texture(frame, vTex0.xy + toCentre * (float(k) / 8.0));
    oC0 = sum / 8.0;
}
