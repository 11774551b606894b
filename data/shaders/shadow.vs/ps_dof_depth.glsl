#program pixel
#constant vec4 dofRange
#sampler 2D alphaImage 0
#include "common.glsl"
// Out-of-focus amount for the depth of field in red, green and blue: 0 at
// the focal distance (dofRange.x), growing by dofRange.y per unit away from
// it. Alpha is the coverage the alpha test reads.
void main() {
    float blur = clamp(abs(vWorld.w - dofRange.x) * dofRange.y, 0.0, 1.0);
    oC0 = vec4(vec3(blur), texture(alphaImage, vTex0.xy).a);
}
