#program pixel
#constant vec4 viewport
#constant vec4 blurExtent
#constant vec4 blurCenter
#sampler 2D frame
#sampler 2D mask
#include "common.glsl"
// The radial blur where the mask's alpha allows it.
void main() {
    float m = texture(mask, vTex0.xy).a;
    vec2 toCentre = (blurCenter.xy - vTex0.xy) * blurExtent.x * m;
    vec4 sum = vec4(0.0);
    for (int k = 0; k < 8; ++k) sum += texture(frame, vTex0.xy + toCentre * (float(k) / 8.0));
    oC0 = sum / 8.0;
}
