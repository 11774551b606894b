#program pixel
#constant vec4 viewport
#constant vec4 blurExtent
#sampler 2D frame
#sampler 2D grid
#include "common.glsl"
// The frame read through a displacement grid (0.5 = no move).
void main() {
    vec2 move = (texture(grid, vTex0.xy).rg - 0.5) * blurExtent.xy;
    oC0 = texture(frame, vTex0.xy + move);
}
