#program pixel
#sampler 2D cTex0
#include "common.glsl"
void main() { oC0 = texture(cTex0, vTex0.xy) * vColor; }
