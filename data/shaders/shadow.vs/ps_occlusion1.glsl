#program pixel
#sampler 2D alphaImage
#include "common.glsl"
// Alpha-tested casters: holes in the texture cast no shadow.
void main() {
    if (texture(alphaImage, vTex0.xy).a < 0.5) discard;
    oC0 = vec4(vTex2.x);
}
