#program pixel
#sampler 2D image
#include "common.glsl"
void main() { oC0 = texture(image, vTex0.xy) * vColor; }
