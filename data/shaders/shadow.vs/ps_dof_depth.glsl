#program pixel
#constant vec4 dofRange
#include "common.glsl"
// Out-of-focus amount for the depth of field: 0 at the focal distance
// (dofRange.x), growing by dofRange.y per unit away from it.
void main() {
    float blur = clamp(abs(vWorld.w - dofRange.x) * dofRange.y, 0.0, 1.0);
    oC0 = vec4(0.0, 0.0, 0.0, blur);
}
