#program pixel
#sampler 2D alphaImage 0
#include "common.glsl"
// The first caster layer: the window depth in 16 bits over red (high) and green
// (low). Blue marks coverage for a filtered light (its clear leaves blue at
// 0 and alpha at 1, the weight its blur carries along); alpha is the
// texture's, which the alpha test reads (an empty stage reads 1).
void main() {
    float d = gl_FragCoord.z * 255.0;
    float high = floor(d);
    oC0 = vec4(high / 255.0, d - high, 1.0, texture(alphaImage, vTex0.xy).a);
}
