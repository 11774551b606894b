#program pixel
#sampler 2D image
#include "common.glsl"
// One-channel frames: the red channel as grey.
void main() { oC0 = vec4(vec3(texture(image, vTex0.xy).r), 1.0) * vColor; }
