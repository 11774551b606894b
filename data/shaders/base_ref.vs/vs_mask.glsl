#program vertex
#include "common.glsl"
// Mask geometry comes in clip space.
void main() {
    gl_Position = vec4(inPosition.xyz, 1.0);
    vColor = inColor;
}
