#program pixel
#include "common.glsl"
// The second caster layer: the window depth in 16 bits over blue (high) and alpha
// (low).
void main() {
    float d = gl_FragCoord.z * 255.0;
    float high = floor(d);
    oC0 = vec4(0.0, 0.0, high / 255.0, d - high);
}
