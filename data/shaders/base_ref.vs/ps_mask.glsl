#program pixel
#include "common.glsl"
void main() { oC0 = vec4(1.0); }
