#program pixel
#constant vec4 tex0Scale
#sampler 2D clipImage 9
#include "common.glsl"
// The clip mask: alpha only, from the clip image on the lightmap coordinates.
void main() { oC0 = vec4(0.0, 0.0, 0.0, texture(clipImage, vTex1.xy * tex0Scale.xy).a); }
