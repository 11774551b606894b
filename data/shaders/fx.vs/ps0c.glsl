#program pixel
#constant vec4 cTex0
#include "common.glsl"
// A flat colour: the pass's colour constant cTex0 (the unlit materials in
// half the view's clear colour, the water outlines in their stencil colour).
void main() { oC0 = cTex0; }
