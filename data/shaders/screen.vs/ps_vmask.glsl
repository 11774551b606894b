#program pixel
#include "common.glsl"
// One layer of coverage: the vertex colour carries the layer's weight.
void main() { oC0 = vec4(vColor.a); }
