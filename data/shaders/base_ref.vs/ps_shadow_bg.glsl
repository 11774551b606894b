#program pixel
#constant vec4 diffuseColor
#constant vec4 shadowMask
#constant vec4 shadowMaskOffset
#sampler 2D shadowMaskImage 4
#include "common.glsl"
// Shadows over the background: black as deep as the mask says.
void main() {
    vec2 maskUv = VPOS * shadowMaskOffset.xy + shadowMaskOffset.zw;
    float shadow = dot(texture(shadowMaskImage, maskUv), shadowMask);
    oC0 = vec4(0.0, 0.0, 0.0, shadow * diffuseColor.a);
}
