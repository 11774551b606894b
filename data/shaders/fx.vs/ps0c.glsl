#program pixel
#include "common.glsl"
// Untextured: the vertex colour alone.
void main() { oC0 = vColor; }
