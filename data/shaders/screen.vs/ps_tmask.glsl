#program pixel
#variants 3 0-2
#sampler 2D image
#include "common.glsl"
// Texture masks: the mask value from alpha, from red, or inverted alpha.
void main() {
    vec4 t = texture(image, vTex0.xy);
#if VARIANT == 0
    float m = t.a;
#elif VARIANT == 1
    float m = t.r;
#else
    float m = 1.0 - t.a;
#endif
    oC0 = vec4(vColor.rgb, vColor.a * m);
}
