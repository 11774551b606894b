#program pixel
#include "common.glsl"
// Depth of shadow casters: the light-space depth in every channel.
void main() { oC0 = vec4(vTex2.x); }
